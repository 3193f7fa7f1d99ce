#include "cli/report_server.hpp"

#include "cli/http_request.hpp"
#include "cli/static_files.hpp"
#include "logs/ascii.hpp"
#include "logs/error.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vantorial::cli {
namespace {

using namespace http;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kListenId = 1, kWakeId = 2, kStopId = 3, kFirstConnId = 16;
constexpr std::size_t kLingerBytes = 1 << 20;
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr auto kSweepEvery = std::chrono::milliseconds(250);

struct Out {
    std::string bytes;
    std::size_t pos = 0;
    int fileFd = -1;
    off_t fileOff = 0;
    off_t fileEnd = 0;
};

enum class State { Reading, Waiting, Writing, Closing };

struct Conn {
    int fd = -1;
    std::uint64_t id = 0;
    State state = State::Reading;
    bool dead = false;
    bool peerClosed = false;
    bool closeAfter = false;  // of the answer being made or written
    bool headOnly = false;    // of the answer being built
    unsigned served = 0;
    std::uint32_t interest = 0;
    std::string in;
    std::optional<Clock::time_point> headStart;
    Clock::time_point lastActivity;
    std::size_t lingered = 0;
    Out out;
};

}  // namespace

struct ReportServer::Impl {
    ReportServerOptions o;
    std::function<HttpAnswer(const std::string&)> build;
    std::string rootReal;
    int listenFd = -1;
    int port = 0;
    int epollFd = -1;
    int wakeFd = -1;
    std::uint64_t nextId = kFirstConnId;
    std::unordered_map<std::uint64_t, Conn> conns;
    bool acceptPaused = false;
    Clock::time_point acceptResume;

    // The builder threads' queues. A job waits while a build of the same query
    // runs (its answer is then usually kept, and the work is not done twice).
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::deque<std::pair<std::uint64_t, std::string>> jobs;
    std::deque<std::pair<std::uint64_t, HttpAnswer>> results;
    std::multiset<std::string> building;
    std::vector<std::thread> builders;

    ~Impl() {
        stopBuilders();
        for (auto& [id, c] : conns) closeNow(c);
        if (listenFd >= 0) ::close(listenFd);
        if (wakeFd >= 0) ::close(wakeFd);
        if (epollFd >= 0) ::close(epollFd);
    }

    void stopBuilders() {
        {
            std::lock_guard lock(mutex);
            if (!stopping && o.stopping) o.stopping();
            stopping = true;
        }
        wake.notify_all();
        for (auto& b : builders)
            if (b.joinable()) b.join();
        builders.clear();
    }

    // The first queued job whose query is not being built; jobs.end() when none.
    std::deque<std::pair<std::uint64_t, std::string>>::iterator nextJob() {
        return std::find_if(jobs.begin(), jobs.end(), [&](const auto& j) { return !building.contains(j.second); });
    }

