// Two clickhouse-server processes (Debian's) on 127.0.0.1 for a test: each
// with its own configuration, data folder and free ports, together one
// remote_servers cluster "pair" of two shards. Started by the test, stopped by
// their PIDs when it ends.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace clusterpeer {

//! Writes (or, with `append`, adds) `text` to `p`; throws naming the file when
//! a write or the close fails, so a test never runs on a half-written input.
inline void WriteText(const std::filesystem::path& p, const std::string& text, bool append = false) {
    std::ofstream f(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    f << text;
    f.close();
    if (!f) throw std::runtime_error("cannot write " + p.string());
}

namespace fs = std::filesystem;

inline int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(s);
        return 0;
    }
    ::close(s);
    return ntohs(a.sin_port);
}

inline bool httpPing(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(std::uint16_t(port));
    bool ok = false;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string req = "GET /ping HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (::write(s, req.data(), req.size()) == ssize_t(req.size())) {
            char buf[512];
            std::string got;
            for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
            ok = got.find("Ok.") != std::string::npos;
        }
    }
    ::close(s);
    return ok;
}

class Pair {
public:
    static constexpr const char* kServer = "/usr/sbin/clickhouse-server";
    static constexpr const char* kCluster = "pair";

    //! Starts both servers below `base` (a fresh folder of the test's own).
    //! A non-empty `password` is required of the default user (and given to the shards' links).
    explicit Pair(const fs::path& base, std::string password = "") : base_(base), password_(std::move(password)) {
        for (int attempt = 0; attempt < 3 && !started_; ++attempt) started_ = tryStart();
    }
    ~Pair() { stop(); }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;

    bool started() const { return started_; }
    std::string url(int i) const { return "http://127.0.0.1:" + std::to_string(http_[i]); }
    //! The process of server `i` (to stop and continue it).
    pid_t pid(int i) const { return pids_[i]; }

    void stop() {
        for (pid_t p : pids_)
            if (p > 0) ::kill(p, SIGTERM);
        for (pid_t& p : pids_) {
            if (p <= 0) continue;
            // The data is the test's own: a server that lingers over pooled
            // connections is killed after a few seconds.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            int st = 0;
            while (::waitpid(p, &st, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > until) {
                    ::kill(p, SIGKILL);
                    ::waitpid(p, &st, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            p = 0;
        }
    }

private:
    bool tryStart() {
        stop();
        for (int i = 0; i < 2; ++i) {
            http_[i] = freePort();
            tcp_[i] = freePort();
        }
        for (int i = 0; i < 2; ++i) {
            const fs::path d = base_ / ("s" + std::to_string(i + 1));
            fs::remove_all(d);
            for (const char* sub : {"etc", "data", "tmp", "log", "user_files"}) fs::create_directories(d / sub);
            WriteText(d / "etc/config.xml", config(i, d));
            std::string users = kUsers;
            users.replace(users.find("<password></password>"), 21, "<password>" + password_ + "</password>");
            WriteText(d / "etc/users.xml", users);
            const pid_t pid = ::fork();
            if (pid == 0) {
                const std::string arg = "--config-file=" + (d / "etc/config.xml").string();
                const std::string out = (d / "log/stdout.log").string();
                if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(out.c_str(), "a", stderr)) _exit(120);
                ::execl(kServer, kServer, arg.c_str(), static_cast<char*>(nullptr));
                _exit(121);
            }
            pids_[i] = pid;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int i = 0; i < 2; ++i) {
            while (!httpPing(http_[i])) {
                int st = 0;
                if (::waitpid(pids_[i], &st, WNOHANG) != 0) {
                    pids_[i] = 0;  // ended (a port taken meanwhile): try other ports
                    return false;
                }
                if (std::chrono::steady_clock::now() > until) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        return true;
    }

    std::string config(int i, const fs::path& d) const {
        std::string shards;
        for (int k = 0; k < 2; ++k)
            shards += "<shard><replica><host>127.0.0.1</host><port>" + std::to_string(tcp_[k]) + "</port>" +
                      (password_.empty() ? "" : "<user>default</user><password>" + password_ + "</password>") +
                      "</replica></shard>";
        return "<?xml version=\"1.0\"?><yandex><logger><level>warning</level><log>" + (d / "log/server.log").string() +
               "</log><errorlog>" + (d / "log/server.err.log").string() +
               "</errorlog><size>10M</size><count>1</count></logger>"
               "<listen_host>127.0.0.1</listen_host><http_port>" +
               std::to_string(http_[i]) + "</http_port><tcp_port>" + std::to_string(tcp_[i]) + "</tcp_port><path>" +
               (d / "data").string() + "/</path><tmp_path>" + (d / "tmp").string() + "/</tmp_path><user_files_path>" +
               (d / "user_files").string() +
               "/</user_files_path><users_config>users.xml</users_config><default_profile>default</default_profile>"
               "<default_database>default</default_database><timezone>UTC</timezone>"
               "<mark_cache_size>67108864</mark_cache_size><uncompressed_cache_size>67108864</uncompressed_cache_size>"
               "<max_concurrent_queries>50</max_concurrent_queries><remote_servers><" +
               std::string(kCluster) + ">" + shards + "</" + kCluster + "></remote_servers></yandex>";
    }

    static constexpr const char* kUsers =
        "<?xml version=\"1.0\"?><yandex><profiles><default><max_memory_usage>2000000000</max_memory_usage>"
        "<load_balancing>random</load_balancing></default></profiles><users><default><password></password>"
        "<networks><ip>127.0.0.1</ip><ip>::1</ip></networks><profile>default</profile><quota>default</quota>"
        "</default></users><quotas><default><interval><duration>3600</duration><queries>0</queries><errors>0</errors>"
        "<result_rows>0</result_rows><read_rows>0</read_rows><execution_time>0</execution_time></interval></default>"
        "</quotas></yandex>";

    fs::path base_;
    std::string password_;
    int http_[2] = {0, 0}, tcp_[2] = {0, 0};
    pid_t pids_[2] = {0, 0};
    bool started_ = false;
};

}  // namespace clusterpeer
