// vantorial-cli provider add folder | list | delete and analyze, on a data
// folder of their own, as a user runs them one after another.
#include "../sources/test_files.hpp"
#include "cli_runner.hpp"

#include <algorithm>
#include <fcntl.h>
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

// A key file is read only when it is a regular file or a pipe, and only its first
// few KiB: a device, a folder or a long file is refused before anything else is
// done, with a message naming the file and the reason and never its content.
TEST(CliWorkspace, KeyFilesAreBoundedAndNamed) {
    testfiles::TempDir tmp;
    const fs::path data = tmp.path / "data";
    const std::string longKey = (tmp.path / "long.key").string(), longLine = (tmp.path / "line.key").string();
    testfiles::write(longKey, std::string(5000, 'k') + "\n");
    testfiles::write(longLine, std::string(5000, 'q'));
    fs::create_directories(tmp.path / "keys");
    // Nothing may reach a service: the addresses are a closed port on loopback.
    const std::map<std::string, std::string> env{{"VANTORIAL_S3_URL", "http://127.0.0.1:9"},
                                                 {"VANTORIAL_RACKSPACE_AUTH_URL", "http://127.0.0.1:9/v2.0/tokens"}};
    struct Case {
        std::string type, file, stdinFrom, message;
    } cases[] = {
        {"amazon", "/dev/zero", "", "/dev/zero: a device, not a key file"},
        {"rackspace", "/dev/null", "", "/dev/null: a device, not a key file"},
        {"amazon", (tmp.path / "keys").string(), "", (tmp.path / "keys").string() + ": a folder, not a key file"},
        {"rackspace", longKey, "", longKey + ": 5001 bytes, too long for a key file (at most 4096 bytes)"},
        {"amazon", "-", "/dev/zero", "standard input: more than 4096 bytes in its first line"},
        {"rackspace", "-", longLine, "standard input: more than 4096 bytes in its first line"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"provider", "add", c.type};
        if (c.type == "amazon")
            args.insert(args.end(), {"--access-key", "AKIDKEYFILE", "--secret-key-file", c.file});
        else
            args.insert(args.end(), {"--user", "keyfile-user", "--api-key-file", c.file});
        const int saved = ::dup(0);
        const int in = ::open(c.stdinFrom.empty() ? "/dev/null" : c.stdinFrom.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(in, 0) << c.stdinFrom;
        ::dup2(in, 0);
        const clirun::Run r = clirun::cli(data, env, args);
        ::dup2(saved, 0);
        ::close(in);
        ::close(saved);
        EXPECT_EQ(r.status, 1) << c.file;
        EXPECT_EQ(r.err.rfind("vantorial-cli: " + c.message, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.find("kkkk"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("qqqq"), std::string::npos) << r.err;
        EXPECT_EQ(cli(data, {"provider", "list"}).out, "") << c.file;
    }
}

// Names are printed escaped, so that a tab or line feed in one cannot split a
// tab-separated line, nor an ESC or BEL reach the terminal; UTF-8 stays as it is.
TEST(CliWorkspace, PrintedNamesAreEscaped) {
    testfiles::TempDir tmp;
    const fs::path data = tmp.path / "data", logs = tmp.path / "web\nlogs\x07";
    testfiles::write(logs / "access.log", testfiles::clfLines(2));
    const std::string shownFolder = (tmp.path / "web\\nlogs\\x07").string();

    auto r = cli(data, {"provider", "add", "folder", logs.string(), "--name", "s\xC3\xA9te\t\x1B[2Jx\\y"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Log Files/s\xC3\xA9te\\t\\x1B[2Jx\\\\y\t" + shownFolder + "\n");
    r = cli(data, {"provider", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Log Files/s\xC3\xA9te\\t\\x1B[2Jx\\\\y\tlocal folder " + shownFolder + "\t"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
    EXPECT_EQ(r.out.find('\x1B'), std::string::npos) << r.out;

    r = cli(data, {"analyze", "Log Files", "s\xC3\xA9te\t\x1B[2Jx\\y", "--countries", "no"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("combined log\t" + (data / "Vantorial/Log Files").string() + "/"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1B'), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\t'), 5) << r.out;
    r = cli(data, {"analyze", "Log Files", "no\x1B]0;title\x07"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no endpoint named \"no\\x1B]0;title\\x07\""), std::string::npos) << r.err;

    // ingest's notices and closing summary name the folder and the output escaped too
    const fs::path out = tmp.path / "out\x1B[2J" / "combined.log";
    fs::create_directories(out.parent_path());
    r = cli(data, {"ingest", logs.string(), "--out", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("out\\x1B[2J"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find_first_of("\x1B\x07"), std::string::npos) << r.err;
}
