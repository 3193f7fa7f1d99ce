// Benchmark of the cluster backend on a generated canonical W3C log.
//
//   vantorial-cluster-bench LOG WORKDIR [RUNS]
//
// Starts two clickhouse-server processes (a two-shard cluster, as the tests
// do) below WORKDIR, then, each step in a child process of its own so that its
// peak RSS is its own:
//   load     the log through LoadEndpoint (TabSeparated, gzip, 32 MiB batches): rows/s;
//   cluster  pages 1, 2, 8 and 9 read from the cluster: the first call, then RUNS calls each;
//   local    the same pages on the local engine: the first call parses the log
//            (cold), then RUNS calls each (warm).
// The date range lies five days inside the log's ends, with one filter, as in
// bench/report. The servers are stopped by their PIDs at the end.
#include "../day_shift.hpp"
#include "../../tests/cluster/clickhouse_peer.hpp"
#include "cluster/cluster_runner.hpp"
#include "cluster/load.hpp"
#include "logs/operation_context.hpp"
#include "report/catalogue.hpp"
#include "report/statistics.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>

using namespace vantorial;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

class QuietContext : public FlagContext {
public:
    void status(std::string_view) override {}
    bool confirm(std::string_view) override { return false; }
    void message(std::string_view) override {}
    void logError(std::string_view t) override { std::fprintf(stderr, "%.*s\n", int(t.size()), t.data()); }
};

class Host : public report::ReportHost {
public:
    explicit Host(query::QueryRunner& r) : r_(r) {}
    bool cancelled() const override { return false; }
    void clearCancel() override {}
    query::QueryRunner& queryRunner() override { return r_; }

private:
    query::QueryRunner& r_;
};

std::string day(query::QueryRunner& r, const std::string& q) {
    auto rs = r.run(q);
    return rs->atEnd() ? std::string() : rs->getRecord().toString();
}

// Runs `step` in a child process; prints its peak RSS. False when it failed.
template <class F>
bool inChild(const char* name, F step) {
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        try {
            step();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", name, e.what());
            std::fflush(stdout);
            _exit(1);
        }
        std::fflush(stdout);
        _exit(0);
    }
    int st = 0;
    rusage ru{};
    ::wait4(pid, &st, 0, &ru);
    std::printf("step=%s peak_rss_mb=%ld status=%d\n", name, ru.ru_maxrss / 1024, WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

void pages(const char* side, query::QueryRunner& runner, const std::string& log, int runs) {
    Host host(runner);
    const std::string first = day(runner, report::FirstDayQuery(log)), last = day(runner, report::LastDayQuery(log));
    if (first.empty()) throw Error("no records");
    const std::string base = "&d1=" + bench::ShiftDay(first, 5) + "&d2=" + bench::ShiftDay(last, -5) + "&d3=" + first +
                             "&d4=" + last + "&time=0&country=United%20States";
    auto t0 = Clock::now();
    const std::string s = report::GetStatistics("Bench/site", log, "page=1" + base, report::StatType::Other, host);
    std::printf("side=%s page=1 first_call_ms=%.1f script_bytes=%zu\n", side, ms(t0, Clock::now()), s.size());
    for (const char* page : {"1", "2", "8", "9"}) {
        std::vector<double> t;
        std::size_t bytes = 0;
        for (int i = 0; i < runs; ++i) {
            auto a = Clock::now();
            bytes = report::GetStatistics("Bench/site", log, std::string("page=") + page + base,
                                          report::StatType::Other, host)
                        .size();
            t.push_back(ms(a, Clock::now()));
        }
        std::sort(t.begin(), t.end());
        std::printf("side=%s page=%s median_ms=%.1f min_ms=%.1f max_ms=%.1f script_bytes=%zu\n", side, page,
                    t[t.size() / 2], t.front(), t.back(), bytes);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s LOG WORKDIR [RUNS]\n", argv[0]);
        return 2;
    }
    const std::string log = argv[1];
    const std::filesystem::path work = argv[2];
    const int runs = argc > 3 ? std::atoi(argv[3]) : 9;
    clusterpeer::Pair pair(work / "servers");
    if (!pair.started()) {
        std::fprintf(stderr, "the clickhouse servers did not start (see %s)\n", (work / "servers").c_str());
        return 1;
    }
    const auto names = cluster::NamesOf("bench");
    for (int i = 0; i < 2; ++i) {
        cluster::ClickHouse ch(pair.url(i));
        for (const auto& s : cluster::CreateStatements(names, clusterpeer::Pair::kCluster)) ch.execute(s);
    }
    bool ok = inChild("load", [&] {
        cluster::ClickHouse ch(pair.url(0));
        cluster::LoadRequest r;
        r.names = names;
        r.endpoint = "Bench/site";
        r.logPath = log;
        QuietContext context;
        auto t0 = Clock::now();
        const cluster::LoadResult res = cluster::LoadEndpoint(ch, r, context);
        const double s = ms(t0, Clock::now()) / 1000;
        std::printf("load rows=%llu seconds=%.1f rows_per_s=%.0f mb_per_s=%.1f\n",
                    static_cast<unsigned long long>(res.rows), s, double(res.rows) / s,
                    double(res.bytesRead) / 1e6 / s);
    });
    ok = ok && inChild("cluster", [&] {
             cluster::ClusterRunner runner(pair.url(0), "bench", "Bench/site");
             pages("cluster", runner, log, runs);
         });
    ok = ok && inChild("local", [&] {
             query::LocalQueryRunner runner;
             pages("local", runner, log, runs);
         });
    pair.stop();
    return ok ? 0 : 1;
}
