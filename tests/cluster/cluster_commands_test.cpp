// vantorial-cli cluster init|load and serve --cluster, run as a user runs them,
// against the pair of servers the test starts.
#include "../cli/cli_runner.hpp"
#include "cluster_test_support.hpp"

#include "report/statistics.hpp"

#include <cerrno>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <map>
#include <thread>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

using namespace clustertest;

// vantorial-cli serve in the background: its first lines of standard output
// (the report's address) are read, and it is stopped by its PID.
class ServeProcess {
public:
    ServeProcess(const fs::path& data, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {}) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            ::setenv("XDG_DATA_HOME", data.c_str(), 1);
            for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(VANTORIAL_CLI)};
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(VANTORIAL_CLI, argv.data());
            _exit(121);
        }
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~ServeProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
        ::close(out_);
    }
    //! The output up to the line holding "/index.html?"; empty when the program ended first.
    std::string banner() {
        std::string got;
        char c;
        while (::read(out_, &c, 1) == 1) {
            got += c;
            if (c == '\n' && got.find("/index.html?") != std::string::npos) return got;
        }
        return {};
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

std::string httpGet(int port, const std::string& target) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(std::uint16_t(port));
    std::string got;
    // A bound on the wait, so that a server that never answers fails the test instead of hanging it.
    timeval tv{60, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int connected = -1;
    while ((connected = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a)) != 0 && errno == EINTR) {}
    if (connected == 0) {
        const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nSec-Fetch-Site: same-origin\r\nConnection: close\r\n\r\n";
        if (::write(s, req.data(), req.size()) == ssize_t(req.size())) {
            char buf[65536];
            // A signal (the stopped server's SIGCHLD among them) must not end the read early:
            // the server would take the closed connection for a client that left.
            for (;;) {
                const ssize_t n = ::read(s, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got.append(buf, std::size_t(n));
            }
        }
    }
    ::close(s);
    return got;
}

class ClusterCommands : public ::testing::Test {
protected:
    virtual std::string password() const { return ""; }
    void SetUp() override {
        pair_ = std::make_unique<clusterpeer::Pair>(dir_.path("servers"), password());
        if (!pair_->started()) GTEST_FAIL() << "the two clickhouse-server processes did not start";
        data_ = dir_.path("data");
        fs::create_directories(dir_.path("logs"));
        fs::copy_file(std::string(VANTORIAL_FIXTURES) + "/e2e/site.log", dir_.path("logs") / "site.log");
    }
    clirun::Run cli(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
        return clirun::cli(data_, env, args);
    }

    TempDir dir_;
    fs::path data_;
    std::unique_ptr<clusterpeer::Pair> pair_;
};

TEST_F(ClusterCommands, InitLoadAndServeTheSameReport) {
    const std::vector<std::string> init = {"cluster", "init",        "--url",     pair_->url(0),
                                           "--url",   pair_->url(1), "--cluster", clusterpeer::Pair::kCluster,
                                           "--table", "weblog"};
    clirun::Run r = cli(init);
    ASSERT_EQ(r.status, 0) << r.err;
    r = cli(init);  // a second init changes nothing
    ASSERT_EQ(r.status, 0) << r.err;

    ASSERT_EQ(cli({"provider", "add", "folder", dir_.path("logs").string(), "--name", "site"}).status, 0);
    r = cli({"analyze", "Log Files", "site", "--countries", "no"});
    ASSERT_EQ(r.status, 0) << r.err;

    const std::vector<std::string> load = {"cluster", "load",        "Log Files", "site",
                                           "--url",   pair_->url(1), "--table",   "weblog"};
    r = cli(load);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("records\t145 (whole log)"), std::string::npos) << r.out;
    r = cli(load);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("up to date"), std::string::npos) << r.out;

    ServeProcess serve(data_, {"serve", "--cluster", pair_->url(0), "--table", "weblog", "--endpoint", "Log Files/site",
                               "--port", "0"});
    const std::string banner = serve.banner();
    ASSERT_NE(banner.find("(2024-03-01 to 2024-03-05)"), std::string::npos) << banner;
    const std::size_t colon = banner.find("http://127.0.0.1:") + 17;
    const int port = std::stoi(banner.substr(colon));
    const std::string log = (data_ / "Vantorial/Log Files/site/combined.log").string();
    for (const std::string q : {"page=1&d1=2024-03-01&d2=2024-03-05&time=0", "page=2&d1=2024-03-02&d2=2024-03-04",
                                "page=10&d1=2024-03-01&d2=2024-03-05&method=GET"}) {
        const std::string answer = httpGet(port, "/statistics?" + q);
        std::atomic<bool> cancel{false};
        report::FlagHost host(cancel);
        const std::string local = report::GetStatistics("Log Files/site", log, q, report::StatType::Other, host);
        ASSERT_NE(answer.find("\r\n\r\n"), std::string::npos) << answer;
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer.substr(0, 300);
        EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), local) << q;
    }
}

