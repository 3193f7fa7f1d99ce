/*
 * Talks to S3 or an S3-compatible service through the HTTP layer: it builds the address for a
 * bucket and key, signs each GET with SigV4 at send time, parses the XML answers and turns
 * failures into S3Error. Small XML calls (bucket list, bucket location, object listing) go through
 * callSmall; object downloads go through GetObjects as one batch. Both share the regions_ map from
 * bucket to region. RegionOf reads it, defaulting to us-east-1, and SetRegion fills it from
 * GetBucketLocation and from answers that point to another region. A call sent to the wrong region
 * is retried at most once, signed for the region S3 named.
 */
#include "sources/s3/s3_client.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vantorial::s3 {
namespace {

// Used when a bucket's region is not yet known and for the call that has no bucket.
constexpr const char* kDefaultRegion = "us-east-1";

// Where a request goes: "scheme://authority", the Host header, and the raw path.
struct Address {
    std::string origin;
    std::string host;
    std::string path;
};

// Drops a namespace prefix: "s3:Key" gives "Key"; a name without ':' comes back whole.
std::string_view LocalName(const char* name) {
    std::string_view n(name);
    auto colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Gives an empty node when nothing matches; pugixml lets an empty node be used further, so Text
// then yields "".
pugi::xml_node Child(pugi::xml_node node, std::string_view local) {
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && LocalName(c.name()) == local) return c;
    return {};
}

std::string Text(pugi::xml_node node, std::string_view local) { return Child(node, local).text().get(); }

// The document's first element, skipping any declaration, comment or processing instruction before
// it.
pugi::xml_node Root(const pugi::xml_document& doc) {
    for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) return c;
    return {};
}

// A bucket name S3 could have given: letters, digits, '.', '-' and '_' (older
// buckets of us-east-1 have upper-case letters and '_'), 1 to 255 of them. It
// becomes part of a host name, so nothing else is let through.
bool PlausibleBucket(std::string_view name) {
    return !name.empty() && name.size() <= 255 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
}

// A region name: "eu-west-1", "us-gov-west-1", "cn-north-1".
bool PlausibleRegion(std::string_view name) {
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// The search resumes after the inserted text, so a replacement that contains `what` is not
// expanded again: ReplaceAll("aXa", "a", "ab") gives "abXab". An empty `what` returns at once,
// since it would match everywhere.
void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
        text.replace(pos, what.size(), with);
}

}  // namespace

ServiceConfig ServiceConfig::FromEnvironment() {
    ServiceConfig c;
    // An empty variable counts as unset, leaving the AWS endpoints in use.
    if (const char* url = std::getenv("VANTORIAL_S3_URL"); url && *url) c.serviceUrl = url;
    if (const char* ca = std::getenv("VANTORIAL_CA_FILE"); ca && *ca) c.http.caFile = ca;
    return c;
}

Client::Client(Credentials credentials, ServiceConfig config)
    : credentials_(std::move(credentials)), config_(std::move(config)), http_(config_.http) {
    while (!config_.serviceUrl.empty() && config_.serviceUrl.back() == '/') config_.serviceUrl.pop_back();
    if (!config_.serviceUrl.empty() && config_.serviceUrl.find("://") == std::string::npos)
        throw S3Error(ErrorKind::Other, "S3 service address \"" + config_.serviceUrl + "\" has no http:// or https://");
}

std::string Client::RegionOf(const std::string& bucket) const {
    auto it = regions_.find(bucket);
    return it == regions_.end() ? kDefaultRegion : it->second;
}

void Client::SetRegion(const std::string& bucket, const std::string& region) {
    // An empty bucket or region is never recorded, so RegionOf("") always gives the default.
    if (!bucket.empty() && !region.empty()) regions_[bucket] = region;
}

static Address AddressOf(const std::string& serviceUrl, const std::string& bucket, const std::string& key,
                         const std::string& region) {
    Address a;
    std::string objectPath = key.empty() ? "" : "/" + key;
    if (!serviceUrl.empty()) {
        auto scheme = serviceUrl.find("://");
        auto slash = serviceUrl.find('/', scheme + 3);
        a.origin = serviceUrl.substr(0, slash);
        a.host = serviceUrl.substr(scheme + 3, slash == std::string::npos ? std::string::npos : slash - scheme - 3);
        std::string base = slash == std::string::npos ? "" : serviceUrl.substr(slash);
        a.path = base + (bucket.empty() ? "/" : "/" + bucket + objectPath);
        return a;
    }
    if (bucket.empty()) {
        a.host = "s3.amazonaws.com";
        a.path = "/";
    } else if (bucket.find('.') != std::string::npos) {
        a.host = "s3." + region + ".amazonaws.com";
        a.path = "/" + bucket + objectPath;
    } else {
        a.host = bucket + ".s3." + region + ".amazonaws.com";
        a.path = objectPath.empty() ? "/" : objectPath;
    }
    a.origin = "https://" + a.host;
    return a;
}

