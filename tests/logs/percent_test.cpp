#include "logs/canonical.hpp"
#include "logs/percent.hpp"

#include <gtest/gtest.h>

using namespace vantorial::logs;

TEST(PercentDecode, OnePass) {
    const std::pair<const char*, const char*> cases[] = {
        {"a%2Fb", "a/b"},
        {"%C3%A9", "\xC3\xA9"},
        {"%u00e9", "\xC3\xA9"},
        {"%uD83D%uDE00", "\xF0\x9F\x98\x80"},  // a surrogate pair joins into one character
        {"%uD83D", "\xEF\xBF\xBD"},            // a lone surrogate is replaced
        {"a+b", "a+b"},                        // "+" is not decoded
        {"%zzab", "ab"},                       // bad digits: "%" and two characters dropped
        {"%uzzzzzq", "zq"},                    // after "u": five characters dropped
        {"end%4", "end"},                       // too short at the end
        {"%20", "+"},                          // a decoded space never separates values
        {"a%0Ab", "a%0Ab"},                    // a decoded line break stays text
        {"a%09b", "a%09b"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(PercentDecode(in), out) << in;
}

TEST(PercentDecode, TwoPassesKeepUtf8FromTheFirst) {
    EXPECT_EQ(PercentDecodeTwice("%C3%A9"), "\xC3\xA9");
    EXPECT_EQ(PercentDecodeTwice("%25C3%25A9"), "\xC3\xA9");
    EXPECT_EQ(PercentDecodeTwice("%253A"), ":");
    EXPECT_EQ(PercentDecodeTwice("%250A"), "%0A");  // encoded twice, still no line break
    EXPECT_EQ(PercentDecodeTwice("100%2525"), "100%");
}

TEST(CloudFront, Normalisation) {
    const std::pair<const char*, const char*> cases[] = {
        {"Mozilla/5.0%2520(Windows)", "Mozilla/5.0+(Windows)\r\n"},
        {"%253A", ":\r\n"},
        {"a\tb\tc", "a b c\r\n"},
        {"caf%25C3%25A9\tx", "caf\xC3\xA9 x\r\n"},
        {"q=%2522x%2522", "q=\"x\"\r\n"},
        {"bad%\tnext", "bad next\r\n"},            // a broken escape never eats a separator
        {"a%250Ab\tc", "a%0Ab c\r\n"},               // nor adds a line
        {"a%2509b\tc", "a%09b c\r\n"},               // nor a field
        {"l1\nl2\r\n", "l1\r\nl2\r\n"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(NormalizeCloudFront(in), out) << in;
}

TEST(StorePaths, FolderStructure) {
    const std::string loc = "/data/Vantorial/";
    EXPECT_EQ(CombinedLogPath(loc, "AKIAEXAMPLE", "mybucket/logs"), "/data/Vantorial/AKIAEXAMPLE/mybucket/logs/combined.log");
    EXPECT_EQ(CombinedLogPath(loc, "Log Files", "site"), "/data/Vantorial/Log Files/site/combined.log");
    EXPECT_EQ(BucketOfEndpoint("mybucket/logs"), "mybucket");
    EXPECT_EQ(BucketOfEndpoint("mybucket"), "mybucket");
    EXPECT_EQ(S3LocalLogPath(ProviderFolder(loc, "AK"), "mybucket", "logs/E2.2014-10-01-00.abc.gz"),
              "/data/Vantorial/AK/mybucket/logs/E2.2014-10-01-00.abc");
    EXPECT_EQ(S3LocalLogPath(ProviderFolder(loc, "AK"), "b", "logs/2014-10-01-00-00-00-ABC"),
              "/data/Vantorial/AK/b/logs/2014-10-01-00-00-00-ABC");
    EXPECT_EQ(RackspaceLocalLogPath(ProviderFolder(loc, "bob"), "site/2014/07/15/20/0a1b.log.gz"),
              "/data/Vantorial/bob/site/2014/07/15/20/0a1b.log");
    EXPECT_EQ(CountryTablePath(loc), "/data/Vantorial/ip2nation.csv");
}