// A server stopped with SIGSTOP: the page that waits on it ends at the query
// deadline with a 500 naming the server and the phase, the template's files are
// served meanwhile, and the next page is answered once the server is back.
TEST_F(ClusterCommands, AStalledServerEndsThePageAtItsDeadline) {
    ASSERT_EQ(cli({"cluster", "init", "--url", pair_->url(0), "--url", pair_->url(1), "--cluster",
                   clusterpeer::Pair::kCluster})
                  .status,
              0);
    ASSERT_EQ(cli({"provider", "add", "folder", dir_.path("logs").string(), "--name", "site"}).status, 0);
    ASSERT_EQ(cli({"analyze", "Log Files", "site", "--countries", "no"}).status, 0);
    clirun::Run r = cli({"cluster", "load", "Log Files", "site", "--url", pair_->url(0)});
    ASSERT_EQ(r.status, 0) << r.err;

    ServeProcess serve(data_, {"serve", "--cluster", pair_->url(0), "--endpoint", "Log Files/site", "--port", "0"},
                       {{"VANTORIAL_CLICKHOUSE_TIMEOUT", "3"}});
    const std::string banner = serve.banner();
    ASSERT_NE(banner.find("http://127.0.0.1:"), std::string::npos) << banner;
    const int port = std::stoi(banner.substr(banner.find("http://127.0.0.1:") + 17));

    ASSERT_EQ(::kill(pair_->pid(0), SIGSTOP), 0);
    std::string stalled;
    std::thread page([&] { stalled = httpGet(port, "/statistics?page=1&d1=2024-03-01&d2=2024-03-05&time=0"); });
    const std::string file = httpGet(port, "/index.html");
    page.join();
    ::kill(pair_->pid(0), SIGCONT);

    EXPECT_EQ(file.substr(0, 12), "HTTP/1.1 200") << file.substr(0, 300);
    EXPECT_EQ(stalled.substr(0, 12), "HTTP/1.1 500") << stalled.substr(0, 300);
    EXPECT_NE(stalled.find("no answer within 3 s from " + pair_->url(0) + "/?wait_end_of_query=1: first byte"),
              std::string::npos)
        << stalled;
    const std::string after = httpGet(port, "/statistics?page=2&d1=2024-03-01&d2=2024-03-05&time=0");
    EXPECT_EQ(after.substr(0, 12), "HTTP/1.1 200") << after.substr(0, 300);
}

TEST_F(ClusterCommands, RefusalsNameWhatIsWrong) {
    clirun::Run r = cli({"cluster", "init", "--url", pair_->url(0), "--cluster", "pair", "--table", "a;DROP TABLE b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("table name \"a;DROP TABLE b\""), std::string::npos) << r.err;

    r = cli({"cluster", "init", "--url", "ftp://127.0.0.1/", "--cluster", "pair"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("must start with http://"), std::string::npos) << r.err;

    // A cluster that does not exist: ClickHouse's own words come back.
    r = cli({"cluster", "init", "--url", pair_->url(0), "--cluster", "nosuch", "--table", "t"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("nosuch"), std::string::npos) << r.err;

    r = cli({"cluster", "load", "Log Files", "nothere", "--url", pair_->url(0)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no endpoint \"nothere\""), std::string::npos) << r.err;

    // Serving an endpoint that was never loaded says so.
    ASSERT_EQ(cli({"cluster", "init", "--url", pair_->url(0), "--url", pair_->url(1), "--cluster", "pair"}).status, 0);
    r = cli({"serve", "--cluster", pair_->url(0), "--endpoint", "Log Files/site", "--port", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no records of \"Log Files/site\" in access"), std::string::npos) << r.err;
}

class ClusterWithPassword : public ClusterCommands {
protected:
    std::string password() const override { return "s3cr3t-Pa55"; }
};

TEST_F(ClusterWithPassword, ThePasswordComesFromTheEnvironmentAndIsNeverShown) {
    const std::vector<std::string> init = {"cluster", "init",        "--url",     pair_->url(0),
                                           "--url",   pair_->url(1), "--cluster", clusterpeer::Pair::kCluster};
    clirun::Run r = cli(init, {{"VANTORIAL_CLICKHOUSE_PASSWORD", ""}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ClickHouse at " + pair_->url(0)), std::string::npos) << r.err;
    r = cli(init, {{"VANTORIAL_CLICKHOUSE_PASSWORD", "wrong-one"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("wrong-one"), std::string::npos) << r.err;
    const std::map<std::string, std::string> env = {{"VANTORIAL_CLICKHOUSE_PASSWORD", password()}};
    r = cli(init, env);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(cli({"provider", "add", "folder", dir_.path("logs").string(), "--name", "site"}).status, 0);
    ASSERT_EQ(cli({"analyze", "Log Files", "site", "--countries", "no"}).status, 0);
    // The shards reach each other with the password of their configuration; the
    // Distributed insert and the queries work through either server.
    r = cli({"cluster", "load", "Log Files", "site", "--url", pair_->url(1)}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("records\t145"), std::string::npos) << r.out;
    r = cli({"cluster", "sql", "SELECT COUNT(*) FROM 'x'", "--url", pair_->url(0), "--endpoint", "Log Files/site"},
            env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find(password()), std::string::npos);
    EXPECT_EQ(r.err.find(password()), std::string::npos);
}

}  // namespace