http::Request Client::requestFor(const Call& call, const std::string& region) const {
    // Both go into the host name and the signature's scope: nothing that could end a header line.
    if (!call.bucket.empty() && !PlausibleBucket(call.bucket))
        throw S3Error(ErrorKind::Other, http::Printable(call.what) + ": the bucket name \"" +
                                            http::Printable(call.bucket) + "\" is not one S3 gives; it was refused");
    if (!PlausibleRegion(region))
        throw S3Error(ErrorKind::Other, http::Printable(call.what) + ": the region \"" + http::Printable(region) +
                                            "\" is not a region name; it was refused");
    Address a = AddressOf(config_.serviceUrl, call.bucket, call.key, region);
    http::Request r;
    r.method = "GET";
    std::string query;
    // The same encoder as the signer, without signing: the URL shown when a
    // transfer never started.
    SigningRequest s;
    s.host = a.host;
    s.path = a.path;
    s.query = call.query;
    // A fixed date and no keys are enough, because only the encoded path and query are used; this
    // signature is thrown away, and the signer overwrites the URL at send time.
    s.amzDate = "19700101T000000Z";
    s.region = region;
    Signature sig = SignV4(s);
    r.url =
        a.origin + http::ProtectDotSegments(sig.encodedPath) + (sig.encodedQuery.empty() ? "" : "?" + sig.encodedQuery);
    return r;
}

std::function<void(http::Request&)> Client::signerFor(const Call& call, const std::string& region) const {
    Address a = AddressOf(config_.serviceUrl, call.bucket, call.key, region);
    // The closure captures copies of the address, query, region and credentials, so it stays
    // usable after `call` is gone; it takes a fresh date each time it runs.
    return [a, query = call.query, region, creds = credentials_](http::Request& r) {
        SigningRequest s;
        s.method = r.method;
        s.host = a.host;
        s.path = a.path;
        s.query = query;
        s.amzDate = AmzDateNow();
        s.region = region;
        s.accessKey = creds.accessKey;
        s.secretKey = creds.secretKey;
        Signature sig = SignV4(s);
        r.url = a.origin + http::ProtectDotSegments(sig.encodedPath) +
                (sig.encodedQuery.empty() ? "" : "?" + sig.encodedQuery);
        // The Host header is the very host that was signed, so the signature's host matches the
        // request's.
        r.headers.push_back({"Host", a.host});
        r.headers.push_back({"x-amz-date", s.amzDate});
        r.headers.push_back({"x-amz-content-sha256", sig.payloadHash});
        r.headers.push_back({"Authorization", sig.authorization});
    };
}

// Gives a region to retry with, or "" when there is none. Only answers that arrived (no transport
// error) with status 301, 307 or 400 count. The region comes first from the x-amz-bucket-region
// header, then from the error body's Region element.
std::string Client::redirectRegion(const http::Outcome& out, const std::string& used) const {
    if (out.kind != http::ErrorKind::None) return {};
    if (out.status != 301 && out.status != 307 && out.status != 400) return {};
    std::string region = out.header("x-amz-bucket-region");
    std::string code;
    if (!out.errorBody.empty()) {
        pugi::xml_document doc;
        if (doc.load_buffer(out.errorBody.data(), out.errorBody.size())) {
            pugi::xml_node root = Root(doc);
            code = Text(root, "Code");
            if (region.empty()) region = Text(root, "Region");
            if (region.empty() && code == "AuthorizationHeaderMalformed") {
                // "the region 'us-east-1' is wrong; expecting 'eu-west-1'"
                std::string message = Text(root, "Message");
                // "expecting '" is 11 characters, so the region is taken from just past it up to
                // the next quote: "...expecting 'eu-west-1'" gives "eu-west-1".
                auto at = message.find("expecting '");
                if (at != std::string::npos) {
                    auto end = message.find('\'', at + 11);
                    if (end != std::string::npos) region = message.substr(at + 11, end - at - 11);
                }
            }
        }
    }
    // A 400 means a wrong region only for AuthorizationHeaderMalformed; any other 400 is an
    // ordinary error.
    if (out.status == 400 && code != "AuthorizationHeaderMalformed") return {};
    // A region equal to the one just used would repeat the same failure, and one failing the name
    // check is not followed.
    if (region.empty() || region == used || !PlausibleRegion(region)) return {};
    return region;
}

