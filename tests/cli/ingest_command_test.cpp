// vantorial-cli ingest, run as a user runs it: real files, a real process,
// its exit status, its messages and its peak memory.
#include "../sources/test_files.hpp"

#include <chrono>
#include <map>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif
#else
constexpr bool kSanitizedBuild = false;
#endif
using testfiles::TempDir;

namespace {

struct Run {
    int status = -1;  // exit status, or 128 + signal
    std::string err;
    long peakKb = 0;
};

// Runs the command line tool in `cwd` with TMPDIR set; `whileRunning` (if
// given) is called with the child's pid until it returns false.
Run ingest(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& tmpdir,
           const std::function<bool(pid_t)>& whileRunning = {}) {
    const fs::path errPath = tmpdir.parent_path() / "stderr.txt";
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) _exit(120);
        int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::setenv("TMPDIR", tmpdir.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(VANTORIAL_CLI), const_cast<char*>("ingest")};
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(VANTORIAL_CLI, argv.data());
        _exit(121);
    }
    if (whileRunning)
        while (whileRunning(pid)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    int st = 0;
    rusage ru{};
    ::wait4(pid, &st, 0, &ru);
    Run r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.err = testfiles::read(errPath);
    r.peakKb = ru.ru_maxrss;
    return r;
}

class CliIngest : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path src = tmp.path / "src", out = tmp.path / "out", tmpdir = tmp.path / "tmp";
    void SetUp() override {
        fs::create_directories(src);
        fs::create_directories(out);
        fs::create_directories(tmpdir);
    }
    std::size_t records(const fs::path& log) {
        const std::string text = testfiles::read(log);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) - 2;
    }
    void expectNothingLeft() {
        EXPECT_TRUE(fs::is_empty(tmpdir)) << "a working folder was left in TMPDIR";
        for (auto& e : fs::directory_iterator(out))
            EXPECT_EQ(e.path().filename().string().find(".vantorial-tmp"), std::string::npos) << e.path();
    }
};

}  // namespace

// The user's files stay as they were, and every log is read, whatever the
// names inside archives.
TEST_F(CliIngest, SourceFilesAreNeverWritten) {
    // A gzip file that stores the name "access.log", and a zip member of that name.
    testfiles::write(src / "access.log", testfiles::clfLines(4));
    testfiles::write(src / "a.gz", testfiles::gzip(testfiles::clfLines(3, "198.51.100.3", 300), "access.log"));
    testfiles::zipFile(src / "z.zip", {{"access.log", testfiles::clfLines(2, "198.51.100.1", 100)}});
    std::map<std::string, std::string> before;
    for (const char* name : {"access.log", "a.gz", "z.zip"}) before[name] = testfiles::read(src / name);
    auto r = ingest({src.string(), "--out", (out / "combined.log").string()}, tmp.path, tmpdir);
    EXPECT_EQ(r.status, 0) << r.err;
    for (auto& [name, bytes] : before) EXPECT_EQ(testfiles::read(src / name), bytes) << name << " was changed";
    EXPECT_EQ(records(out / "combined.log"), 9u) << r.err;
}

// --countries writes the combined log (into an empty folder), tagged.
TEST_F(CliIngest, CountriesAreWritten) {
    const std::string table = (tmp.path / "ip2nation.csv").string();
    std::system((std::string(VANTORIAL_CLI) + " country build " + VANTORIAL_FIXTURES + "/logs/ip2nation.sql " + table)
                    .c_str());
    testfiles::write(src / "site.log", testfiles::clfLines(5));
    auto r = ingest({src.string(), "--out", (out / "combined.log").string(), "--countries", table}, tmp.path, tmpdir);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(fs::exists(out / "combined.log")) << r.err;
    const std::string text = testfiles::read(out / "combined.log");
    EXPECT_NE(text.find("cs(Referrer) c-country\r\n"), std::string::npos);
    EXPECT_EQ(records(out / "combined.log"), 5u);
    EXPECT_NE(text.find(" Cote+D'Ivoire\r\n"), std::string::npos);
}

