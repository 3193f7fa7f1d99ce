// The error log file: entry lines, the size limit across instances, and a log
// that cannot be written.
#include "app/error_log.hpp"
#include "app/exception_logger.hpp"
#include "logs/country.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;
using vantorial::app::ErrorLog;

namespace {

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class ErrorLogTest : public ::testing::Test {
protected:
    fs::path dir = fs::temp_directory_path() / ("vantorial-error-log-" + std::to_string(::getpid()));
    fs::path file = dir / "error.log";
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }
};

}  // namespace

TEST_F(ErrorLogTest, EntriesAreAppendedOneLineEach) {
    ErrorLog log(file.string());
    ASSERT_TRUE(log.add("/logs/a.log: line 3: cannot read the timestamp '[yesterday'", "10/16/2014 3:04:05 PM UTC"));
    ASSERT_TRUE(log.add("a > b\r\nsecond line\tend", "10/16/2014"));
    EXPECT_EQ(ReadAll(file),
              "[10/16/2014 3:04:05 PM UTC]Error>/logs/a.log: line 3: cannot read the timestamp '[yesterday'>\r\n"
              "[10/16/2014]Error>a >> b  second line end>\r\n");
    EXPECT_EQ(fs::status(file).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

TEST_F(ErrorLogTest, OldestEntriesGoWhenTheLimitWouldBePassed) {
    const std::size_t limit = 1000;
    {
        ErrorLog log(file.string(), limit);
        for (int i = 0; i < 30; ++i) ASSERT_TRUE(log.add("entry " + std::to_string(i) + std::string(20, 'x'), "t"));
    }
    // A later run measures the file on disk, so the limit holds across runs.
    ErrorLog again(file.string(), limit);
    for (int i = 30; i < 60; ++i) {
        ASSERT_TRUE(again.add("entry " + std::to_string(i) + std::string(20, 'x'), "t"));
        const std::string text = ReadAll(file);
        ASSERT_LE(text.size(), limit) << i;
        ASSERT_NE(text.find("entry " + std::to_string(i) + "xx"), std::string::npos) << i;  // the newest stays
    }
    const std::string text = ReadAll(file);
    EXPECT_EQ(text.substr(0, 9), "[t]Error>");  // whole entries only
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    EXPECT_EQ(text.find("entry 0x"), std::string::npos);
    EXPECT_EQ(text.find("entry 29x"), std::string::npos);
    EXPECT_GT(text.size(), limit / 2);  // only the oldest went
}

TEST_F(ErrorLogTest, AHugeEntryIsClippedToFit) {
    const std::size_t limit = 1000;
    ErrorLog log(file.string(), limit);
    ASSERT_TRUE(log.add("small", "t"));
    ASSERT_TRUE(log.add(std::string(5000, 'y'), "t"));
    const std::string text = ReadAll(file);
    EXPECT_LE(text.size(), limit);
    EXPECT_NE(text.find("y ...>\r\n"), std::string::npos);
}

TEST_F(ErrorLogTest, ALogThatCannotBeWrittenSaysWhyAndDoesNotThrow) {
    ErrorLog log((dir / "no-such-folder" / "error.log").string());
    EXPECT_FALSE(log.add("problem", "t"));
    EXPECT_NE(log.lastFailure().find("no-such-folder"), std::string::npos);
}

// Entries read back as they were written: ">" in the title survives as ">>" in
// the file, and the parse of every line gives time, severity and title.
TEST_F(ErrorLogTest, EntriesReadBackAfterARestart) {
    {
        ErrorLog log(file.string());
        ASSERT_TRUE(log.add("a > b >> c>", "1/2/2026 3:04:05 PM"));
        ASSERT_TRUE(log.add("", "1/2/2026"));
    }
    {
        std::ofstream junk(file, std::ios::app | std::ios::binary);
        junk << "no bracket here\r\n";
    }
    ErrorLog again(file.string());
    const auto entries = again.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].time, "1/2/2026 3:04:05 PM");
    EXPECT_EQ(entries[0].severity, "Error");
    EXPECT_EQ(entries[0].title, "a > b >> c>");
    EXPECT_EQ(entries[0].description, "");
    EXPECT_EQ(entries[1].title, "");

    struct Case { const char* line; const char* time; const char* severity; const char* title; const char* description; };
    for (const Case& c : {Case{"x[t]Warning>a>>b>rest", "t", "Warning", "a>b", "rest"},
                          Case{"[t]Odd>title>", "t", "Information", "title", ""},
                          Case{"[t]Error>>>>\r\n", "t", "Error", ">", ""}}) {
        const auto e = ErrorLog::ParseLine(c.line);
        ASSERT_TRUE(e) << c.line;
        EXPECT_EQ(e->time, c.time) << c.line;
        EXPECT_EQ(e->severity, c.severity) << c.line;
        EXPECT_EQ(e->title, c.title) << c.line;
        EXPECT_EQ(e->description, c.description) << c.line;
    }
    EXPECT_FALSE(ErrorLog::ParseLine("no bracket"));
    EXPECT_FALSE(ErrorLog::ParseLine("[no close"));
    // The line that did not parse goes at the next write.
    ASSERT_TRUE(again.add("third", "t"));
    EXPECT_EQ(ReadAll(file).find("no bracket"), std::string::npos);
}

