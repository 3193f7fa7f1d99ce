// The report server's builds: a build that waits (on a stalled cluster server,
// say) holds up no other page, and a query being built is not built twice.
#include "cli/report_server.hpp"

#include "../support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace {

using namespace vantorial;

// One request on a connection of its own; the answer is read in full by `read`.
class Client {
public:
    Client(int port, const std::string& target) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // A bound on the wait, so that a server that never answers fails the test instead of hanging it.
        timeval tv{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("no connection");
        const std::string req =
            "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
        if (::send(fd_, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size()))
            throw std::runtime_error("cannot send");
    }
    ~Client() { ::close(fd_); }
    //! The whole answer until the server closes; what came before a 20 s silence otherwise.
    std::string read() {
        std::string all;
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<std::size_t>(n));
        return all;
    }

private:
    int fd_ = -1;
};

TEST(ReportServerBuilds, AStalledBuildHoldsUpNoOtherPage) {
    test::TempDir dir;
    std::ofstream(dir.path / "index.html") << "<html></html>";

    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::map<std::string, int> running, most, calls;
    cli::ReportServerOptions o;
    o.root = dir.path;
    cli::ReportServer server(o, [&](const std::string& query) {
        std::unique_lock lock(m);
        ++calls[query];
        most[query] = std::max(most[query], ++running[query]);
        if (query == "page=1") {
            // The stalled one: it waits until the test lets it go.
            cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
        }
        --running[query];
        return cli::HttpAnswer{200, "text/javascript", "built " + query};
    });
    const int port = server.bind();
    const int stopFd = ::eventfd(0, EFD_CLOEXEC);
    std::thread loop([&] { server.run(stopFd); });

    {
        Client stalled(port, "/statistics?page=1");
        Client again(port, "/statistics?page=1");  // the same page, asked while it is being built
        // Once the stalled build has begun, other pages and files are answered meanwhile.
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard lock(m);
                if (running["page=1"] > 0) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        Client other(port, "/statistics?page=2");
        const std::string answer = other.read();
        EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
        EXPECT_NE(answer.find("built page=2"), std::string::npos) << answer;
        Client file(port, "/index.html");
        EXPECT_NE(file.read().find("<html></html>"), std::string::npos);

        {
            std::lock_guard lock(m);
            release = true;
        }
        cv.notify_all();
        EXPECT_NE(stalled.read().find("built page=1"), std::string::npos);
        EXPECT_NE(again.read().find("built page=1"), std::string::npos);
    }
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(stopFd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    loop.join();
    ::close(stopFd);
    EXPECT_EQ(most["page=1"], 1) << "the same page was built twice at once";
    EXPECT_EQ(calls["page=1"], 2);
}

// Stopping the server tells its owner first, so that a build waiting on a
// stalled backend can end at once instead of at its deadline.
TEST(ReportServerBuilds, StoppingEndsAWaitingBuild) {
    test::TempDir dir;
    std::ofstream(dir.path / "index.html") << "<html></html>";
    std::mutex m;
    std::condition_variable cv;
    bool stopping = false, started = false, endedByStop = false;
    cli::ReportServerOptions o;
    o.root = dir.path;
    o.stopping = [&] {
        std::lock_guard lock(m);
        stopping = true;
        cv.notify_all();
    };
    cli::ReportServer server(o, [&](const std::string& query) {
        std::unique_lock lock(m);
        started = true;
        cv.notify_all();
        endedByStop = cv.wait_for(lock, std::chrono::seconds(60), [&] { return stopping; });
        return cli::HttpAnswer{200, "text/javascript", "built " + query};
    });
    const int port = server.bind();
    const int stopFd = ::eventfd(0, EFD_CLOEXEC);
    std::thread loop([&] { server.run(stopFd); });
    {
        Client waiting(port, "/statistics?page=1");
        {
            std::unique_lock lock(m);
            cv.wait_for(lock, std::chrono::seconds(20), [&] { return started; });
        }
        const std::uint64_t one = 1;
        EXPECT_EQ(::write(stopFd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
        loop.join();
    }
    ::close(stopFd);
    EXPECT_TRUE(started);
    EXPECT_TRUE(endedByStop) << "the build was not told that the server stops";
}

}  // namespace
