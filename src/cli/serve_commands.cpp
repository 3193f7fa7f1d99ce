// vantorial-cli serve: the report of one combined log in any browser. The
// template folder tpl/ is served at "/", and GET /statistics?QUERY answers with
// the script that the page builder makes for that URL query part, which the
// template fetches and runs on every load, as the desktop window does after a
// load. The process keeps the log's parsed columns between requests.
//
// Only 127.0.0.1 is bound; the server (report_server.hpp) answers only
// requests addressed to 127.0.0.1 or localhost, so that a web page elsewhere
// cannot reach the report through a host name that resolves to this machine,
// and gives the report's data only to the report's own page.
#include "cli/command_registry.hpp"
#include "cli/report_server.hpp"
#include "analysis/template_folder.hpp"
#include "cluster/cluster_runner.hpp"
#include "logs/escape.hpp"
#include "query/column_cache.hpp"
#include "query/log_query.hpp"
#include "report/answer_cache.hpp"
#include "report/statistics.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <vector>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace vantorial::cli {
namespace {

namespace fs = std::filesystem;

// The page builder's host for one request: nothing to pump or cancel; leaving
// the report (page "0") becomes a navigation appended to the script.
class ServeHost : public report::ReportHost {
public:
    explicit ServeHost(query::QueryRunner& runner) : runner_(runner) {}
    bool cancelled() const override { return false; }
    void clearCancel() override {}
    void loadAboutBlank() override { leave = true; }
    query::QueryRunner& queryRunner() override { return runner_; }
    bool leave = false;

private:
    query::QueryRunner& runner_;
};

// The folder given with --tpl, else tpl/ beside the program or in the build
// tree above it (analysis::FindTemplateFolder).
fs::path findTemplate(const std::string& given) {
    const char* const hint = "; build the vantorial_tpl target or give --tpl DIR";
    if (given.empty()) {
        try {
            return analysis::FindTemplateFolder();
        } catch (const Error& e) {
            throw Error(e.what() + std::string(hint));
        }
    }
    if (!fs::is_regular_file(fs::path(given) / "index.html"))
        throw Error("The report template was not found (looked for " + (fs::path(given) / "index.html").string() + ")" +
                    hint);
    return fs::canonical(given);
}

std::string quoted(const std::string& path) {
    std::string out = "'";
    for (char c : path) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// The log's first or last day, as the analysis run reads it; empty when the log
// has no dated record.
std::string boundaryDay(query::QueryRunner& runner, const std::string& log, bool last) {
    auto rs =
        runner.run("SELECT TOP 1 date FROM " + quoted(log) + (last ? " ORDER BY date DESC" : " ORDER BY date ASC"));
    std::string day;
    if (!rs->atEnd()) day = rs->getRecord().toString();
    rs->close();
    return day;
}

struct ServeOptions {
    std::string log;
    std::string endpoint;
    int statType = 0;
    int port = 8765;
    std::string tpl;
    std::string cluster;  // a ClickHouse server's HTTP address: the report reads from there
    std::string table = "access";
    int keptAnswers = 8;
};

void serve(const ServeOptions& o) {
    // The first pages are answered from the parsed log (a large one's typed
    // fields first) while the rest is read and its columns file written.
    query::SetColumnFileWrites(query::ColumnFileWrites::Background);
    query::SetFirstPass(true);
    std::unique_ptr<query::QueryRunner> runner;
    std::string log;
    int statType = o.statType;
    if (!o.cluster.empty()) {
        // The records live in the cluster; the path in the query texts only names the endpoint.
        auto cluster = std::make_unique<cluster::ClusterRunner>(o.cluster, o.table, o.endpoint);
        statType = cluster->refresh().statType;
        runner = std::move(cluster);
        log = o.log.empty() ? o.endpoint : o.log;
    } else {
        if (o.log.empty()) throw Error("serve needs --log (or --cluster)");
        if (!fs::is_regular_file(o.log)) throw IoError(o.log + ": no such log file");
        log = fs::absolute(o.log).lexically_normal().string();
        runner = std::make_unique<query::LocalQueryRunner>();
    }
    const fs::path tpl = findTemplate(o.tpl);
    const std::string shown = o.cluster.empty() ? o.log : o.endpoint + " in the cluster";

    // Puts the log into the column cache once (mapped from its columns file when that is
    // current); every page then starts warm.
    const std::string first = boundaryDay(*runner, log, false);
    const std::string last = boundaryDay(*runner, log, true);
    if (first.empty()) throw Error(shown + ": no dated records to report on");

    ReportServerOptions options;
    options.root = tpl;
    options.port = o.port;
    // A build waiting on a stalled cluster server ends when the server stops.
    std::atomic<bool> stopping{false};
    options.stopping = [&stopping] { stopping = true; };
    const auto cancelCheck = [&stopping] { return stopping.load(); };
    if (auto* cluster = dynamic_cast<cluster::ClusterRunner*>(runner.get())) cluster->setCancelCheck(cancelCheck);
    // The server runs up to options.builders builds at once, each on a thread
    // of its own, so that a page waiting on a stalled cluster server holds up
    // no other page; static files and every other connection are served
    // meanwhile. A build takes a runner of its own (a cluster runner keeps a
    // connection and the load state) and gives it back when done.
    std::mutex shared;  // guards `idle` and `cache`
    std::vector<std::unique_ptr<query::QueryRunner>> idle;
    idle.push_back(std::move(runner));
    auto takeRunner = [&]() -> std::unique_ptr<query::QueryRunner> {
        {
            std::lock_guard lock(shared);
            if (!idle.empty()) {
                auto r = std::move(idle.back());
                idle.pop_back();
                return r;
            }
        }
        if (o.cluster.empty()) return std::make_unique<query::LocalQueryRunner>();
        auto cluster = std::make_unique<cluster::ClusterRunner>(o.cluster, o.table, o.endpoint);
        cluster->setCancelCheck(cancelCheck);
        return cluster;
    };
    // A local log's answers are kept while it is unchanged; the cluster's records change without notice.
    std::optional<report::AnswerCache> cache;
    if (o.cluster.empty() && o.keptAnswers > 0) cache.emplace(log, static_cast<std::size_t>(o.keptAnswers));
    ReportServer server(options, [&](const std::string& query) {
        try {
            std::optional<logs::FileState> before;
            if (cache) {
                std::lock_guard lock(shared);
                if (const std::string* kept = cache->find(query))
                    return HttpAnswer{200, "text/javascript; charset=utf-8", *kept};
                before = cache->logState();
            }
            std::unique_ptr<query::QueryRunner> mine = takeRunner();
            ServeHost host(*mine);
            std::string script;
            try {
                script = report::GetStatistics(o.endpoint, log, query, static_cast<report::StatType>(statType), host);
            } catch (...) {
                std::lock_guard lock(shared);
                idle.push_back(std::move(mine));
                throw;
            }
            std::lock_guard lock(shared);
            idle.push_back(std::move(mine));
            if (host.leave) script += "window.location.href = \"about:blank\";";
            else if (cache)
                cache->keep(query, script, before);
            return HttpAnswer{200, "text/javascript; charset=utf-8", std::move(script)};
        } catch (const std::exception& e) {
            std::cerr << "vantorial-cli: serve: " << shown << ": " << e.what() << '\n';
            return HttpAnswer{500, "text/plain; charset=utf-8", e.what()};
        }
    });
    const int port = server.bind();

    // SIGINT and SIGTERM end the loop through a signalfd; they are blocked
    // before the builder threads start, so that they inherit the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const int stopFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (stopFd < 0) throw Error(std::string("serve: cannot watch for stop signals: ") + std::strerror(errno));

    std::cout << "Report of " << logs::EscapeName(o.endpoint) << " (" << first << " to " << last << ") at\n"
              << "http://127.0.0.1:" << port << "/index.html?page=1&d1=" << first << "&d2=" << last << "&d3=" << first
              << "&d4=" << last << "&time=0" << std::endl;

    try {
        server.run(stopFd);
    } catch (...) {
        ::close(stopFd);
        throw;
    }
    ::close(stopFd);
}

void setupServe(CLI::App& app) {
    auto opts = std::make_shared<ServeOptions>();
    auto* cmd = app.add_subcommand("serve", "Serve the report of a combined log to a browser on 127.0.0.1");
    cmd->add_option("--log", opts->log, "the endpoint's combined log (canonical W3C)");
    cmd->add_option("--cluster", opts->cluster, "read the records from this ClickHouse server (HTTP address)");
    cmd->add_option("--table", opts->table, "the cluster's Distributed table (default: access)");
    cmd->add_option("--endpoint", opts->endpoint, "the report title, provider/endpoint (with --cluster: as loaded)")
        ->required();
    cmd->add_option("--stat-type", opts->statType, "log kind: 0 other, 1 S3 server access, 2 CloudFront")
        ->check(CLI::Range(0, 2));
    cmd->add_option("--port", opts->port, "port on 127.0.0.1 (0: any free port)")->check(CLI::Range(0, 65535));
    cmd->add_option("--kept-answers", opts->keptAnswers,
                    "pages whose answers are kept while the log is unchanged (default 8, 0: none)")
        ->check(CLI::Range(0, 64));
    cmd->add_option("--tpl", opts->tpl, "the report template folder (default: tpl/ beside the program)");
    cmd->callback([opts] {
        try {
            serve(*opts);
        } catch (const std::exception& e) {
            std::cerr << "vantorial-cli: " << e.what() << '\n';
            throw ExitFailure{};
        }
    });
}

const RegisterCommands registered{setupServe};

}  // namespace
}  // namespace vantorial::cli