    void builderLoop() {
        for (;;) {
            std::pair<std::uint64_t, std::string> job;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stopping || nextJob() != jobs.end(); });
                if (stopping) return;
                const auto it = nextJob();
                job = std::move(*it);
                jobs.erase(it);
                building.insert(job.second);
            }
            HttpAnswer answer;
            try {
                answer = build(job.second);
            } catch (const std::exception& e) {
                answer = {500, "text/plain; charset=utf-8", e.what()};
            } catch (...) {
                answer = {500, "text/plain; charset=utf-8", "the report could not be built"};
            }
            {
                std::lock_guard lock(mutex);
                building.erase(building.find(job.second));
                results.emplace_back(job.first, std::move(answer));
            }
            // A job of the same query may go now.
            wake.notify_all();
            const std::uint64_t one = 1;
            // The loop reads the counter before the queue, so a lost wake-up
            // cannot happen; a full counter still wakes it.
            [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
        }
    }

    void setInterest(Conn& c, std::uint32_t events) {
        if (c.dead || c.interest == events) return;
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = c.id;
        if (epoll_ctl(epollFd, EPOLL_CTL_MOD, c.fd, &ev) == 0) c.interest = events;
        else closeNow(c);
    }

    void closeNow(Conn& c) {
        if (c.dead) return;
        c.dead = true;
        if (c.out.fileFd >= 0) ::close(c.out.fileFd);
        c.out.fileFd = -1;
        ::close(c.fd);
    }

    // Queues an answer on `c` and starts writing it.
    void answer(Conn& c, int status, const std::string& contentType, const std::string& body, bool close,
                const std::vector<std::string>& extra = {}, bool headOnly = false) {
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
        head += "Content-Type: " + contentType + "\r\n";
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        for (const std::string& line : extra) head += line + "\r\n";
        if (close) head += "Connection: close\r\n";
        head += "\r\n";
        c.out = Out{};
        c.out.bytes = std::move(head);
        if (!headOnly) c.out.bytes += body;
        c.closeAfter = close;
        c.state = State::Writing;
        c.lastActivity = Clock::now();
        writeSome(c);
    }

    void refuse(Conn& c, int status, const std::string& message, bool close, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> lines = extra;
        lines.push_back("X-Content-Type-Options: nosniff");
        answer(c, status, "text/plain; charset=utf-8", std::string(reasonPhrase(status)) + ": " + message + "\n", close, lines);
    }

    void writeSome(Conn& c) {
        for (;;) {
            if (c.out.pos < c.out.bytes.size()) {
                const ssize_t n = ::send(c.fd, c.out.bytes.data() + c.out.pos, c.out.bytes.size() - c.out.pos, MSG_NOSIGNAL);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    if (errno == EAGAIN || errno == EWOULDBLOCK) return setInterest(c, EPOLLOUT);
                    return closeNow(c);
                }
                c.out.pos += std::size_t(n);
                c.lastActivity = Clock::now();
                continue;
            }
            if (c.out.fileFd >= 0 && c.out.fileOff < c.out.fileEnd) {
                const ssize_t n = ::sendfile(c.fd, c.out.fileFd, &c.out.fileOff,
                                             std::size_t(std::min<off_t>(c.out.fileEnd - c.out.fileOff, 1 << 20)));
                if (n < 0) {
                    if (errno == EINTR) continue;
                    if (errno == EAGAIN || errno == EWOULDBLOCK) return setInterest(c, EPOLLOUT);
                    return closeNow(c);
                }
                // The file shrank while being sent: the promised length cannot be kept.
                if (n == 0) return closeNow(c);
                c.lastActivity = Clock::now();
                continue;
            }
            break;
        }
        if (c.out.fileFd >= 0) ::close(c.out.fileFd);
        c.out = Out{};
        ++c.served;
        c.lastActivity = Clock::now();
        if (c.closeAfter) return linger(c);
        c.state = State::Reading;
        c.headStart.reset();
        if (!c.in.empty()) c.headStart = c.lastActivity;
    }

    // After a last answer: no more writing, and what the client still sends
    // is read away for a moment, so that closing does not reset the
    // connection before the client has read the answer.
    void linger(Conn& c) {
        ::shutdown(c.fd, SHUT_WR);
        c.state = State::Closing;
        c.lastActivity = Clock::now();
        c.lingered = 0;
        setInterest(c, EPOLLIN);
    }

    void drain(Conn& c) {
        char buf[16384];
        for (;;) {
            const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) {
                c.lingered += std::size_t(n);
                if (c.lingered > kLingerBytes) return closeNow(c);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            return closeNow(c);
        }
    }

    void readSome(Conn& c) {
        if (c.in.size() > o.maxHead) return;
        char buf[16384];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
            c.in.append(buf, std::size_t(n));
            c.lastActivity = Clock::now();
            if (!c.headStart) c.headStart = c.lastActivity;
        } else if (n == 0) {
            c.peerClosed = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            closeNow(c);
        }
    }

    // Answers every complete request held in the connection's buffer, in order.
    void process(Conn& c) {
        while (!c.dead && c.state == State::Reading) {
            if (c.in.empty()) {
                if (c.peerClosed) return closeNow(c);
                return setInterest(c, EPOLLIN);
            }
            Request req;
            Fault fault;
            std::size_t used = 0;
            switch (parseHead(c.in, o, used, req, fault)) {
            case Parse::Incomplete:
                if (c.peerClosed) return closeNow(c);
                return setInterest(c, EPOLLIN);
            case Parse::Bad:
                c.in.clear();
                refuse(c, fault.status, fault.message, true);
                continue;
            case Parse::Done:
                c.in.erase(0, used);
                c.headStart.reset();
                if (!c.in.empty()) c.headStart = Clock::now();
                handle(c, req);
                continue;
            }
        }
    }

    void handle(Conn& c, const Request& req) {
        // Framing first: a fault here leaves the rest of the stream unreadable.
        for (const char* single : {"host", "content-length", "transfer-encoding", "origin", "referer", "sec-fetch-site"}) {
            if (req.count(single) > 1) return refuse(c, 400, std::string("more than one ") + single + " header", true);
        }
        if (const std::string* length = req.find("content-length")) {
            if (length->empty() || length->size() > 18 ||
                !std::all_of(length->begin(), length->end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
                return refuse(c, 400, "Content-Length is not a number of bytes", true);
            if (req.find("transfer-encoding")) return refuse(c, 400, "both Content-Length and Transfer-Encoding", true);
            if (std::stoll(*length) > 0) return refuse(c, 413, "this server takes no request content", true);
        }
        if (req.find("transfer-encoding")) return refuse(c, 413, "this server takes no request content", true);
        const std::string* host = req.find("host");
        if (!host && !req.http10) return refuse(c, 400, "an HTTP/1.1 request without a Host header", true);

        const bool close = req.http10 || c.served + 1 >= o.maxRequestsPerConnection ||
                           (req.find("connection") && hasToken(*req.find("connection"), "close"));

        // The target: a path, or an absolute URL on this server.
        std::string_view target = req.target;
        if (logs::StartsWithNoCase(target, "http://")) {
            const std::string_view rest = target.substr(7);
            const std::size_t slash = rest.find_first_of("/?");
            if (!allowedHost(rest.substr(0, slash), port))
                return refuse(c, 403, "the report answers only requests to 127.0.0.1 or localhost", true);
            target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
            if (target.front() == '?') return refuse(c, 400, "the request target has no path", true);
        } else if (target.front() != '/') {
            return refuse(c, 400, "the request target is not a path", true);
        }
        // A client that names another host has no business here: the connection ends.
        if (!host || !allowedHost(*host, port))
            return refuse(c, 403, "the report answers only requests to 127.0.0.1 or localhost", true);
        if (req.method != "GET" && req.method != "HEAD")
            return refuse(c, 405, req.method + " is not served here", close, {"Allow: GET, HEAD"});
        const bool headOnly = req.method == "HEAD";

        const std::size_t q = target.find('?');
        const std::string_view path = target.substr(0, q);
        const std::string query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));

        if (path == o.dataPath) {
            if (!fromOwnOrigin(req)) return refuse(c, 403, "the report's data is served only to its own page", close);
            c.closeAfter = close;
            c.headOnly = headOnly;
            c.state = State::Waiting;
            setInterest(c, 0);
            {
                std::lock_guard lock(mutex);
                jobs.emplace_back(c.id, query);
            }
            wake.notify_one();
            return;
        }
        serveFile(c, path, req.find("if-none-match"), close, headOnly);
    }

    // A browser says where a request comes from in Sec-Fetch-Site; older ones
    // only in Origin (not sent on every request) and Referer (which a page
    // can suppress). Every one of them that is present must name this server.
    bool fromOwnOrigin(const Request& req) const {
        if (const std::string* site = req.find("sec-fetch-site")) {
            const std::string s = logs::LowerAscii(*site);
            if (s != "same-origin" && s != "none") return false;
        }
        if (const std::string* origin = req.find("origin"); origin && !sameOrigin(*origin, port)) return false;
        if (const std::string* referer = req.find("referer"); referer && !sameOrigin(*referer, port)) return false;
        return true;
    }

    // A file of the template; a browser that holds the same version (its ETag)
    // gets 304 and keeps its copy.
    void serveFile(Conn& c, std::string_view rawPath, const std::string* ifNoneMatch, bool close, bool headOnly) {
        StaticFile file;
        std::string message;
        if (const int status = OpenStaticFile(rootReal, rawPath, file, message); status != 200)
            return refuse(c, status, message, status == 400 || close);
        const bool fresh = ifNoneMatch && hasEntityTag(*ifNoneMatch, file.etag);
        if (fresh) headOnly = true;
        std::string head = fresh ? "HTTP/1.1 304 Not Modified\r\n"
                                 : "HTTP/1.1 200 OK\r\nContent-Type: " + file.contentType +
                                       "\r\nContent-Length: " + std::to_string(file.size) + "\r\n";
        head += "Cache-Control: " + file.cacheControl + "\r\nETag: " + file.etag + "\r\n";
        if (close) head += "Connection: close\r\n";
        head += "\r\n";
        c.out = Out{};
        c.out.bytes = std::move(head);
        if (headOnly) {
            ::close(file.fd);
        } else {
            c.out.fileFd = file.fd;
            c.out.fileEnd = file.size;
        }
        c.closeAfter = close;
        c.state = State::Writing;
        c.lastActivity = Clock::now();
        writeSome(c);
    }

    void deliverResults() {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wakeFd, &count, sizeof count);
        std::deque<std::pair<std::uint64_t, HttpAnswer>> ready;
        {
            std::lock_guard lock(mutex);
            ready.swap(results);
        }
        for (auto& [id, a] : ready) {
            const auto it = conns.find(id);
            if (it == conns.end() || it->second.dead || it->second.state != State::Waiting) continue;
            Conn& c = it->second;
            answer(c, a.status, a.contentType, a.body, c.closeAfter,
                   {"Cache-Control: no-store", "X-Content-Type-Options: nosniff",
                    "Cross-Origin-Resource-Policy: same-origin"},
                   c.headOnly);
            if (!c.dead && c.state == State::Reading) process(c);
        }
    }

    // At the cap, the quietest connection that is not waiting for a build
    // makes room; false when there is none.
    bool makeRoom() {
        Conn* victim = nullptr;
        for (auto& [id, c] : conns) {
            if (c.dead || c.state == State::Waiting) continue;
            if (!victim || (c.state == State::Closing && victim->state != State::Closing) ||
                ((c.state == State::Closing) == (victim->state == State::Closing) && c.lastActivity < victim->lastActivity))
                victim = &c;
        }
        if (!victim) return false;
        closeNow(*victim);
        conns.erase(victim->id);
        return true;
    }

    void acceptAll() {
        collectDead();
        for (;;) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors: close a quiet connection, and wait
                    // a moment before accepting again rather than spin.
                    makeRoom();
                    pauseAccepting();
                }
                return;
            }
            if (conns.size() >= o.maxConnections && !makeRoom()) {
                ::close(fd);
                continue;
            }
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            Conn c;
            c.fd = fd;
            c.id = nextId++;
            c.lastActivity = Clock::now();
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = c.id;
            if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
                ::close(fd);
                continue;
            }
            c.interest = EPOLLIN;
            conns.emplace(c.id, std::move(c));
        }
    }

    void pauseAccepting() {
        if (acceptPaused) return;
        epoll_ctl(epollFd, EPOLL_CTL_DEL, listenFd, nullptr);
        acceptPaused = true;
        acceptResume = Clock::now() + std::chrono::milliseconds(100);
    }

    void onEvent(Conn& c, std::uint32_t events) {
        if (events & (EPOLLERR | EPOLLHUP)) {
            // Both directions are gone (or the connection failed): nothing
            // more can be read or delivered.
            if (c.state != State::Reading || !(events & EPOLLIN) || (events & EPOLLERR)) return closeNow(c);
        }
        switch (c.state) {
        case State::Reading:
            if (events & (EPOLLIN | EPOLLHUP)) readSome(c);
            if (!c.dead) process(c);
            break;
        case State::Writing:
            if (events & EPOLLOUT) writeSome(c);
            if (!c.dead && c.state == State::Reading) process(c);
            break;
        case State::Closing:
            drain(c);
            break;
        case State::Waiting:
            break;
        }
    }

    void sweep(Clock::time_point now) {
        for (auto& [id, c] : conns) {
            if (c.dead) continue;
            switch (c.state) {
            case State::Reading:
                if (c.headStart && now - *c.headStart > o.headTimeout) {
                    c.in.clear();
                    refuse(c, 408, "the request head did not arrive in time", true);
                } else if (!c.headStart && now - c.lastActivity > o.idleTimeout) {
                    closeNow(c);
                }
                break;
            case State::Writing:
                if (now - c.lastActivity > o.sendTimeout) closeNow(c);
                break;
            case State::Closing:
                if (now - c.lastActivity > kLingerTime) closeNow(c);
                break;
            case State::Waiting:
                break;
            }
        }
    }

    void collectDead() {
        for (auto it = conns.begin(); it != conns.end();) {
            if (it->second.dead) it = conns.erase(it);
            else ++it;
        }
    }
};

