// The HTTP/1.1 server behind `vantorial-cli serve`: one event loop on
// 127.0.0.1 that reads requests, serves the template's files and writes every
// answer, and a few builder threads for the report's data, so that no client,
// however slow or silent, and no build waiting on a stalled backend, holds up
// another. Builds of different queries run side by side (at most `builders`);
// a request for a query being built waits for that build to end.
//
// What it answers:
// - only requests addressed (Host, or an absolute target) to 127.0.0.1 or
//   localhost, on its own port or none (403 otherwise);
// - the data path only to its own origin: Sec-Fetch-Site "same-origin" or
//   "none"; without that header an Origin or Referer, when sent, must name
//   this server (403 otherwise); the answer carries
//   Cross-Origin-Resource-Policy: same-origin and nosniff;
// - GET and HEAD (405 otherwise); no request content (413);
// - the files below the root folder, never a path with a "." or ".." part or
//   one that leaves the folder through a link (403/404).
// Framing faults (duplicated Host or Content-Length, malformed lines, a head
// beyond 16 KiB) are answered 400/431 and end the connection. Pipelined
// requests are answered in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vantorial::cli {

struct HttpAnswer {
    int status = 200;
    std::string contentType;
    std::string body;
};

struct ReportServerOptions {
    std::filesystem::path root;        // static files, "/" is root/index.html
    std::string dataPath = "/statistics";
    int port = 0;                      // 0: any free port
    std::size_t maxConnections = 256;  // beyond it the quietest connection makes room
    std::size_t maxHead = 16 * 1024;
    std::size_t maxHeaderLines = 100;
    unsigned maxRequestsPerConnection = 1000;
    std::chrono::milliseconds headTimeout{10000};  // from a request's first byte to its blank line
    std::chrono::milliseconds idleTimeout{15000};  // between requests
    std::chrono::milliseconds sendTimeout{30000};  // without any progress while answering
    unsigned builders = 4;                         // builds at once (at least 1)
    std::function<void()> stopping;                // called when the server stops, before it waits for builds
};

class ReportServer {
public:
    // `build` answers the data path for a raw query part; it runs on the
    // builder threads, up to `builders` calls at once, never two of the same
    // query. An exception becomes a 500 with its message.
    ReportServer(ReportServerOptions options, std::function<HttpAnswer(const std::string& query)> build);
    ~ReportServer();
    ReportServer(const ReportServer&) = delete;
    ReportServer& operator=(const ReportServer&) = delete;

    // Binds 127.0.0.1:port and returns the port bound. Throws with the reason.
    int bind();
    // Serves until `stopFd` (a signalfd, eventfd or pipe) becomes readable.
    void run(int stopFd);

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace vantorial::cli
