#include "cli/http_request.hpp"

#include "logs/ascii.hpp"
#include "logs/hex.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace vantorial::cli::http {

using logs::LowerAscii;
using logs::StartsWithNoCase;

// A character of a method or header name (RFC 9110 token).
bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

bool allowedHost(std::string_view host, int port) {
    std::string h = LowerAscii(host);
    const std::string p = ":" + std::to_string(port);
    if (h.size() > p.size() && h.ends_with(p)) h.resize(h.size() - p.size());
    return h == "127.0.0.1" || h == "localhost";
}

bool sameOrigin(std::string_view url, int port) {
    if (!StartsWithNoCase(url, "http://")) return false;
    const std::string_view rest = url.substr(7);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    const std::string h = LowerAscii(authority);
    const std::string p = ":" + std::to_string(port);
    for (const char* name : {"127.0.0.1", "localhost"}) {
        if (h == name + p) return true;
        if (port == 80 && h == name) return true;
    }
    return false;
}

bool decodePath(std::string_view in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            if (i + 2 >= in.size()) return false;
            const int hi = logs::HexValue(in[i + 1]), lo = logs::HexValue(in[i + 2]);
            if (hi < 0 || lo < 0) return false;
            c = char(hi * 16 + lo);
            i += 2;
        }
        if (c == '\0') return false;
        out += c;
    }
    return true;
}

const char* reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 413: return "Content Too Large";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 505: return "HTTP Version Not Supported";
        default: return "Error";
    }
}

std::size_t Request::count(std::string_view name) const {
    return std::size_t(std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; }));
}

const std::string* Request::find(std::string_view name) const {
    for (const auto& h : headers)
        if (h.first == name) return &h.second;
    return nullptr;
}

Parse parseHead(std::string_view in, const ReportServerOptions& o, std::size_t& used, Request& req, Fault& fault) {
    std::size_t pos = 0;
    while (pos < in.size() && (in[pos] == '\n' || (in[pos] == '\r' && pos + 1 < in.size() && in[pos + 1] == '\n')))
        pos += in[pos] == '\r' ? 2 : 1;
    bool first = true;
    req = Request{};
    for (;;) {
        const std::size_t nl = in.find('\n', pos);
        if (nl == std::string_view::npos || nl >= o.maxHead) {
            if (in.size() <= o.maxHead) return Parse::Incomplete;
            fault = {431, "the request head is longer than " + std::to_string(o.maxHead) + " bytes"};
            return Parse::Bad;
        }
        std::string_view line = in.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = nl + 1;
        for (char c : line) {
            const auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && c != '\t') || u == 0x7f) {
                fault = {400, "control character in the request head"};
                return Parse::Bad;
            }
        }
        if (first) {
            first = false;
            const std::size_t sp1 = line.find(' ');
            const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
            if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
                fault = {400, "the request line is not METHOD TARGET HTTP/1.1"};
                return Parse::Bad;
            }
            req.method = std::string(line.substr(0, sp1));
            req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
            const std::string_view version = line.substr(sp2 + 1);
            if (!isToken(req.method) || req.target.empty() ||
                std::any_of(req.target.begin(), req.target.end(),
                            [](char c) { return static_cast<unsigned char>(c) > 0x7e || c == '\t'; })) {
                fault = {400, "the request line is not METHOD TARGET HTTP/1.1"};
                return Parse::Bad;
            }
            if (version == "HTTP/1.1") {
                req.http10 = false;
            } else if (version == "HTTP/1.0") {
                req.http10 = true;
            } else if (version.size() == 8 && version.substr(0, 5) == "HTTP/" &&
                       std::isdigit(static_cast<unsigned char>(version[5])) && version[6] == '.' &&
                       std::isdigit(static_cast<unsigned char>(version[7]))) {
                fault = {505, "only HTTP/1.1 and HTTP/1.0 are spoken here"};
                return Parse::Bad;
            } else {
                fault = {400, "the request line is not METHOD TARGET HTTP/1.1"};
                return Parse::Bad;
            }
            continue;
        }
        if (line.empty()) {
            used = pos;
            return Parse::Done;
        }
        if (line.front() == ' ' || line.front() == '\t') {
            fault = {400, "folded header line"};
            return Parse::Bad;
        }
        if (req.headers.size() >= o.maxHeaderLines) {
            fault = {431, "more than " + std::to_string(o.maxHeaderLines) + " header lines"};
            return Parse::Bad;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
            fault = {400, "header line " + std::to_string(req.headers.size() + 1) + " is not NAME: VALUE"};
            return Parse::Bad;
        }
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        req.headers.emplace_back(LowerAscii(line.substr(0, colon)), std::string(value));
    }
}

bool hasToken(const std::string& list, std::string_view token) {
    std::size_t pos = 0;
    while (pos <= list.size()) {
        std::size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        std::string_view item(list.data() + pos, comma - pos);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (LowerAscii(item) == token) return true;
        pos = comma + 1;
    }
    return false;
}

}  // namespace vantorial::cli::http
