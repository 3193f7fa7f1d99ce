// The error log file: entry lines, the size limit across instances, and a log
// that cannot be written.
#include "app/error_log.hpp"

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
