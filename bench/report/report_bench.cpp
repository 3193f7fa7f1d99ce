// Benchmark of the report page builder on a generated canonical W3C log.
//
//   vantorial-report-bench warm LOG [RUNS]
//   vantorial-report-bench cold LOG D1 D2
//
// warm: the analysis run's two date-range queries (the first parses the log),
// then, cache warm, pages 1 (summary and time table), 2 (URLs), 8 (user agents)
// and 9 (operating systems), each RUNS times (default 15), with a date range
// five days inside the log's ends and one filter; the table text and the whole
// script are included. cold: page 1 as the first call of a fresh process, the
// log parsed into the engine's cache on the way. One line of key=value pairs
// per measurement.
#include "../day_shift.hpp"
#include "report/catalogue.hpp"
#include "report/statistics.hpp"
#include "query/log_query.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <vector>

using namespace vantorial;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

std::string day(const std::string& query) {
    auto rs = query::LogQuery::Execute(query, query::InputFormat::W3C);
    std::string d = rs->atEnd() ? std::string() : rs->getRecord().toString();
    rs->close();
    return d;
}

long peakRssMb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024;
}

const std::string kFilter = "&country=United%20States";

std::string pageParams(const char* page, const std::string& d1, const std::string& d2, const std::string& d3,
                       const std::string& d4) {
    return std::string("page=") + page + "&d1=" + d1 + "&d2=" + d2 + "&d3=" + d3 + "&d4=" + d4 + "&time=0" +
           kFilter;
}

int warm(const std::string& log, int runs, report::ReportHost& host) {
    auto t0 = Clock::now();
    const std::string first = day(report::FirstDayQuery(log));
    auto t1 = Clock::now();
    const std::string last = day(report::LastDayQuery(log));
    std::printf("first=%s last=%s first_day_query_ms=%.1f last_day_query_ms=%.1f\n", first.c_str(), last.c_str(),
                ms(t0, t1), ms(t1, Clock::now()));
    if (first.empty()) throw Error(log + ": no records");
    const std::string d1 = bench::ShiftDay(first, 5), d2 = bench::ShiftDay(last, -5);
    std::printf("range=%s..%s filter=%s runs=%d\n", d1.c_str(), d2.c_str(), kFilter.c_str() + 1, runs);
    for (const char* page : {"1", "2", "8", "9"}) {
        const std::string params = pageParams(page, d1, d2, first, last);
        std::vector<double> times;
        std::size_t bytes = 0;
        for (int i = 0; i < runs; ++i) {
            auto a = Clock::now();
            const std::string s = report::GetStatistics("bench/endpoint", log, params, report::StatType::Other, host);
            times.push_back(ms(a, Clock::now()));
            bytes = s.size();
        }
        std::sort(times.begin(), times.end());
        std::printf("page=%s median_ms=%.1f min_ms=%.1f max_ms=%.1f script_bytes=%zu\n", page,
                    times[times.size() / 2], times.front(), times.back(), bytes);
    }
    return 0;
}

int cold(const std::string& log, const std::string& d1, const std::string& d2, report::ReportHost& host) {
    auto a = Clock::now();
    const std::string s =
        report::GetStatistics("bench/endpoint", log, pageParams("1", d1, d2, d1, d2), report::StatType::Other, host);
    std::printf("cold page=1 ms=%.1f script_bytes=%zu\n", ms(a, Clock::now()), s.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (argc < 3 || (mode != "warm" && mode != "cold") || (mode == "cold" && argc < 5)) {
        std::fprintf(stderr, "usage: vantorial-report-bench warm LOG [RUNS] | cold LOG D1 D2\n");
        return 2;
    }
    std::atomic<bool> cancel{false};
    report::FlagHost host(cancel);
    try {
        const int rc = mode == "warm" ? warm(argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 15, host)
                                      : cold(argv[2], argv[3], argv[4], host);
        std::printf("peak_rss_mb=%ld\n", peakRssMb());
        return rc;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vantorial-report-bench: %s\n", e.what());
        return 1;
    }
}