S3Error Client::errorOf(const Call& call, const http::Outcome& out) const {
    ErrorKind kind = ErrorKind::Other;
    std::string code, detail, sentence;
    switch (out.kind) {
    // Transport failures map to NoConnection, Cancelled or, for TLS, sink and the rest, Other; for
    // these, the sentence is all the detail there is.
    case http::ErrorKind::Connect: kind = ErrorKind::NoConnection; sentence = "no connection to S3"; break;
    case http::ErrorKind::Timeout:
        kind = ErrorKind::NoConnection;
        sentence = "S3 did not answer in time";
        break;
    case http::ErrorKind::Cancelled: kind = ErrorKind::Cancelled; sentence = "cancelled"; break;
    case http::ErrorKind::Tls: sentence = "the secure connection to S3 failed"; break;
    case http::ErrorKind::Sink: sentence = "the bytes could not be stored"; break;
    case http::ErrorKind::Other: sentence = "the request failed"; break;
    case http::ErrorKind::Refused: sentence = "the request was not sent"; break;
    case http::ErrorKind::None: {
        std::string message;
        if (!out.errorBody.empty()) {
            pugi::xml_document doc;
            if (doc.load_buffer(out.errorBody.data(), out.errorBody.size())) {
                pugi::xml_node root = Root(doc);
                code = Text(root, "Code");
                message = Text(root, "Message");
            }
        }
        detail = ": HTTP " + std::to_string(out.status);
        if (!code.empty()) detail += " " + code;
        if (!message.empty()) detail += ": " + message;
        // Any 403 counts as refused credentials even when the body names no code.
        if (code == "InvalidAccessKeyId" || code == "SignatureDoesNotMatch" || code == "AccessDenied" ||
            out.status == 403) {
            kind = ErrorKind::Refused;
            sentence = "the access key or secret key was refused";
        } else if (code == "NoSuchBucket") {
            kind = ErrorKind::NoSuchBucket;
            sentence = "no such bucket \"" + call.bucket + "\"";
        } else if (code == "NoSuchKey") {
            kind = ErrorKind::NoSuchKey;
            sentence = "no such key \"" + call.key + "\" in bucket \"" + call.bucket + "\"";
        } else {
            sentence = "S3 answered with an error";
        }
        break;
    }
    }
    // The HTTP layer's message already names the method and URL (without signature).
    std::string where = out.message;
    if (out.kind == http::ErrorKind::None) {
        auto colon = where.rfind(": HTTP ");
        if (colon != std::string::npos) where.resize(colon);
        where += detail;
    }
    // A key or a service's words may hold anything: no control character reaches a message.
    std::string text = http::Printable(call.what + ": " + sentence + " (" + where + ")");
    // The secret key is masked in case a service quotes it back; ReplaceAll does nothing when the
    // secret is empty.
    ReplaceAll(text, credentials_.secretKey, "[secret]");
    // The S3 code is kept apart from the text so callers can test it.
    return S3Error(kind, text, out.status, std::move(code));
}

std::string Client::callSmall(const Call& call) {
    // Calls without a bucket on AWS always use the default region, which the bucket list needs.
    std::string region = call.bucket.empty() && config_.serviceUrl.empty() ? kDefaultRegion : RegionOf(call.bucket);
    std::string body;
    // At most two attempts: the first may switch to the region S3 named, and that region is
    // recorded for later calls; any failure after that, or one with no other region, throws.
    for (int attempt = 0;; ++attempt) {
        http::Request r = requestFor(call, region);
        http::Outcome out = http_.fetchSmall(r, body, http::Client::kSmallBodyCap, signerFor(call, region));
        if (out.ok()) return body;
        // Bucket-less calls never follow a region redirect.
        std::string other = call.bucket.empty() ? "" : redirectRegion(out, region);
        if (attempt == 0 && !other.empty()) {
            SetRegion(call.bucket, other);
            region = other;
            continue;
        }
        throw errorOf(call, out);
    }
}

