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

// What `vantorial-cli query` prints for `sql`, standard error included.
std::string query(const std::string& sql, const fs::path& tmpdir) {
    const fs::path outPath = tmpdir.parent_path() / "query.txt";
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execl(VANTORIAL_CLI, VANTORIAL_CLI, "query", sql.c_str(), static_cast<char*>(nullptr));
        _exit(121);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return testfiles::read(outPath);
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

// Targets that cannot be written are refused before anything is made: no
// folder of the path, no file named "-" (the combined log is a file, never
// standard output).
TEST_F(CliIngest, RefusedTargetsMakeNothing) {
    testfiles::write(src / "site.log", testfiles::clfLines(3));
    testfiles::write(tmp.path / "notes.txt", "a file\n");
    const std::pair<std::string, std::string> cases[] = {
        {"a/b/c/", "'a/b/c/': not a file name"},
        {"-", "--out -: the combined log cannot go to standard output"},
        {"notes.txt/x/combined.log", "notes.txt: not a folder"},
    };
    auto entries = [&] {
        std::vector<std::string> names;
        for (auto& e : fs::recursive_directory_iterator(tmp.path))
            if (e.path().filename() != "stderr.txt") names.push_back(e.path().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto before = entries();
    for (const auto& [target, message] : cases) {
        auto r = ingest({"src", "--out", target}, tmp.path, tmpdir);
        EXPECT_EQ(r.status, 1) << target;
        EXPECT_NE(r.err.find(message), std::string::npos) << target << "\n" << r.err;
        EXPECT_EQ(entries(), before) << target << " made something";
    }
}

// The output hard-linked to a source log: that log is named as the output
// itself and not read, and the new combined log replaces the link, never
// writing through it.
TEST_F(CliIngest, OutputHardLinkedToASourceLog) {
    const std::string own = testfiles::clfLines(4);
    testfiles::write(src / "access.log", own);
    testfiles::write(src / "other.log", testfiles::clfLines(2, "198.51.100.7"));
    fs::create_hard_link(src / "access.log", out / "combined.log");
    auto r = ingest({src.string(), "--out", (out / "combined.log").string()}, tmp.path, tmpdir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("/src/access.log: skipped: it is the combined log being written itself (" +
                         (out / "combined.log").string()),
              std::string::npos)
        << r.err;
    EXPECT_EQ(testfiles::read(src / "access.log"), own);
    EXPECT_EQ(fs::hard_link_count(src / "access.log"), 1u);
    EXPECT_EQ(records(out / "combined.log"), 2u);
    expectNothingLeft();
}

// What a run counts is what the report reads: a record the engine would drop
// (a time or a date that does not exist, a number that is none, a value too
// many or too few) is skipped and counted where the log is written, for W3C
// logs taken as they are and for converted Common Log lines alike.
TEST_F(CliIngest, RecordsCountedAreTheRecordsTheEngineReads) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t good, bad;
    };
    const std::string w3c = "#Version: 1.0\n#Fields: date time c-ip sc-status sc-bytes cs-uri-stem time-taken\n";
    const std::string clf = "192.0.2.1 - - [16/Oct/2014:08:15:00 ";
    const Case cases[] = {
        {"w3c.log",
         w3c + "2024-02-28 10:00:00 192.0.2.1 200 100 /a 0.5\n"       // good
             + "2024-02-29 10:00:01 192.0.2.1 - - /b -\n"             // good: "-" is no value
             + "2024-02-28\t10:00:02.25 192.0.2.1 304 0 /c 1e3\n"     // good: a tab, a fraction, a real
             + "2024-02-28 25:00:00 192.0.2.1 200 100 /d 1\n"         // no such time
             + "2024-02-30 10:00:00 192.0.2.1 200 100 /e 1\n"         // no such day
             + "2023-02-29 10:00:00 192.0.2.1 200 100 /f 1\n"         // not a leap year
             + "2024-2-28 10:00:00 192.0.2.1 200 100 /g 1\n"          // not yyyy-mm-dd
             + "2024-02-28 10:00:00 192.0.2.1 OK 100 /h 1\n"          // status not a number
             + "2024-02-28 10:00:00 192.0.2.1 200 1e999 /i 1\n"       // bytes beyond any number
             + "2024-02-28 10:00:00 192.0.2.1 200 100 /j\n"           // a value too few
             + "2024-02-28 10:00:00 192.0.2.1 200 100 /k 1 extra\n",  // a value too many
         3, 8},
        {"clf.log",
         clf + "-0700] \"GET /a HTTP/1.1\" 200 10\n"        // good
             + clf + "+1400] \"GET /b HTTP/1.1\" - -\n"     // good
             + clf + "+9999] \"GET /c HTTP/1.1\" 200 10\n"  // no such zone
             + clf + "-0760] \"GET /d HTTP/1.1\" 200 10\n"  // no such zone
             + clf + "-0700] \"GET /e HTTP/1.1\" OK 10\n"   // status not a number
             + clf + "-0700] \"GET /f HTTP/1.1\" 200 1k\n"  // bytes not a number
             + "192.0.2.1 - - [30/Feb/2014:08:15:00 -0700] \"GET /g HTTP/1.1\" 200 10\n" +
             "192.0.2.1 - - [16/Oct/2014:25:00:00 -0700] \"GET /h HTTP/1.1\" 200 10\n",
         2, 6},
    };
    for (const Case& c : cases) {
        fs::remove_all(src);
        fs::create_directories(src);
        testfiles::write(src / c.name, c.text);
        const fs::path log = out / (std::string(c.name) + ".combined");
        auto r = ingest({src.string(), "--out", log.string()}, tmp.path, tmpdir);
        ASSERT_EQ(r.status, 0) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find(std::to_string(c.good) + " records from 1 of 1 log, " + std::to_string(c.bad) +
                             " malformed lines skipped"),
                  std::string::npos)
            << c.name << "\n"
            << r.err;
        EXPECT_EQ(records(log), c.good) << c.name;
        EXPECT_EQ(query("SELECT COUNT(*) AS n FROM '" + log.string() + "'", tmpdir),
                  "n\n" + std::to_string(c.good) + "\n")
            << c.name;
    }
}

