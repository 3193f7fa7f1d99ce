// The Amazon S3 client: the four S3 requests the Amazon source needs, signed with
// our own SigV4 signer and sent through the HTTP layer.
//
// Addressing. With no service address the real service is used over HTTPS,
// virtual-host style (https://BUCKET.s3.REGION.amazonaws.com/KEY; path-style on
// s3.REGION.amazonaws.com for a bucket whose name holds a '.', which a wildcard
// certificate cannot cover), and https://s3.amazonaws.com/ for ListBuckets. With a
// service address (VANTORIAL_S3_URL, e.g. http://127.0.0.1:4569) every request
// goes path-style to it.
//
// Regions. Each request is signed with its bucket's region, us-east-1 until the
// client has learnt it. When S3 names another region (a 301/307 answer with the
// region in x-amz-bucket-region or in the error document, or a 400
// AuthorizationHeaderMalformed naming the expected region), the client records it
// and sends the request again to that region, once.
//
// Answers are read with pugixml by local element names, whatever the namespace.
// Errors are S3Error with a kind that callers can act on. Messages name the
// method, the URL (no signature), the HTTP status and S3's Code and Message; the
// secret key, the Authorization header and the signature never appear.
#pragma once

#include "logs/error.hpp"
#include "sources/http/http.hpp"
#include "sources/s3/sigv4.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantorial::s3 {

struct Credentials {
    std::string accessKey;
    std::string secretKey;
};

struct ServiceConfig {
    //! Empty: the real service over HTTPS. Otherwise a base URL, used path-style.
    std::string serviceUrl;
    http::Options http;
    //! The service address from VANTORIAL_S3_URL and the CA file from
    //! VANTORIAL_CA_FILE, when set; the defaults otherwise.
    static ServiceConfig FromEnvironment();
};

enum class ErrorKind {
    Refused,        // the credentials were refused: InvalidAccessKeyId, SignatureDoesNotMatch, AccessDenied, any 403
    NoSuchBucket,
    NoSuchKey,
    NoConnection,   // host not found, connection refused or lost, timed out
    Cancelled,
    Other,          // any other failure (an unexpected answer, a TLS failure, a sink that refused the bytes)
};

class S3Error : public Error {
public:
    S3Error(ErrorKind kind, const std::string& message, long status = 0, std::string code = {})
        : Error(message), kind_(kind), status_(status), code_(std::move(code)) {}
    ErrorKind kind() const { return kind_; }
    long status() const { return status_; }          // HTTP status, 0 when no answer came
    const std::string& code() const { return code_; }  // S3's error Code, when it sent one

private:
    ErrorKind kind_;
    long status_;
    std::string code_;
};

struct Object {
    std::string key;
    std::uint64_t size = 0;
    std::string lastModified;  // as S3 sent it (ISO 8601)
};

struct ListRequest {
    std::string prefix;
    std::string marker;      // listing starts after this key
    std::string delimiter;   // e.g. "/" to get CommonPrefixes
    int maxKeys = 0;         // 0: the service's own page size (1000)
};

struct ListPage {
    std::vector<Object> objects;
    std::vector<std::string> commonPrefixes;
    bool truncated = false;
    //! Where the next page starts: NextMarker when S3 sent it, else the last key
    //! (or common prefix) of this page; empty when not truncated.
    std::string nextMarker;
};

//! One object of a batch fetch; `error` is empty after a success.
struct Fetch {
    std::string bucket;
    std::string key;
    http::Sink sink;                   // receives the object's bytes
    std::uint64_t bytes = 0;           // filled: bytes given to the sink
    std::optional<S3Error> error;      // filled: why this object was not fetched
};

class Client {
public:
    Client(Credentials credentials, ServiceConfig config);

    //! The account's bucket names, in the order S3 lists them.
    std::vector<std::string> ListBuckets();

    //! The bucket's region: "us-east-1" for the empty constraint, "eu-west-1" for
    //! the legacy "EU", any other constraint as S3 gave it. Also recorded as the
    //! bucket's signing region.
    std::string GetBucketLocation(const std::string& bucket);

    //! One page of ListObjects (version 1).
    ListPage ListObjects(const std::string& bucket, const ListRequest& request);

    //! Every object under `prefix`, page by page (`pageSize` keys a page, 0 for the
    //! service's own), following markers until a page is not truncated. The
    //! cancel check is asked between pages.
    std::vector<Object> ListAll(const std::string& bucket, const std::string& prefix, int pageSize = 1000);

    //! The object's bytes into `sink`; returns their number.
    std::uint64_t GetObject(const std::string& bucket, const std::string& key, const http::Sink& sink);

    //! Fetches every object, `parallel` at a time, each into its own sink; fills
    //! each Fetch's `bytes` and `error`. Never throws for one object's failure.
    //! After a cancel, every object not complete has ErrorKind::Cancelled.
    void GetObjects(std::span<Fetch> fetches, int parallel);

    //! The region the client signs this bucket's requests with.
    std::string RegionOf(const std::string& bucket) const;
    //! Records the bucket's region (from a workspace node, say) to skip a redirect.
    void SetRegion(const std::string& bucket, const std::string& region);

private:
    struct Call {
        std::string what;     // for messages: "ListObjects my-logs"
        std::string bucket;   // empty for ListBuckets
        std::string key;
        QueryParams query;
    };
    http::Request requestFor(const Call& call, const std::string& region) const;
    std::function<void(http::Request&)> signerFor(const Call& call, const std::string& region) const;
    //! A small answer, with the region retry; throws S3Error.
    std::string callSmall(const Call& call);
    S3Error errorOf(const Call& call, const http::Outcome& outcome) const;
    //! The region S3 named in a redirect or region error, different from `used`; empty otherwise.
    std::string redirectRegion(const http::Outcome& outcome, const std::string& used) const;

    Credentials credentials_;
    ServiceConfig config_;
    http::Client http_;
    std::map<std::string, std::string> regions_;
};

}  // namespace vantorial::s3