// A bare output name is a file in the current folder.
TEST_F(CliIngest, BareOutputNameMeansTheCurrentFolder) {
    testfiles::write(src / "site.log", testfiles::clfLines(3));
    auto r = ingest({"src", "--out", "combined.log"}, tmp.path, tmpdir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(records(tmp.path / "combined.log"), 3u);
}

// Targets that are not plain files are refused and left as they are.
TEST_F(CliIngest, LinksAndDevicesAreNeverWrittenThrough) {
    testfiles::write(src / "site.log", testfiles::clfLines(3));
    testfiles::write(tmp.path / "victim.txt", "precious\n");
    fs::create_symlink(tmp.path / "victim.txt", out / "linked.log");
    auto r = ingest({src.string(), "--out", (out / "linked.log").string()}, tmp.path, tmpdir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("linked.log: is a symbolic link; refusing to replace it"), std::string::npos) << r.err;
    EXPECT_EQ(testfiles::read(tmp.path / "victim.txt"), "precious\n");
    ::mkfifo((out / "fifo.log").c_str(), 0600);
    r = ingest({src.string(), "--out", (out / "fifo.log").string()}, tmp.path, tmpdir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("fifo.log: is not a regular file"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_fifo(out / "fifo.log"));
    expectNothingLeft();
}

// A full disk is a failure: named, non-zero, and the earlier log is kept.
TEST_F(CliIngest, FullDiskFailsAndKeepsTheEarlierLog) {
    testfiles::SmallDisk disk(tmp.path / "small", 1 << 20);
    if (!disk.ok) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    testfiles::write(src / "big.log", testfiles::clfLines(20000));
    testfiles::write(disk.at / "combined.log", "earlier\n");
    auto r = ingest({src.string(), "--out", (disk.at / "combined.log").string()}, tmp.path, tmpdir);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(testfiles::read(disk.at / "combined.log"), "earlier\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(disk.at), fs::directory_iterator()), 1);

    // A full temporary folder: the run either writes every record or fails and
    // keeps the earlier log; it never calls a short log a success.
    testfiles::SmallDisk smallTmp(tmp.path / "smalltmp", 64 << 10);
    ASSERT_TRUE(smallTmp.ok);
    testfiles::write(out / "combined.log", "earlier\n");
    r = ingest({src.string(), "--out", (out / "combined.log").string()}, tmp.path, smallTmp.at);
    if (r.status == 0) {
        EXPECT_EQ(records(out / "combined.log"), 20000u) << r.err;
    } else {
        EXPECT_EQ(testfiles::read(out / "combined.log"), "earlier\n");
    }
    EXPECT_TRUE(fs::is_empty(smallTmp.at));
}

// Bad lines, a lone header, escaped quotes, a cut gzip: each costs only what is
// bad, and is named with the user's own path.
TEST_F(CliIngest, DamageCostsOnlyWhatIsDamaged) {
    testfiles::write(src / "a.log", testfiles::clfLines(2) + "garbage line\n" + testfiles::clfLines(2, "192.0.2.4"));
    testfiles::write(src / "b.log", "#Version: 1.0\n");
    testfiles::write(src / "c.log", "192.0.2.9 - - [16/Oct/2014:08:15:00 -0700] \"GET /q\\\"x HTTP/1.1\" 200 7 \"-\" "
                                    "\"A \\\"B\\\"\"\n");
    const std::string gz = testfiles::gzip(testfiles::clfLines(3000));
    testfiles::write(src / "d.log.gz", gz.substr(0, gz.size() / 2));
    testfiles::write(src / "e.txt", "not a log\n");
    auto r = ingest({src.string(), "--out", (out / "combined.log").string()}, tmp.path, tmpdir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::size_t n = records(out / "combined.log");
    EXPECT_GT(n, 5u + 1000u);
    EXPECT_LT(n, 5u + 3000u);
    EXPECT_NE(testfiles::read(out / "combined.log").find(" GET /q\"x - 200 7 A+\"B\" "), std::string::npos);
    for (const std::string expected :
         {"a.log: 1 malformed line skipped (line 3;", "b.log: left out: the kind of log cannot be told",
          "d.log.gz: truncated: the compressed data ends early", "e.txt: left out", ", 2 left out -> "})
        EXPECT_NE(r.err.find(expected), std::string::npos) << expected << "\n" << r.err;
    EXPECT_EQ(r.err.find('{'), std::string::npos) << r.err;
}

// Running twice with the output inside the source folder gives the same log.
TEST_F(CliIngest, OutputInsideTheSourceIsNotInput) {
    testfiles::write(src / "site.log", testfiles::clfLines(3));
    for (int run = 0; run < 2; ++run) {
        auto r = ingest({src.string(), "--out", (src / "combined.log").string()}, tmp.path, tmpdir);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(records(src / "combined.log"), 3u) << "run " << run;
    }
}

// Bombs and lying size fields do not take memory: peak memory stays bounded.
TEST_F(CliIngest, BombsStayWithinMemory) {
    // 1 GB of one log line over and over, about 1 MB compressed.
    testfiles::write(src / "bomb.log.gz", testfiles::gzipBomb(std::uint64_t(1) << 30, testfiles::clfLines(1)));
    std::string lying = testfiles::gzip(testfiles::clfLines(10));
    for (int i = 1; i <= 4; ++i) lying[lying.size() - i] = '\xF0';  // claims to inflate to 4 GB
    testfiles::write(src / "lying.log.gz", lying);
    testfiles::write(src / "long.log", std::string(200u << 20, 'x'));  // one 200 MB line
    auto r = ingest({src.string(), "--out", (out / "combined.log").string()}, tmp.path, tmpdir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GT(records(out / "combined.log"), 10u);  // the bomb's lines before the stop, and the others
    EXPECT_NE(r.err.find("bomb.log.gz: inflates more than 250 times its compressed size"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("lying.log.gz: corrupt compressed data (incorrect length check); the 10 records"),
              std::string::npos) << r.err;
    EXPECT_NE(r.err.find("long.log: left out: the kind of log cannot be told"), std::string::npos) << r.err;
    // The bound is the program's own: a sanitized build adds the sanitizer's
    // shadow memory and its quarantine of freed blocks (256 MB) to the peak.
    if (!kSanitizedBuild) {
        EXPECT_LT(r.peakKb, 300 * 1024) << "peak memory " << r.peakKb << " KB";
    }
    expectNothingLeft();
}

// A signal stops the run: nothing is left behind and the earlier log is kept.
TEST_F(CliIngest, SignalLeavesNothingBehind) {
    // A log big enough to be still in work when the signal comes.
    std::string big;
    for (int i = 0; i < 40; ++i) big += testfiles::clfLines(10000, "192.0.2." + std::to_string(i + 1), i * 10000);
    testfiles::write(src / "big.log", big);
    testfiles::write(out / "combined.log", "earlier\n");
    bool sent = false;
    auto r = ingest({src.string(), "--out", (out / "combined.log").string()}, tmp.path, tmpdir, [&](pid_t pid) {
        if (fs::is_empty(tmpdir)) {  // the working folder appears once the run has started
            siginfo_t info{};
            ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
            return info.si_pid == 0;
        }
        ::kill(pid, SIGTERM);
        sent = true;
        return false;
    });
    ASSERT_TRUE(sent) << "the run ended before it could be interrupted: " << r.err;
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_EQ(testfiles::read(out / "combined.log"), "earlier\n");
    expectNothingLeft();
}

// Links lead only inside the folder, and every path left out is named.
TEST_F(CliIngest, LinksOutsideTheFolderAreNamedNotFollowed) {
    testfiles::write(src / "a.log", testfiles::clfLines(2));
    testfiles::write(tmp.path / "elsewhere/private.log", testfiles::clfLines(5, "203.0.113.9"));
    fs::create_directory_symlink(tmp.path / "elsewhere", src / "outside");
    fs::create_directory_symlink(src, src / "loop");
    auto r = ingest({src.string(), "--out", (out / "combined.log").string()}, tmp.path, tmpdir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(records(out / "combined.log"), 2u) << r.err;
    EXPECT_NE(r.err.find("/src/outside: skipped: a symbolic link to "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("/src/loop: skipped: the same folder"), std::string::npos) << r.err;
}