// Real logs of every layout a folder may hold, each alone and all together:
// every file goes in, its values under the fields they belong to, and the
// engine reads every record counted. The combined log's fields are the union
// of the logs' fields; a value a log lacks is null.
TEST_F(CliIngest, RealSamplesOfEveryLayoutAreRead) {
    struct Case {
        std::vector<std::string> folders;  // under tests/fixtures/sources
        std::size_t records, logs;
        std::vector<std::pair<std::string, std::size_t>> where;  // a condition, the records it holds
    };
    const Case cases[] = {
        // CloudFront's 26 fields of 2014 beside its 33 of 2019.
        {{"cloudfront-eras"}, 3, 2, {{"c-port IS NULL", 2}, {"fle-status = 'Processed'", 1}, {"c-port = 11040", 1}}},
        // IIS: two blocks of other fields; cs(Referer) is cs(Referrer), time-taken in seconds.
        {{"iis"},
         3,
         1,
         {{"cs-uri-stem = '/images/picture.jpg' AND sc-status = 200", 2},
          {"cs(Referrer) = 'http://intranet/default.htm' AND cs-host = 'intranet' AND time-taken = 1.234", 1},
          {"time-taken = 0.015 AND cs-uri-query = 'id=7' AND sc-bytes = 0", 1},
          {"cs(User-Agent) = 'Mozilla/4.0+(compatible;MSIE+5.5;+Windows+2000+Server)'", 3}}},
        // vhost_combined, nginx's and Apache's timings after the user agent.
        {{"apache-variants"},
         6,
         3,
         {{"cs(Cookie) IS NULL", 6},
          {"cs-host = 'www.sfjbb.no'", 1},
          {"cs(Referrer) = 'https://www.sfjbb.no/' AND sc-bytes = 2701", 3},
          {"date = '2016-05-11' AND time = '08:57:53'", 3}}},
        {{"cloudfront-eras", "iis", "apache-variants"},
         12,
         6,
         {{"x-edge-location IS NULL", 9}, {"c-ip = '172.22.255.255'", 3}, {"cs(Referrer) IS NOT NULL", 4}}},
    };
    for (const Case& c : cases) {
        std::string name;
        fs::remove_all(src);
        fs::create_directories(src);
        for (const std::string& f : c.folders) {
            fs::copy(std::string(VANTORIAL_FIXTURES) + "/sources/" + f, src / f, fs::copy_options::recursive);
            fs::remove(src / f / "README.md");
            name += (name.empty() ? "" : "+") + f;
        }
        const fs::path log = out / (name + ".combined");
        auto r = ingest({src.string(), "--out", log.string()}, tmp.path, tmpdir);
        ASSERT_EQ(r.status, 0) << name << "\n" << r.err;
        const std::string n = std::to_string(c.logs);
        EXPECT_NE(r.err.find(std::to_string(c.records) + " records from " + n + " of " + n +
                             (c.logs == 1 ? " log -> " : " logs -> ")),
                  std::string::npos)
            << name << "\n"
            << r.err;
        EXPECT_EQ(records(log), c.records) << name;
        const std::string from = "SELECT COUNT(*) AS n FROM '" + log.string() + "'";
        EXPECT_EQ(query(from, tmpdir), "n\n" + std::to_string(c.records) + "\n") << name;
        for (const auto& [where, count] : c.where)
            EXPECT_EQ(query(from + " WHERE " + where, tmpdir), "n\n" + std::to_string(count) + "\n")
                << name << ": " << where;
    }
    expectNothingLeft();
}
