// Throughput of the converters, the CloudFront normalisation and the country
// lookup, on one core, with `wc -l` on the same file as the floor.
//
//   vantorial-logs-bench CLF_FILE S3_FILE CLOUDFRONT_FILE WORK_DIR
#include "logs/logs.hpp"

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

using namespace vantorial::logs;
using Clock = std::chrono::steady_clock;

namespace {
double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::size_t countLines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

// Best of three runs of `wc -l` on a file already in the page cache.
double wcLinesPerSecond(const std::string& path, std::size_t lines) {
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        auto t0 = Clock::now();
        std::string cmd = "wc -l < '" + path + "' > /dev/null";
        if (std::system(cmd.c_str()) != 0) return 0;
        best = std::min(best, seconds(t0, Clock::now()));
    }
    return double(lines) / best;
}

template <class Fn>
double bestOf(int runs, Fn fn) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        fn();
        best = std::min(best, seconds(t0, Clock::now()));
    }
    return best;
}

void report(const char* name, const std::string& path, const std::string& text, double secs, std::size_t lines) {
    double wc = wcLinesPerSecond(path, lines);
    double lps = double(lines) / secs;
    std::printf("| %s | %zu | %.2f | %.0f | %.1f | %.0f | %.1f%% |\n", name, lines, secs, lps,
                double(text.size()) / secs / 1e6, wc, wc > 0 ? 100.0 * lps / wc : 0.0);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s CLF_FILE S3_FILE CLOUDFRONT_FILE WORK_DIR\n", argv[0]);
        return 2;
    }
    std::string clfPath = argv[1], s3Path = argv[2], cfPath = argv[3], work = argv[4];
    std::string clf = ReadFileBytes(clfPath), s3 = ReadFileBytes(s3Path), cf = ReadFileBytes(cfPath);
    auto cfBody = cf.substr(cf.find('\n', cf.find('\n') + 1) + 1);  // without the two header lines

    std::puts("| step | lines | best s | lines/s | MB/s | wc -l lines/s | of wc -l |");
    std::puts("|---|---|---|---|---|---|---|");
    std::size_t sink = 0;
    double t = bestOf(3, [&] { sink += ConvertCommonLogtoW3CLog(clf, false).size(); });
    report("ConvertCommonLogtoW3CLog", clfPath, clf, t, countLines(clf));
    t = bestOf(3, [&] { sink += ConvertS3LogtoW3CLog(s3, false).size(); });
    report("ConvertS3LogtoW3CLog", s3Path, s3, t, countLines(s3));
    t = bestOf(3, [&] { sink += NormalizeCloudFront(cfBody).size(); });
    report("CloudFront normalisation", cfPath, cfBody, t, countLines(cfBody));

    // A table of 200,000 ranges over the whole address space, 240 countries.
    std::mt19937_64 rng(7);
    std::vector<std::uint32_t> starts(200000);
    for (auto& s : starts) s = static_cast<std::uint32_t>(rng());
    std::sort(starts.begin(), starts.end());
    std::string table = "IP, Country\r\n";
    for (std::size_t i = 0; i < starts.size(); ++i)
        table += std::to_string(starts[i]) + ", \"Country " + std::to_string(i % 240) + "\"\r\n";
    std::string tablePath = work + "/ip2nation.csv";
    WriteFileAtomic(tablePath, table);
    const std::size_t lookups = 20000000;
    std::vector<std::uint32_t> addresses(1 << 16);
    for (auto& a : addresses) a = static_cast<std::uint32_t>(rng());
    GetCountry(tablePath, 0);  // load once
    t = bestOf(3, [&] {
        for (std::size_t i = 0; i < lookups; ++i) sink += GetCountry(tablePath, addresses[i & 0xFFFF]).size();
    });
    std::printf("\n| country lookup | lookups | best s | lookups/s |\n|---|---|---|---|\n");
    std::printf("| GetCountry (path, number) on %zu ranges | %zu | %.2f | %.0f |\n", starts.size(), lookups, t,
                double(lookups) / t);
    auto tbl = CountryTableFor(tablePath);
    t = bestOf(3, [&] {
        for (std::size_t i = 0; i < lookups; ++i) sink += tbl->lookup(addresses[i & 0xFFFF]).size();
    });
    std::printf("| CountryTable::lookup on %zu ranges | %zu | %.2f | %.0f |\n", starts.size(), lookups, t,
                double(lookups) / t);
    std::fprintf(stderr, "(checksum %zu)\n", sink);
    return 0;
}
