// Benchmark of the log query engine on a generated canonical W3C log.
//   vantorial-query-bench cold FILE          first query over the file (parse included)
//   vantorial-query-bench reopen FILE [all]  first page over the file's columns file (written
//                                           first when missing); with "all", every report page's
//                                           query once more afterwards and the peak RSS of it all
//   vantorial-query-bench warm FILE D1 D2 AGENT [RUNS [QUERY]]
//                                           median latency of the report's queries with a
//                                           date range and one user-agent filter
//   vantorial-query-bench urls FILE D1 D2 all|dates [RUNS]
//                                           the Urls page as the report asks it (all dates, or
//                                           D1..D2), first on the freshly mapped columns file
//                                           (written first when missing), then warm: its first
//                                           run includes the per-value results built on first use
// Prints one line of key=value pairs per measurement.
#include "catalogue.hpp"
#include "query/column_cache.hpp"
#include "query/column_store.hpp"
#include "query/log_query.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

using namespace vantorial::query;
namespace cat = vantorial::query::catalogue;

namespace {

// Seconds from a to b as a double; negative when b comes before a.
double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Runs the query on the W3C engine, walks every record and sums the records' sizes; urls mode
// prints this sum as cells. Exceptions from the engine reach main's catch.
std::size_t drain(const std::string& q) {
    auto rs = LogQuery::Execute(q, InputFormat::W3C);
    std::size_t n = 0;
    for (; !rs->atEnd(); rs->moveNext()) n += rs->getRecord().size();
    rs->close();
    return n;
}

// User plus system CPU time of this process. The microsecond parts are summed before dividing, so
// 1 s 600000 µs user and 0 s 500000 µs system give 1 + 1.1 = 2.1 s.
double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// ru_maxrss is the process's high-water mark, so each later read includes every earlier peak. On
// Linux it is in kilobytes, hence the divisions by 1024 for MB.
long peakRssKb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    // At least a mode and FILE are needed; the per-mode argument checks come further down.
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s cold FILE | warm FILE D1 D2 AGENT [RUNS]\n", argv[0]);
        return 2;
    }
    std::string mode = argv[1], file = argv[2];
    struct stat st {};
    // The file must exist before any timing starts. st_size is reused later for the byte and
    // MB-per-second figures.
    if (stat(file.c_str(), &st) != 0) {
        std::perror(file.c_str());
        return 1;
    }
    // Any std::exception thrown by the engine or the catalogue ends the run with status 1.
    try {
        if (mode == "reopen") {
            const auto t0 = std::chrono::steady_clock::now();
            SetColumnFiles(ColumnFiles::Always);
            // As the window and the server do: a first open's columns file is
            // written after the first page is answered (VANTORIAL_BENCH_WRITE_FIRST=1: before).
            const char* first = std::getenv("VANTORIAL_BENCH_WRITE_FIRST");
            // Background writes are used unless the variable starts with '1'; any other value, or
            // none, keeps them.
            if (!(first && *first == '1')) SetColumnFileWrites(ColumnFileWrites::Background);
            // As they do too: a large log's first page from a first pass over its typed
            // fields (VANTORIAL_BENCH_ONE_PASS=1: the whole log read first).
            const char* onePass = std::getenv("VANTORIAL_BENCH_ONE_PASS");
            // The first pass stays on unless VANTORIAL_BENCH_ONE_PASS starts with '1'.
            SetFirstPass(!(onePass && *onePass == '1'));
            auto table = CachedTable(file, InputFormat::W3C);
            const auto t1 = std::chrono::steady_clock::now();
            // A range from 1900 to 2999 stands for all dates in the log.
            const std::string all = cat::filterClause("1900-01-01", "2999-12-31");
            drain(cat::summary(file, all));
            // The daily time table, the same call as warm mode's summary_time_daily; with the
            // summary above it forms the first page timed up to t2.
            drain(cat::timeQuery(file, all, 86400, false));
            const auto t2 = std::chrono::steady_clock::now();
            // True when the first column's codes are mapped from the columns file; an empty table
            // counts as unmapped.
            const bool mapped = !table->columns.empty() && table->columns[0].codes.mapped();
            const unsigned long long rows = table->rows;
            const double firstTableMb = double(table->memoryBytes()) / 1e6;
            // Taken while the table is still held and before waiting for the columns file.
            const long answeredRss = peakRssKb();
            // The handle is dropped first. WaitForColumnFiles then blocks until the columns file
            // is written, so columns_file_done_s runs from t0 to the end of that write.
            table.reset();
            WaitForColumnFiles();
            const double written = seconds(t0, std::chrono::steady_clock::now());
            const long firstRss = peakRssKb();
            double rest = 0;
            // other_pages_s counts from t2, so it also includes the release and the columns-file
            // wait above.
            if (argc > 3 && std::string(argv[3]) == "all") {
                for (const auto& q :
                     {cat::urls(file, all), cat::page(8, file, all), cat::classificationPage(true, file, all),
                      cat::classificationPage(false, file, all), cat::page(6, file, all), cat::page(7, file, all),
                      cat::timeQuery(file, all, 0, true)})
                    drain(q);
                rest = seconds(t2, std::chrono::steady_clock::now());
            }
            std::printf(
                "reopen file=%s records=%llu mapped=%d open_s=%.3f first_page_s=%.3f "
                "first_page_peak_rss_mb=%.1f columns_file_done_s=%.3f other_pages_s=%.3f peak_rss_mb=%.1f "
                "first_table_mb=%.1f peak_rss_at_first_page_mb=%.1f\n",
                file.c_str(), (unsigned long long)rows, mapped ? 1 : 0, seconds(t0, t1), seconds(t0, t2),
                firstRss / 1024.0, written, rest, peakRssKb() / 1024.0, firstTableMb, answeredRss / 1024.0);
            // The phase timings are printed only when a parse phase was recorded.
            const auto& times = vantorial::query::detail::firstOpenTimes;
            if (times.parse.load() > 0)
                std::printf(
                    "first open phases: parse_s=%.3f checksum_s=%.3f dictionaries_s=%.3f write_s=%.3f "
                    "fsync_rename_s=%.3f\n",
                    times.parse.load(), times.checksum.load(), times.arrays.load(), times.write.load(),
                    times.commit.load());
            return 0;
        }
        // The open covers parsing here, so parse_s is the open alone. first_query_s runs from t0
        // and includes that open.
        if (mode == "cold") {
            auto t0 = std::chrono::steady_clock::now();
            auto table = CachedTable(file, InputFormat::W3C);
            auto t1 = std::chrono::steady_clock::now();
            drain(cat::summary(file, cat::filterClause("1900-01-01", "2999-12-31")));
            auto t2 = std::chrono::steady_clock::now();
            double parse = seconds(t0, t1);
            // The rates divide by the open time. For example, 2,000,000 records parsed in 4 s
            // print records_per_s=500000.
            std::printf("cold file=%s bytes=%lld records=%llu skipped=%llu parse_s=%.3f first_query_s=%.3f "
                        "records_per_s=%.0f mb_per_s=%.1f table_mb=%.1f peak_rss_mb=%.1f\n",
                        file.c_str(), (long long)st.st_size, (unsigned long long)table->rows,
                        (unsigned long long)table->skipped, parse, seconds(t0, t2), double(table->rows) / parse,
                        double(st.st_size) / 1e6 / parse, double(table->memoryBytes()) / 1e6, peakRssKb() / 1024.0);
            return 0;
        }
        // urls needs D1 and D2 even for "all". Any WHICH other than "all" takes the dated query
        // first.
        if (mode == "urls" && argc >= 6) {
            const std::string which = argv[5];
            // RUNS defaults to 15; atoi turns a non-number into 0, which leaves only the first
            // run.
            const int runs = argc > 6 ? std::atoi(argv[6]) : 15;
            SetColumnFiles(ColumnFiles::Always);
            const std::string all = cat::urls(file, cat::filterClause("1900-01-01", "2999-12-31"));
            const std::string dates = cat::urls(file, cat::filterClause(argv[3], argv[4]));
            const std::string& first = which == "all" ? all : dates;
            auto t0 = std::chrono::steady_clock::now();
            auto table = CachedTable(file, InputFormat::W3C);
            const bool mapped = !table->columns.empty() && table->columns[0].codes.mapped();
            auto t1 = std::chrono::steady_clock::now();
            // CPU is read after the open, so first_run_cpu_ms covers only the first query.
            const double cpu1 = cpuSeconds();
            const std::size_t cells = drain(first);
            auto t2 = std::chrono::steady_clock::now();
            std::printf("urls first=%s mapped=%d open_ms=%.1f first_run_ms=%.1f first_run_cpu_ms=%.1f cells=%zu\n",
                        which.c_str(), mapped ? 1 : 0, seconds(t0, t1) * 1000, seconds(t1, t2) * 1000,
                        (cpuSeconds() - cpu1) * 1000, cells);
            // Each query gets one untimed run, then RUNS timed ones. RUNS <= 0 stops before any of
            // this, so nothing is divided by zero and no empty vector is indexed.
            for (const auto& [name, q] : {std::pair<std::string, const std::string&>{"all", all}, {"dates", dates}}) {
                if (runs <= 0) break;  // the first run alone
                drain(q);
                std::vector<double> ms;
                const double cpu0 = cpuSeconds();
                for (int r = 0; r < runs; ++r) {
                    auto a = std::chrono::steady_clock::now();
                    drain(q);
                    ms.push_back(seconds(a, std::chrono::steady_clock::now()) * 1000);
                }
                // The average CPU per timed run, including any threads the engine uses.
                const double cpu = (cpuSeconds() - cpu0) * 1000 / runs;
                // The median is the element at size/2 after sorting. With 15 runs that is index 7;
                // with an even count it is the upper of the two middle values.
                std::sort(ms.begin(), ms.end());
                std::printf("urls warm=%s median_ms=%.1f min_ms=%.1f max_ms=%.1f cpu_ms_per_run=%.1f\n", name.c_str(),
                            ms[ms.size() / 2], ms.front(), ms.back(), cpu);
            }
            return 0;
        }
        if (mode == "warm" && argc >= 6) {
            std::string d1 = argv[3], d2 = argv[4], agent = argv[5];
            int runs = argc > 6 ? std::atoi(argv[6]) : 15;
            std::string only = argc > 7 ? argv[7] : "";
            // The agent is spliced between single quotes into the filter as given, and is added to
            // the date range.
            std::string filter = cat::filterClause(d1, d2, " AND cs(User-Agent) = '" + agent + "' ");
            std::vector<std::pair<std::string, std::string>> queries = {
                {"summary", cat::summary(file, filter)},
                {"summary_time_daily", cat::timeQuery(file, filter, 86400, false)},
                {"summary_time_hourly", cat::timeQuery(file, filter, 0, true)},
                {"page2_urls", cat::urls(file, filter)},
                {"page2_urls_alltime_nofilter", cat::urls(file, cat::filterClause("1900-01-01", "2999-12-31"))},
                {"page2_urls_dates_nofilter", cat::urls(file, cat::filterClause(d1, d2))},
                {"page8_agents", cat::page(8, file, filter)},
                {"page9_os", cat::classificationPage(true, file, filter)},
                {"page6_visitors_nofilter", cat::page(6, file, cat::filterClause(d1, d2))},
                {"summary_alltime_nofilter", cat::summary(file, cat::filterClause("1900-01-01", "2999-12-31"))},
                {"time_alltime_nofilter",
                 cat::timeQuery(file, cat::filterClause("1900-01-01", "2999-12-31"), 86400, false)},
            };
            // Opening the table first keeps the log's parse out of every query's runs.
            CachedTable(file, InputFormat::W3C);
            for (auto& [name, q] : queries) {
                // QUERY limits the runs to the query of that name. An unknown name runs none, but
                // the memory line below is still printed.
                if (!only.empty() && name != only) continue;
                drain(q);  // first run builds the per-value results
                std::vector<double> ms;
                for (int r = 0; r < runs; ++r) {
                    auto t0 = std::chrono::steady_clock::now();
                    drain(q);
                    ms.push_back(seconds(t0, std::chrono::steady_clock::now()) * 1000);
                }
                std::sort(ms.begin(), ms.end());
                std::printf("warm query=%s median_ms=%.1f min_ms=%.1f max_ms=%.1f\n", name.c_str(), ms[ms.size() / 2],
                            ms.front(), ms.back());
                // Each line is flushed as it is produced, so partial results survive a long or
                // aborted run.
                std::fflush(stdout);
            }
            // The cached table is fetched again for its size. sideResultBytes covers the per-value
            // results that the first runs built.
            auto table = CachedTable(file, InputFormat::W3C);
            std::printf("memory table_mb=%.1f per_value_results_mb=%.1f file_mb=%.1f\n", table->memoryBytes() / 1e6,
                        table->sideResultBytes() / 1e6, double(st.st_size) / 1e6);
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    // Reached for an unknown mode, or for urls or warm with too few arguments.
    std::fprintf(stderr, "bad arguments\n");
    return 2;
}
