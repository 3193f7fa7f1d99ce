// The Rackspace Cloud Files client: authentication against the identity
// service (API v2.0, XML both ways), the storage listings (text/plain, one name
// a line) and the object fetch, through the HTTP layer.
//
// - The credentials document is built in memory, its values XML-escaped, and
//   posted from memory: the API key never touches the disk, and a key holding
//   '"', '&' or '<' is sent as it is.
// - The identity answer is read with pugixml by local element names, whatever
//   namespace it declares.
// - The token travels in X-Auth-Token. Messages name the method, the URL and
//   the status; neither the key nor the token appear in them.
// - Container and object names go into URLs as encoded path segments (a "." or
//   ".." name as %2E, sent as it is), prefixes and markers as encoded query
//   values. Tokens, storage URLs and names holding control characters are
//   refused, so that no answer of a service can add a header to a request.
// - A listing page of 204 No Content is an empty page (Swift answers a page past
//   the end that way).
#pragma once

#include "logs/error.hpp"
#include "sources/http/http.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorial::rackspace {

//! The identity service's token endpoint for API v2.0.
inline constexpr std::string_view kDefaultAuthUrl = "https://identity.api.rackspacecloud.com/v2.0/tokens";
//! The API-key credentials extension's namespace.
inline constexpr std::string_view kApiKeyNamespace = "http://docs.rackspace.com/identity/api/ext/RAX-KSKEY/v1.0";
//! The largest listing page the storage service gives (and its default).
inline constexpr int kMaxPageSize = 10000;

struct ServiceConfig {
    std::string authUrl{kDefaultAuthUrl};
    http::Options http;
    int pageSize = kMaxPageSize;  //!< names a listing page asks for (1 to kMaxPageSize)
    //! The identity address from VANTORIAL_RACKSPACE_AUTH_URL and the CA file from
    //! VANTORIAL_CA_FILE, when set; the defaults otherwise.
    static ServiceConfig FromEnvironment();
};

enum class ErrorKind {
    Refused,        // the identity service refused the username or API key (401, 403)
    Unauthorized,   // the storage service refused the token (401): authenticate again
    NotFound,       // 404
    NoConnection,   // host not found, connection refused or lost, timed out
    Cancelled,
    Other,          // any other failure (an unexpected answer or status, TLS)
};

class RackspaceError : public Error {
public:
    RackspaceError(ErrorKind kind, const std::string& message, long status = 0)
        : Error(message), kind_(kind), status_(status) {}
    ErrorKind kind() const { return kind_; }
    long status() const { return status_; }  // HTTP status, 0 when no answer came

private:
    ErrorKind kind_;
    long status_;
};

//! The XML document that asks for a token with a username and an API key.
std::string CredentialsDocument(std::string_view username, std::string_view apiKey);

//! One cloudFiles endpoint of the service catalog.
struct Region {
    std::string region;     //!< its `region` attribute
    std::string publicURL;  //!< the account's storage URL there
};

//! The `id` of the identity answer's token element; throws RackspaceError (Other)
//! when the answer is not XML, has no token id, or one holding a control
//! character or a space (the message never shows it).
std::string TokenOf(std::string_view identityAnswer);
//! The endpoints of every service named "cloudFiles", in document order; empty
//! when there is none. Endpoints without a publicURL are left out; a publicURL
//! that is not http(s) or holds a control character or a space throws.
std::vector<Region> CloudFilesRegions(std::string_view identityAnswer);

//! A path segment with every byte but RFC 3986's unreserved ones percent-encoded,
//! and "." or ".." (dots alone) as %2E per dot, so that it never steps in the path.
std::string EncodeSegment(std::string_view text);
//! An object name in a URL: each "/"-separated level encoded as EncodeSegment
//! does, the "/" kept: "a/../b" -> "a/%2E%2E/b".
std::string EncodeObjectName(std::string_view name);
//! `publicURL` + "/" + the container, encoded; a container name holding a
//! control character throws RackspaceError (Other).
std::string ContainerUrl(std::string_view publicURL, std::string_view container);

struct Identity {
    std::string token;
    std::string answer;  //!< the whole identity answer (holds the service catalog)
};

//! A storage object to fetch, as one of a batch.
struct Fetch {
    std::string url;                   //!< the object's URL (ObjectUrl)
    http::Sink sink;                   //!< receives the object's bytes
    std::uint64_t bytes = 0;           //!< filled: bytes given to the sink
    bool ok = false;                   //!< filled
    ErrorKind kind = ErrorKind::Other; //!< filled when not ok
    std::string error;                 //!< filled when not ok
};

class Client {
public:
    explicit Client(ServiceConfig config);

    //! POSTs the credentials to the identity service. Throws RackspaceError:
    //! Refused with the service's own message for wrong credentials.
    Identity Authenticate(std::string_view username, std::string_view apiKey);

    //! One text listing (the container list of an account, a log container's
    //! listing): its lines, without empty ones; a 204 answer is no line. A line
    //! holding a control character refuses the listing (RackspaceError, Other).
    std::vector<std::string> ListLines(const std::string& url, const std::string& token);

    //! Every name under `prefix` in the container at `containerUrl`, page after
    //! page of `pageSize` names (marker: the last name so far), until a page has
    //! fewer names than asked for or is empty (204). A cancel between pages ends
    //! it with RackspaceError (Cancelled).
    std::vector<std::string> ListPrefix(const std::string& containerUrl, const std::string& prefix,
                                        const std::string& token);

    //! Fetches every object of the batch, at most `parallel` at once.
    void GetObjects(std::span<Fetch> fetches, const std::string& token, int parallel);

    const ServiceConfig& config() const { return config_; }

private:
    ServiceConfig config_;
    http::Client http_;
};

}  // namespace vantorial::rackspace