// The newest whole lines up to the limit stay, not a fraction of it, also when the
// next run starts with a full file.
TEST_F(ErrorLogTest, TheLastLimitCharactersOfWholeLinesStayAcrossARestart) {
    const std::size_t limit = 1000;
    const std::string line = ErrorLog::EntryLine("entry 00 " + std::string(19, 'x'), "t");  // 40 bytes
    ASSERT_EQ(line.size(), 40u);
    {
        ErrorLog log(file.string(), limit);
        for (int i = 0; i < 25; ++i) ASSERT_TRUE(log.add("entry " + std::to_string(10 + i) + " " + std::string(19, 'x'), "t"));
    }
    EXPECT_EQ(ReadAll(file).size(), limit);
    ErrorLog again(file.string(), limit);
    ASSERT_TRUE(again.add("entry 99 " + std::string(19, 'x'), "t"));
    const std::string text = ReadAll(file);
    EXPECT_EQ(text.size(), limit);  // one line in, exactly one out
    EXPECT_EQ(text.find("entry 10 "), std::string::npos);
    EXPECT_EQ(text.substr(0, 15), "[t]Error>entry ");
    EXPECT_NE(text.find("entry 11 "), std::string::npos);
    EXPECT_NE(text.find("entry 99 "), std::string::npos);
}

// A file far larger than the limit (left by an older version) is read from its tail only.
TEST_F(ErrorLogTest, AnOversizedFileIsCutToItsNewestLines) {
    {
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < 100; ++i) out << "[t]Error>old " << i << ">\r\n";
    }
    ErrorLog log(file.string(), 200);
    ASSERT_TRUE(log.add("new", "t"));
    const std::string text = ReadAll(file);
    EXPECT_LE(text.size(), 200u);
    EXPECT_EQ(text.substr(0, 9), "[t]Error>");
    EXPECT_NE(text.find("old 99>"), std::string::npos);
    EXPECT_NE(text.find("[t]Error>new>\r\n"), std::string::npos);
}

namespace {

[[gnu::noinline]] void ThrowFromHere(int line[1]) {
    line[0] = __LINE__ + 1;
    throw std::runtime_error("bad value <a> here");
}

}  // namespace

// A throw that is caught still leaves its entries, with the file and line of the
// throw from the debug information; one of the library's own throws too.
TEST_F(ErrorLogTest, AThrownAndCaughtExceptionIsLoggedWithItsSourceLine) {
    ErrorLog log(file.string());
    int line[1] = {0};
    {
        vantorial::app::ExceptionLogger logger(log, [] { return std::string("T"); });
        try {
            ThrowFromHere(line);
        } catch (const std::exception&) {
        }
        try {
            vantorial::logs::GetIPNumber("1.2.3");
        } catch (const std::exception&) {
        }
        try {
            throw 42;
        } catch (int) {
        }
    }
    try {
        throw std::runtime_error("after the logger ended");
    } catch (const std::exception&) {
    }
    const std::string text = ReadAll(file);
    const auto entries = log.entries();
    ASSERT_GE(entries.size(), 15u) << text;
    EXPECT_EQ(entries[0].title, "");
    EXPECT_EQ(entries[1].title, "Exception std::runtime_error: bad value <a> here");
    EXPECT_NE(text.find("bad value <a>> here>"), std::string::npos);
    EXPECT_EQ(entries[2].title.rfind("  Exception occured at $", 0), 0u) << entries[2].title;
    EXPECT_NE(entries[2].title.find("error_log_test.cpp\", Line " + std::to_string(line[0]) + ")"), std::string::npos)
        << entries[2].title;
    EXPECT_NE(entries[2].title.find("ThrowFromHere"), std::string::npos) << entries[2].title;
    EXPECT_EQ(entries[3].title, "  Except frame-dump:");
    EXPECT_EQ(entries[4].title.rfind("    Frame at $", 0), 0u);
    EXPECT_NE(entries[4].title.find("(type: efkUnknown)"), std::string::npos);
    EXPECT_EQ(entries[5].title.rfind("      Code at $", 0), 0u);
    // The test body that called the thrower is among the frames.
    EXPECT_NE(text.find("AThrownAndCaughtExceptionIsLoggedWithItsSourceLine"), std::string::npos);
    EXPECT_NE(text.find("Exception vantorial::FormatError: '1.2.3' is not an IPv4 address"), std::string::npos);
    EXPECT_NE(text.find("country.cpp\", Line "), std::string::npos);
    EXPECT_NE(text.find("Exception int>"), std::string::npos);
    EXPECT_EQ(text.find("after the logger ended"), std::string::npos);
}

// A log that cannot be written does not disturb the exception.
TEST_F(ErrorLogTest, AnUnwritableLogLeavesTheExceptionAlone) {
    ErrorLog log((dir / "no-such-folder" / "error.log").string());
    vantorial::app::ExceptionLogger logger(log, [] { return std::string("T"); });
    try {
        throw std::out_of_range("still here");
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "still here");
    }
}

// A processor fault in a child process: the entries are appended before it ends
// with the signal; the parent goes on.
TEST_F(ErrorLogTest, AProcessorFaultLeavesAnOSExceptionEntry) {
    for (int sig : {SIGSEGV, SIGFPE}) {
        fs::remove(file);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ErrorLog log(file.string());
            vantorial::app::ExceptionLogger logger(log, [] { return std::string("T"); });
            if (sig == SIGSEGV) {
                volatile int* volatile nowhere = nullptr;
                *nowhere = 1;
            } else {
                volatile int seven = 7, zero = 0;
                volatile int x = seven / zero;
                (void)x;
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        const std::string text = ReadAll(file);
        EXPECT_NE(text.find(sig == SIGSEGV ? "]Error>Exception SIGSEGV: Access violation at address $00000000 (OS Exception)>\r\n"
                                           : "]Error>Exception SIGFPE: "),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(" (OS Exception)>\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("  Except frame-dump:>\r\n"), std::string::npos) << text;
        for (const auto& e : ErrorLog(file.string()).entries()) EXPECT_EQ(e.severity, "Error");
    }
}
