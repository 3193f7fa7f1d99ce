#include "sources/rackspace/rackspace_client.hpp"

#include <algorithm>
#include <cstdlib>
#include <pugixml.hpp>

namespace vantorial::rackspace {
namespace {

std::string localName(const char* name) {
    std::string_view n(name);
    const auto colon = n.rfind(':');
    return std::string(colon == std::string_view::npos ? n : n.substr(colon + 1));
}

pugi::xml_node childNamed(const pugi::xml_node& parent, std::string_view name) {
    for (pugi::xml_node c : parent.children())
        if (c.type() == pugi::node_element && localName(c.name()) == name) return c;
    return {};
}

// An attribute's value by its name without a prefix.
std::string attribute(const pugi::xml_node& node, std::string_view name) {
    for (pugi::xml_attribute a : node.attributes())
        if (localName(a.name()) == name) return a.value();
    return {};
}

pugi::xml_node accessOf(pugi::xml_document& doc, std::string_view answer) {
    const pugi::xml_parse_result parsed = doc.load_buffer(answer.data(), answer.size());
    if (!parsed) throw RackspaceError(ErrorKind::Other, std::string("the identity answer is not XML: ") + parsed.description());
    pugi::xml_node root = doc.document_element();
    if (localName(root.name()) != "access")
        throw RackspaceError(ErrorKind::Other, "the identity answer has no access element (root: " + localName(root.name()) + ")");
    return root;
}

void appendEscaped(std::string& out, std::string_view value) {
    for (char c : value) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            case '\t': out += "&#9;"; break;
            case '\n': out += "&#10;"; break;
            case '\r': out += "&#13;"; break;
            default: out += c;
        }
    }
}

// The error of a failed exchange, named by method, URL and status.
RackspaceError failure(const http::Request& request, const http::Outcome& o, bool identity) {
    const std::string what = request.method + " " + http::RedactUrl(request.url);
    switch (o.kind) {
        case http::ErrorKind::None: break;
        case http::ErrorKind::Cancelled: return RackspaceError(ErrorKind::Cancelled, "cancelled: " + what);
        case http::ErrorKind::Connect:
        case http::ErrorKind::Timeout: return RackspaceError(ErrorKind::NoConnection, o.message);
        default: return RackspaceError(ErrorKind::Other, o.message);
    }
    std::string text = what + ": HTTP " + std::to_string(o.status);
    if (identity) {
        // The identity service says why in its error document (<unauthorized><message>...).
        pugi::xml_document doc;
        if (doc.load_buffer(o.errorBody.data(), o.errorBody.size())) {
            const std::string message = childNamed(doc.document_element(), "message").text().get();
            if (!message.empty()) text += ": " + message;
        }
        if (o.status == 401 || o.status == 403)
            return RackspaceError(ErrorKind::Refused, text + " (the username or API key was refused)", o.status);
        return RackspaceError(ErrorKind::Other, text, o.status);
    }
    if (o.status == 401) return RackspaceError(ErrorKind::Unauthorized, text + " (the token was refused)", o.status);
    if (o.status == 404) return RackspaceError(ErrorKind::NotFound, text + " (not found)", o.status);
    return RackspaceError(ErrorKind::Other, text, o.status);
}

std::vector<std::string> linesOf(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(from, end - from);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) lines.emplace_back(line);
        from = end + 1;
    }
    return lines;
}

}  // namespace

ServiceConfig ServiceConfig::FromEnvironment() {
    ServiceConfig c;
    if (const char* url = std::getenv("VANTORIAL_RACKSPACE_AUTH_URL"); url && *url) c.authUrl = url;
    if (const char* ca = std::getenv("VANTORIAL_CA_FILE"); ca && *ca) c.http.caFile = ca;
    return c;
}

std::string CredentialsDocument(std::string_view username, std::string_view apiKey) {
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><auth><apiKeyCredentials xmlns=\"";
    doc += kApiKeyNamespace;
    doc += "\" username=\"";
    appendEscaped(doc, username);
    doc += "\" apiKey=\"";
    appendEscaped(doc, apiKey);
    doc += "\"/></auth>";
    return doc;
}

std::string TokenOf(std::string_view identityAnswer) {
    pugi::xml_document doc;
    const pugi::xml_node access = accessOf(doc, identityAnswer);
    std::string id = attribute(childNamed(access, "token"), "id");
    if (id.empty()) throw RackspaceError(ErrorKind::Other, "the identity answer holds no token id");
    // It travels in a header: a line break in it would add headers of its own.
    if (http::HasControl(id) || id.find(' ') != std::string::npos)
        throw RackspaceError(ErrorKind::Other,
                             "the identity answer's token id holds a control character or a space; it was refused");
    return id;
}

