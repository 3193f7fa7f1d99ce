// vantorial-cli provider add folder | list | delete and analyze, on a data
// folder of their own, as a user runs them one after another.
#include "../sources/test_files.hpp"
#include "cli_runner.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using clirun::Run;

Run cli(const fs::path& data, const std::vector<std::string>& args) { return clirun::cli(data, {}, args); }

}  // namespace

TEST(CliWorkspace, AddListAnalyzeDelete) {
    testfiles::TempDir tmp;
    const fs::path data = tmp.path / "data", logs = tmp.path / "web logs";
    testfiles::write(logs / "access.log", testfiles::clfLines(6));
    testfiles::write(logs / "readme.txt", "not a log\n");

    auto r = cli(data, {"provider", "add", "folder", logs.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Log Files/web logs\t" + logs.string() + "\n");
    r = cli(data, {"provider", "add", "folder", logs.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("already has an endpoint named \"web logs\""), std::string::npos) << r.err;
    r = cli(data, {"provider", "add", "folder", (tmp.path / "missing").string(), "--name", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("missing\" does not exist"), std::string::npos) << r.err;

    r = cli(data, {"provider", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Log Files\tLocal Storage\nLog Files/web logs\tlocal folder " + logs.string() + "\t"),
              std::string::npos)
        << r.out;

    r = cli(data, {"analyze", "Log Files", "web logs", "--countries", "no"});
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path combined = data / "Vantorial/Log Files/web logs/combined.log";
    EXPECT_NE(r.out.find("combined log\t" + combined.string() + "\nfirst day\t2014-10-16\nlast day\t2014-10-16\n"
                         "records\t6\nlogs\t2 found, 1 converted, 1 left out\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("readme.txt: left out"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(combined));

    // Logs that give not one record are no success: analyze says so, fails and keeps the earlier log.
    const std::string earlier = testfiles::read(combined);
    testfiles::write(logs / "access.log", "192.0.2.1 - - [16/Oct/2014:25:00:00 -0700] \"GET / HTTP/1.1\" 200 1\n");
    testfiles::write(logs / "z.log", "#Version: 1.0\n#Fields:\n");
    r = cli(data, {"analyze", "Log Files", "web logs", "--countries", "no"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("not one record could be read from its logs (2 files left out, 1 malformed line skipped"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(testfiles::read(combined), earlier);

    // Offline reads the stored log and converts nothing, even with the folder gone.
    fs::remove_all(logs);
    r = cli(data, {"analyze", "Log Files", "web logs", "--offline"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("first day\t2014-10-16\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("records"), std::string::npos) << r.out;
    r = cli(data, {"analyze", "Log Files", "web logs"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("does not exist"), std::string::npos) << r.err;
    r = cli(data, {"analyze", "Log Files", "nope"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no endpoint named \"nope\""), std::string::npos) << r.err;

    r = cli(data, {"provider", "delete", "Log Files"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(combined)) << "stored logs stay";
    r = cli(data, {"provider", "list"});
    EXPECT_EQ(r.out, "");
}
