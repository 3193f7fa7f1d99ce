// The update check's two rules without a window: how versions compare and how
// the version tags are found in a download page; and its fetch against a page
// server that never answers.
#include "app/update_check.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using vantorial::app::CompareVersions;
using vantorial::app::JudgeVersions;
using vantorial::app::ScanVersionTags;

TEST(UpdateCheck, VersionsCompareNumberByNumber) {
    struct Case {
        const char* a;
        const char* b;
        std::optional<int> expected;
    };
    const Case cases[] = {
        {"1.2", "1.1", 1},
        {"1.1", "1.2", -1},
        {"1.10", "1.2", 1},  // not read as the decimal 1.1
        {"1.10", "1.1", 1},  // nor as equal to 1.1
        {"1.12", "1.2", 1},
        {"1.2", "1.10.3", -1},
        {"1.1", "1.1.0", 0},
        {"1.1", "1.1.7", -1},  // the release number counts
        {"1.1.0", "1.1", 0},
        {"2", "1.99.99", 1},
        {"01.002", "1.2", 0},
        {" 1.2\n", "1.2", 0},
        {"99999999999999999999999.1", "99999999999999999999998.9", 1},  // longer than any integer type
        {"1.2", "1.2", 0},
        {"", "1.2", std::nullopt},
        {"1.2beta", "1.2", std::nullopt},
        {"v1.2", "1.2", std::nullopt},
        {"1..2", "1.2", std::nullopt},
        {"1.2.", "1.2", std::nullopt},
        {".5", "0.5", std::nullopt},
        {"-1.2", "1.2", std::nullopt},
        {"1,2", "1.2", std::nullopt},
        {"1.2", "n/a", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.expected) << c.a << " against " << c.b;
}

TEST(UpdateCheck, VersionTagsAreFoundAnywhereInThePage) {
    struct Case {
        const char* page;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"<p>Latest: <span id=\"version\">1.2</span></p>", {"1.2"}},
        {"<span id=\"version\" class=\"big\" title=\"x\">2.0.1</span>", {"2.0.1"}},
        {"<SPAN ID=\"VERSION\">3.1</Span>", {"3.1"}},
        {"<span id=\"version\">1.2</span> and <span id=\"version\">1.3</span>", {"1.2", "1.3"}},
        {"<span id=\"version\">\n  1.4\n</span>", {"\n  1.4\n"}},
        {"<span id=\"version\"></span>", {""}},
        {"<span id=\"version\">1.5<b>x</b></span>", {"1.5<b>x</b>"}},
        {"<span id=\"versions\">1.2</span><span id=\"build\">7</span>", {}},
        {"<span id='version'>1.2</span>", {}},
        {"<span class=\"a\" id=\"version\">1.2</span>", {}},  // the id must come first
        {"<span id=\"version\">1.2", {}},                      // no end tag: nothing taken
        {"<span id=\"version\"", {}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(ScanVersionTags(c.page), c.expected) << c.page;
}

TEST(UpdateCheck, AnyNewerTagMakesTheVerdictAndUnreadableTagsAreKept) {
    const auto v = JudgeVersions({"1.0", "junk", "1.10", "1.2"}, "1.2.3");
    EXPECT_TRUE(v.newer);
    EXPECT_EQ(v.unreadable, std::vector<std::string>{"junk"});
    EXPECT_FALSE(JudgeVersions({"1.2", "1.2.3", "0.9"}, "1.2.3").newer);
    EXPECT_FALSE(JudgeVersions({}, "1.2.3").newer);
}

// A page server that takes the connection and never answers: the check ends at
// its first-byte deadline (lowered here) and says where and what timed out.
TEST(UpdateCheck, AServerThatNeverAnswersEndsAtTheDeadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 4), 0);  // the kernel completes the connection; nothing is ever read
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/download.html";
    ::setenv("VANTORIAL_HTTP_FIRST_BYTE_TIMEOUT", "1", 1);
    const std::atomic<bool> cancelled{false};
    const vantorial::app::UpdateCheckResult r = vantorial::app::FetchUpdatePage(url, cancelled);
    ::unsetenv("VANTORIAL_HTTP_FIRST_BYTE_TIMEOUT");
    ::close(fd);
    EXPECT_EQ(r.failure, "no answer within 1 s from " + url + ": first byte");
    EXPECT_TRUE(r.versions.empty());
}
