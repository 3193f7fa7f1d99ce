// vantorial-cli convert / normalize / country, run as a user runs them.
#include "logs/text_lines.hpp"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
struct Run {
    int status;
    std::string out, err;
};

Run run(const std::string& args, const std::string& input = "") {
    auto dir = std::filesystem::temp_directory_path() / ("vantorial-cli-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto in = (dir / "in").string(), out = (dir / "out").string(), err = (dir / "err").string();
    vantorial::logs::WriteFileAtomic(in, input);
    std::string cmd = std::string(VANTORIAL_CLI) + " " + args + " <'" + in + "' >'" + out + "' 2>'" + err + "'";
    int st = std::system(cmd.c_str());
    Run r{WIFEXITED(st) ? WEXITSTATUS(st) : -1, vantorial::logs::ReadFileBytes(out),
          vantorial::logs::ReadFileBytes(err)};
    std::filesystem::remove_all(dir);
    return r;
}

const std::string kFixtures = VANTORIAL_FIXTURES;
}  // namespace

TEST(CliLogs, ConvertWritesExactlyTheRecords) {
    auto r = run("convert clf -", "h - - [16/Oct/2014:08:15:00 -0700] \"GET /a.gif HTTP/1.0\" 200 12\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "2014-10-16 15:15:00 h - GET /a.gif - 200 12 - - -\r\n");
    r = run("convert s3 " + kFixtures + "/logs/s3_access.log");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3);
}

TEST(CliLogs, ErrorsNameFileAndLineAndPrintNothing) {
    auto r = run("convert clf -", "h - - [16/Oct/2014:08:15:00 -0700] \"GET / HTTP/1.0\" 200 1\nbroken line\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vantorial-cli: <stdin>: line 2: expected at least 6 fields, found 2\n");

    r = run("convert s3 --add-country " + kFixtures + "/logs/apache_combined.log");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vantorial-cli: " + kFixtures + "/logs/apache_combined.log: line 1: expected at least 18 fields, found 10\n");

    r = run("convert clf /nonexistent/x.log");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vantorial-cli: /nonexistent/x.log: No such file or directory\n");
}

TEST(CliLogs, CountryBuildAndLookup) {
    auto table = std::filesystem::temp_directory_path() / ("vantorial-table-" + std::to_string(::getpid()) + ".csv");
    auto r = run("country build " + kFixtures + "/logs/ip2nation.sql " + table.string());
    ASSERT_EQ(r.status, 0) << r.err;
    r = run("country lookup " + table.string() + " 1.0.0.0 1.0.0.255 0.0.0.1 ::1 1.0.1.0");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1.0.0.0\tAustralia\n1.0.0.255\tAustralia\n0.0.0.1\tUnited States\n::1\tOther\n1.0.1.0\tChina\n");
    r = run("country lookup " + table.string() + " 1.2.3.4 1.2.3");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("'1.2.3' is not an IPv4 address"), std::string::npos) << r.err;
    std::filesystem::remove(table);
}

TEST(CliLogs, NormalizeCloudFrontWholeText) {
    auto r = run("normalize cloudfront -", "a\tMozilla/5.0%2520(X11)\tq=%253A\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "a Mozilla/5.0+(X11) q=:\r\n");
}

// ingest: a folder that is missing or holds no file is an error that names it, and no
// combined log is written.
TEST(CliIngest, MissingOrEmptyFolderFailsWithoutOutput) {
    const auto dir = std::filesystem::temp_directory_path() / ("vantorial-cli-ingest-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "empty" / "sub");
    const std::string out = (dir / "combined.log").string();
    for (const auto& [folder, says] : {std::pair{dir / "missing", "does not exist"},
                                       std::pair{dir / "empty", "holds no log files"}}) {
        auto r = run("ingest '" + folder.string() + "' --out '" + out + "'");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("\"" + folder.string() + "\" " + says), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    std::filesystem::remove_all(dir);
}