ReportServer::ReportServer(ReportServerOptions options, std::function<HttpAnswer(const std::string&)> build) {
    std::error_code ec;
    const fs::path root = fs::canonical(options.root, ec);
    if (ec || !fs::is_directory(root)) throw Error(options.root.string() + ": cannot serve this folder");
    impl_ = new Impl;
    impl_->o = std::move(options);
    impl_->build = std::move(build);
    impl_->rootReal = root.string();
    if (impl_->rootReal == "/") impl_->rootReal.clear();
}

ReportServer::~ReportServer() { delete impl_; }

int ReportServer::bind() {
    Impl& s = *impl_;
    const int port = s.o.port;
    s.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.listenFd < 0) throw Error(std::string("serve: cannot make a socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(s.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(std::uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.listenFd, SOMAXCONN) != 0) {
        const int e = errno;
        throw Error("serve: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(e) +
                    (e == EADDRINUSE ? " (try --port 0)" : ""));
    }
    socklen_t len = sizeof addr;
    if (::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw Error(std::string("serve: cannot read the port bound: ") + std::strerror(errno));
    s.port = ntohs(addr.sin_port);
    return s.port;
}

void ReportServer::run(int stopFd) {
    Impl& s = *impl_;
    if (s.listenFd < 0) bind();
    // A client that goes away while being answered must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    s.epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    s.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s.epollFd < 0 || s.wakeFd < 0) throw Error(std::string("serve: cannot start the event loop: ") + std::strerror(errno));
    for (auto [fd, id] : {std::pair{s.listenFd, kListenId}, std::pair{s.wakeFd, kWakeId}, std::pair{stopFd, kStopId}}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = id;
        if (epoll_ctl(s.epollFd, EPOLL_CTL_ADD, fd, &ev) != 0)
            throw Error(std::string("serve: cannot start the event loop: ") + std::strerror(errno));
    }
    for (unsigned i = 0; i < std::max(1u, s.o.builders); ++i) s.builders.emplace_back([&s] { s.builderLoop(); });

    epoll_event events[64];
    Clock::time_point nextSweep = Clock::now() + kSweepEvery;
    bool stop = false;
    while (!stop) {
        const int n = ::epoll_wait(s.epollFd, events, 64, int(kSweepEvery.count()));
        if (n < 0 && errno != EINTR) {
            const int e = errno;
            s.stopBuilders();
            throw Error(std::string("serve: the event loop failed: ") + std::strerror(e));
        }
        for (int i = 0; i < n; ++i) {
            const std::uint64_t id = events[i].data.u64;
            if (id == kStopId) {
                stop = true;
            } else if (id == kListenId) {
                s.acceptAll();
            } else if (id == kWakeId) {
                s.deliverResults();
            } else if (const auto it = s.conns.find(id); it != s.conns.end() && !it->second.dead) {
                s.onEvent(it->second, events[i].events);
            }
        }
        const auto now = Clock::now();
        if (now >= nextSweep) {
            s.sweep(now);
            nextSweep = now + kSweepEvery;
        }
        if (s.acceptPaused && now >= s.acceptResume) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = kListenId;
            if (epoll_ctl(s.epollFd, EPOLL_CTL_ADD, s.listenFd, &ev) == 0) s.acceptPaused = false;
            else s.acceptResume = now + std::chrono::milliseconds(100);
        }
        s.collectDead();
    }
    s.stopBuilders();
}

}  // namespace vantorial::cli