static pugi::xml_node ParseAnswer(pugi::xml_document& doc, const std::string& body, std::string_view rootName,
                                  const std::string& what) {
    pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size());
    // The message gives pugixml's reason and the byte offset, not the body, which may be large or
    // hold anything.
    if (!parsed)
        throw S3Error(ErrorKind::Other, what + ": the answer is not XML (" + parsed.description() + " at byte " +
                                            std::to_string(parsed.offset) + ")");
    pugi::xml_node root = Root(doc);
    // The root is matched by local name, so a namespaced answer such as "s3:ListBucketResult" is
    // accepted.
    if (!root || LocalName(root.name()) != rootName)
        throw S3Error(ErrorKind::Other, what + ": the answer is not a " + std::string(rootName) + " document");
    return root;
}

std::vector<std::string> Client::ListBuckets() {
    Call call{"ListBuckets", "", "", {}};
    std::string body = callSmall(call);
    pugi::xml_document doc;
    pugi::xml_node root = ParseAnswer(doc, body, "ListAllMyBucketsResult", call.what);
    std::vector<std::string> names;
    pugi::xml_node buckets = Child(root, "Buckets");
    for (pugi::xml_node b = buckets.first_child(); b; b = b.next_sibling())
        if (b.type() == pugi::node_element && LocalName(b.name()) == "Bucket") {
            std::string name = Text(b, "Name");
            // One unusable name refuses the whole list, because every listed name later goes into
            // a host name.
            if (!PlausibleBucket(name))
                throw S3Error(ErrorKind::Other, call.what + ": S3 listed a bucket named \"" + http::Printable(name) +
                                                    "\", which is not a bucket name; it was refused");
            names.push_back(std::move(name));
        }
    return names;
}

std::string Client::GetBucketLocation(const std::string& bucket) {
    Call call{"GetBucketLocation " + bucket, bucket, "", {{"location", ""}}};
    std::string body = callSmall(call);
    pugi::xml_document doc;
    pugi::xml_node root = ParseAnswer(doc, body, "LocationConstraint", call.what);
    std::string region = root.text().get();
    // An empty LocationConstraint means us-east-1, and the legacy "EU" means eu-west-1.
    if (region.empty()) region = kDefaultRegion;
    else if (region == "EU") region = "eu-west-1";
    if (!PlausibleRegion(region))
        throw S3Error(ErrorKind::Other, call.what + ": S3 named the region \"" + http::Printable(region) +
                                            "\", which is not a region name; it was refused");
    // Recorded so that later calls for this bucket go straight to its region without a redirect.
    SetRegion(bucket, region);
    return region;
}

ListPage Client::ListObjects(const std::string& bucket, const ListRequest& request) {
    Call call{"ListObjects " + bucket + " prefix \"" + request.prefix + "\"", bucket, "", {}};
    // The prefix is always sent, even when empty; the marker and the delimiter only when set, and
    // max-keys only when positive, leaving the service default otherwise.
    call.query.emplace_back("prefix", request.prefix);
    if (!request.marker.empty()) call.query.emplace_back("marker", request.marker);
    if (!request.delimiter.empty()) call.query.emplace_back("delimiter", request.delimiter);
    if (request.maxKeys > 0) call.query.emplace_back("max-keys", std::to_string(request.maxKeys));
    std::string body = callSmall(call);
    pugi::xml_document doc;
    pugi::xml_node root = ParseAnswer(doc, body, "ListBucketResult", call.what);
    ListPage page;
    std::string last;
    for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        std::string_view name = LocalName(c.name());
        if (name == "Contents") {
            Object o;
            o.key = Text(c, "Key");
            // A missing or non-numeric Size gives 0, because strtoull stops at the first
            // non-digit.
            o.size = std::strtoull(Text(c, "Size").c_str(), nullptr, 10);
            o.lastModified = Text(c, "LastModified");
            // `last` is the greatest key or prefix on the page by byte order; it becomes the next
            // marker when a truncated page names none.
            if (o.key > last) last = o.key;
            page.objects.push_back(std::move(o));
        } else if (name == "CommonPrefixes") {
            std::string p = Text(c, "Prefix");
            if (p > last) last = p;
            page.commonPrefixes.push_back(std::move(p));
        }
    }
    page.truncated = Text(root, "IsTruncated") == "true";
    if (page.truncated) {
        page.nextMarker = Text(root, "NextMarker");
        if (page.nextMarker.empty()) page.nextMarker = last;
    }
    return page;
}