std::vector<Region> CloudFilesRegions(std::string_view identityAnswer) {
    pugi::xml_document doc;
    const pugi::xml_node access = accessOf(doc, identityAnswer);
    std::vector<Region> regions;
    for (pugi::xml_node service : childNamed(access, "serviceCatalog").children()) {
        if (service.type() != pugi::node_element || localName(service.name()) != "service") continue;
        if (attribute(service, "name") != "cloudFiles") continue;
        for (pugi::xml_node e : service.children()) {
            if (e.type() != pugi::node_element || localName(e.name()) != "endpoint") continue;
            Region r{attribute(e, "region"), attribute(e, "publicURL")};
            while (!r.publicURL.empty() && r.publicURL.back() == '/') r.publicURL.pop_back();
            if (http::HasControl(r.publicURL) || r.publicURL.find(' ') != std::string::npos ||
                (!r.publicURL.empty() && r.publicURL.rfind("http://", 0) != 0 && r.publicURL.rfind("https://", 0) != 0))
                throw RackspaceError(ErrorKind::Other, "the storage URL of region \"" + http::Printable(r.region) +
                                                           "\" in the identity answer (\"" +
                                                           http::Printable(http::RedactUrl(r.publicURL)) +
                                                           "\") is not an http:// or https:// address without "
                                                           "control characters or spaces; it was refused");
            if (!r.publicURL.empty()) regions.push_back(std::move(r));
        }
    }
    return regions;
}

std::string EncodeSegment(std::string_view text) { return http::ProtectDotSegments(http::UriEncode(text, false)); }

std::string EncodeObjectName(std::string_view name) { return http::ProtectDotSegments(http::UriEncode(name, true)); }

std::string ContainerUrl(std::string_view publicURL, std::string_view container) {
    if (http::HasControl(container))
        throw RackspaceError(ErrorKind::Other, "the container name \"" + http::Printable(container) +
                                                   "\" holds a control character; it was refused");
    std::string url(publicURL);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url + "/" + EncodeSegment(container);
}

Client::Client(ServiceConfig config) : config_(std::move(config)), http_(config_.http) {
    if (config_.authUrl.find("://") == std::string::npos)
        throw RackspaceError(ErrorKind::Other,
                             "Rackspace identity address \"" + config_.authUrl + "\" has no http:// or https://");
    config_.pageSize = std::clamp(config_.pageSize, 1, kMaxPageSize);
}

Identity Client::Authenticate(std::string_view username, std::string_view apiKey) {
    http::Request request;
    request.method = "POST";
    request.url = config_.authUrl;
    request.headers = {{"Content-Type", "application/xml"}, {"Accept", "application/xml"}};
    request.body = CredentialsDocument(username, apiKey);  // from memory only
    Identity id;
    const http::Outcome o = http_.fetchSmall(request, id.answer);
    if (!o.ok()) throw failure(request, o, true);
    id.token = TokenOf(id.answer);
    return id;
}

std::vector<std::string> Client::ListLines(const std::string& url, const std::string& token) {
    http::Request request;
    request.url = url;
    request.headers = {{"Accept", "text/plain"}, {"X-Auth-Token", token}};
    std::string body;
    const http::Outcome o = http_.fetchSmall(request, body);
    if (!o.ok()) throw failure(request, o, false);
    if (o.status == 204) return {};
    std::vector<std::string> lines = linesOf(body);
    // Container and object names go into requests and messages: one holding a
    // control character (a lone CR, a tab, an escape) is refused with its listing.
    for (const std::string& line : lines)
        if (http::HasControl(line))
            throw RackspaceError(ErrorKind::Other, "GET " + http::RedactUrl(url) + ": the listing holds the name \"" +
                                                       http::Printable(line) +
                                                       "\", with a control character; it was refused");
    return lines;
}

std::vector<std::string> Client::ListPrefix(const std::string& containerUrl, const std::string& prefix,
                                            const std::string& token) {
    std::vector<std::string> names;
    const std::string base = containerUrl + "?limit=" + std::to_string(config_.pageSize) + "&prefix=" + EncodeSegment(prefix);
    for (;;) {
        std::string url = base;
        if (!names.empty()) url += "&marker=" + EncodeSegment(names.back());
        std::vector<std::string> page = ListLines(url, token);
        const std::size_t got = page.size();
        for (auto& n : page) names.push_back(std::move(n));
        if (got < static_cast<std::size_t>(config_.pageSize)) break;
        if (config_.http.cancelled && config_.http.cancelled())
            throw RackspaceError(ErrorKind::Cancelled, "cancelled: GET " + http::RedactUrl(containerUrl));
    }
    return names;
}

void Client::GetObjects(std::span<Fetch> fetches, const std::string& token, int parallel) {
    std::vector<http::Transfer> transfers(fetches.size());
    for (std::size_t i = 0; i < fetches.size(); ++i) {
        transfers[i].request.url = fetches[i].url;
        transfers[i].request.headers = {{"X-Auth-Token", token}};
        transfers[i].request.objectBody = true;
        transfers[i].sink = fetches[i].sink;
    }
    http_.run(transfers, parallel);
    for (std::size_t i = 0; i < fetches.size(); ++i) {
        const http::Outcome& o = transfers[i].outcome;
        Fetch& f = fetches[i];
        f.bytes = o.bodyBytes;
        f.ok = o.ok();
        if (!f.ok) {
            const RackspaceError e = failure(transfers[i].request, o, false);
            f.kind = e.kind();
            f.error = e.what();
        }
    }
}

}  // namespace vantorial::rackspace
