// The request side of the report's HTTP/1.1 server: reading a request head
// and the checks made on its names, hosts and paths. No I/O here; the event
// loop in report_server.cpp feeds bytes in and acts on the result.
#pragma once

#include "cli/report_server.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorial::cli::http {

//! Host names this server answers to: 127.0.0.1 and localhost, with its own
//! port or none.
bool allowedHost(std::string_view host, int port);

//! Whether an Origin or Referer value lies in this server's origin: http, host
//! 127.0.0.1 or localhost, and this port (none when it is 80).
bool sameOrigin(std::string_view url, int port);

//! Percent-decodes a path; false on a cut or invalid escape or a NUL byte.
bool decodePath(std::string_view in, std::string& out);

const char* reasonPhrase(int status);

struct Request {
    std::string method;
    std::string target;
    bool http10 = false;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

    std::size_t count(std::string_view name) const;
    const std::string* find(std::string_view name) const;
};

enum class Parse { Incomplete, Done, Bad };

struct Fault {
    int status = 400;
    std::string message;
};

//! Reads one request head from the front of `in`: the request line, header
//! lines, a blank line. Lines end in CR LF or LF; empty lines before the
//! request line are skipped. `used` is the head's length.
Parse parseHead(std::string_view in, const ReportServerOptions& o, std::size_t& used, Request& req, Fault& fault);

//! Whether a comma-separated header value holds `token` (in lower case).
bool hasToken(const std::string& list, std::string_view token);

}  // namespace vantorial::cli::http