std::vector<Object> Client::ListAll(const std::string& bucket, const std::string& prefix, int pageSize) {
    std::vector<Object> all;
    ListRequest request;
    request.prefix = prefix;
    request.maxKeys = pageSize;
    while (true) {
        // Cancel is checked before each page, so a cancel ends the listing between requests, never
        // in the middle of one.
        if (config_.http.cancelled && config_.http.cancelled())
            throw S3Error(ErrorKind::Cancelled, "ListObjects " + bucket + " prefix \"" + prefix + "\": cancelled");
        ListPage page = ListObjects(bucket, request);
        // Only objects are gathered; ListAll sends no delimiter, so there are no common prefixes
        // to keep.
        for (auto& o : page.objects) all.push_back(std::move(o));
        if (!page.truncated) return all;
        // A truncated page that does not move the marker forward would be asked again for ever.
        if (page.nextMarker.empty() || page.nextMarker <= request.marker)
            throw S3Error(ErrorKind::Other, "ListObjects " + bucket + " prefix \"" + prefix +
                                                "\": a truncated page gave no marker after \"" + request.marker + "\"");
        request.marker = page.nextMarker;
    }
}

std::uint64_t Client::GetObject(const std::string& bucket, const std::string& key, const http::Sink& sink) {
    // A single object goes through the batch path with a parallelism of one; its stored S3Error is
    // rethrown as the call's error.
    Fetch f{bucket, key, sink, 0, std::nullopt};
    GetObjects(std::span<Fetch>(&f, 1), 1);
    if (f.error) throw *f.error;
    return f.bytes;
}

void Client::GetObjects(std::span<Fetch> fetches, int parallel) {
    std::vector<http::Transfer> transfers;
    std::vector<std::string> regions;
    // `index[t]` gives the fetch of transfer t, because fetches refused by requestFor have no
    // transfer and the two vectors drift apart.
    std::vector<std::size_t> index;  // of each transfer's fetch; a fetch refused here has none
    transfers.reserve(fetches.size());
    for (std::size_t i = 0; i < fetches.size(); ++i) {
        Fetch& f = fetches[i];
        // Results from any earlier run of the same Fetch are cleared first, so every field
        // reflects this batch alone.
        f.bytes = 0;
        f.error.reset();
        Call call{"GetObject " + f.bucket + "/" + f.key, f.bucket, f.key, {}};
        std::string region = RegionOf(f.bucket);
        try {
            transfers.push_back({requestFor(call, region), signerFor(call, region), f.sink, {}});
        } catch (const S3Error& e) {
            // A refused bucket name becomes this fetch's error, and the rest of the batch goes on.
            f.error = e;
            continue;
        }
        transfers.back().request.objectBody = true;
        regions.push_back(region);
        index.push_back(i);
    }
    http_.run(transfers, parallel);

    // Objects whose bucket turned out to be in another region go once more, signed for it.
    std::vector<http::Transfer> again;
    std::vector<std::size_t> againIndex;
    for (std::size_t t = 0; t < transfers.size(); ++t) {
        const http::Outcome& out = transfers[t].outcome;
        if (out.ok()) continue;
        // Each transfer is checked against the region it was signed for; only those S3 pointed
        // elsewhere go again, and they go once.
        std::string other = redirectRegion(out, regions[t]);
        if (other.empty()) continue;
        const Fetch& f = fetches[index[t]];
        // Recorded before the retry, so later calls for this bucket use the new region from the
        // start.
        SetRegion(f.bucket, other);
        Call call{"GetObject " + f.bucket + "/" + f.key, f.bucket, f.key, {}};
        again.push_back({requestFor(call, other), signerFor(call, other), f.sink, {}});
        again.back().request.objectBody = true;
        againIndex.push_back(t);
    }
    if (!again.empty()) {
        http_.run(again, parallel);
        // The retry's outcome replaces the first one, so the final pass sees the latest result of
        // every transfer.
        for (std::size_t j = 0; j < again.size(); ++j) transfers[againIndex[j]].outcome = std::move(again[j].outcome);
    }

    for (std::size_t t = 0; t < transfers.size(); ++t) {
        const http::Outcome& out = transfers[t].outcome;
        Fetch& f = fetches[index[t]];
        // The byte count is copied even for failed transfers, so a fetch that broke mid-body shows
        // how much its sink received.
        f.bytes = out.bodyBytes;
        if (!out.ok()) {
            Call call{"GetObject " + f.bucket + "/" + f.key, f.bucket, f.key, {}};
            f.error = errorOf(call, out);
        }
    }
}

}  // namespace vantorial::s3
