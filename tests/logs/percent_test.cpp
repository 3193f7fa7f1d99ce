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
    const std::string amazon = ProviderFolder(loc, StoreName("AKIAEXAMPLE"));
    EXPECT_EQ(CombinedLogPath(EndpointFolder(amazon, AmazonEndpointStorePath("mybucket/logs"))),
              "/data/Vantorial/AKIAEXAMPLE/mybucket/logs/combined.log");
    EXPECT_EQ(CombinedLogPath(EndpointFolder(ProviderFolder(loc, StoreName("Log Files")), StoreName("site"))),
              "/data/Vantorial/Log Files/site/combined.log");
    EXPECT_EQ(BucketOfEndpoint("mybucket/logs"), "mybucket");
    EXPECT_EQ(BucketOfEndpoint("mybucket"), "mybucket");
    EXPECT_EQ(S3LocalLogPath(ProviderFolder(loc, "AK"), "mybucket", "logs/E2.2014-10-01-00.abc.gz"),
              "/data/Vantorial/AK/mybucket/logs/E2.2014-10-01-00.abc");
    EXPECT_EQ(S3LocalLogPath(ProviderFolder(loc, "AK"), "b", "logs/2014-10-01-00-00-00-ABC"),
              "/data/Vantorial/AK/b/logs/2014-10-01-00-00-00-ABC");
    EXPECT_EQ(RackspaceLocalLogPath(EndpointFolder(ProviderFolder(loc, "bob"), "DFW region/site"),
                                    "site/2014/07/15/20/0a1b.log.gz"),
              "/data/Vantorial/bob/DFW region/site/2014/07/15/20/0a1b.log");
    EXPECT_EQ(CountryTablePath(loc), "/data/Vantorial/ip2nation.csv");
}

// A mapped name is one safe folder name: never empty, ".", "..", nor holding a separator
// or a control character, and no longer than an ordinary name may be.
void ExpectSafeFolderName(const std::string& folder, const std::string& from) {
    EXPECT_FALSE(folder.empty()) << from;
    EXPECT_NE(folder, ".") << from;
    EXPECT_NE(folder, "..") << from;
    EXPECT_LE(folder.size(), kStoreNameMaxBytes) << from;
    for (unsigned char c : folder) EXPECT_TRUE(c >= 0x20 && c != 0x7F && c != '/' && c != '\\') << from;
}

TEST(StorePaths, OrdinaryNamesStayAndOthersGetAReadablePrefixAndAHash) {
    const std::string longName(150, 'x');
    struct Case {
        std::string name;
        bool ordinary;
        std::string readable;  // the folder name up to its "~" and hash, for a name that is not ordinary
    } cases[] = {
        {"site", true, ""},
        {"Log Files", true, ""},
        {"AKIAEXAMPLE", true, ""},
        {"café logs", true, ""},
        {"o'brien & co", true, ""},
        {std::string(kStoreNameMaxBytes, 'a'), true, ""},
        {"...hidden", true, ""},
        {"../../escape", false, "___.._escape"},
        {"..", false, "__"},
        {".", false, "_"},
        {"", false, "_"},
        {"a/b", false, "a_b"},
        {"a\\b", false, "a_b"},
        {"tab\there", false, "tab_here"},
        {"new\nline", false, "new_line"},
        {"bad\xff"
         "byte",
         false, "bad_byte"},
        {"c1\xc2\x85"
         "control",
         false, "c1__control"},
        {longName, false, std::string(kStoreNameReadableBytes, 'x')},
        {"config.xml", false, "config.xml"},
        {"Error.Log", false, "Error.Log"},
        {"combined.log", false, "combined.log"},
        {"Combined.Log.Columns", false, "Combined.Log.Columns"},
        {"x~0123456789AB", false, "x~0123456789AB"},  // shaped like a hashed name
    };
    for (const Case& c : cases) {
        const std::string folder = StoreName(c.name);
        EXPECT_EQ(IsOrdinaryStoreName(c.name), c.ordinary) << c.name;
        ExpectSafeFolderName(folder, c.name);
        if (c.ordinary) {
            EXPECT_EQ(folder, c.name);
            continue;
        }
        EXPECT_EQ(folder.size(), c.readable.size() + 1 + kStoreHashDigits) << c.name;
        EXPECT_EQ(folder.substr(0, c.readable.size() + 1), c.readable + "~") << c.name;
        EXPECT_FALSE(IsOrdinaryStoreName(folder)) << folder;  // no ordinary name can be mistaken for it
        EXPECT_EQ(StoreName(c.name), folder);                 // stable
    }
    // A multi-byte character is never cut in the readable prefix: 13 euro signs fit in 40 bytes.
    std::string euros = "/";
    for (int i = 0; i < 20; ++i) euros += "\xe2\x82\xac";
    const std::string folder = StoreName(euros);
    EXPECT_EQ(folder.substr(0, 41), "_" + euros.substr(1, 39) + "~");

    // Different names, different folders, also when letter case is ignored.
    EXPECT_NE(StorePathKey(StoreName("a/b")), StorePathKey(StoreName("a\\b")));
    EXPECT_NE(StorePathKey(StoreName(longName)), StorePathKey(StoreName(longName + "y")));
    EXPECT_NE(StorePathKey(StoreNameFor("logs", "1")), StorePathKey(StoreNameFor("logs", "2")));
    EXPECT_EQ(StorePathKey("Log Files/Site"), "log files/site");
}

TEST(StorePaths, AmazonEndpointsKeepTheirBucketAndPrefixFolders) {
    EXPECT_EQ(AmazonEndpointStorePath("mybucket/logs"), "mybucket/logs");
    EXPECT_EQ(AmazonEndpointStorePath("mybucket/cdn/2014"), "mybucket/cdn/2014");
    EXPECT_EQ(AmazonEndpointStorePath("mybucket"), "mybucket");
    // A prefix that would climb out, or has an empty level, is one hashed folder in the bucket's.
    for (const char* subject : {"mybucket/../../x", "mybucket/logs/", "mybucket/a//b", "mybucket/a/b/c/d/e/f/g/h/i"}) {
        const std::string path = AmazonEndpointStorePath(subject);
        ASSERT_EQ(path.rfind("mybucket/", 0), 0u) << subject;
        ExpectSafeFolderName(path.substr(9), subject);
    }
    EXPECT_NE(AmazonEndpointStorePath("mybucket/logs/"), AmazonEndpointStorePath("mybucket/logs"));
    // An unsafe bucket name is mapped too.
    EXPECT_EQ(AmazonEndpointStorePath("../x").find(".."), std::string::npos);

    // Per-file logs follow the remote names level by level and never leave the provider folder.
    EXPECT_EQ(S3LocalLogPath("/s/AK/", "b", "../../../etc/passwd.gz").rfind("/s/AK/b/__~", 0), 0u);
    EXPECT_EQ(RackspaceLocalLogPath("/s/bob/DFW region/site", "site/../../x.log.gz").find("/../"), std::string::npos);
    EXPECT_EQ(RackspaceLocalLogPath("/s/bob/DFW region/site", "../../x.log.gz").find("/../"), std::string::npos);
    EXPECT_NE(S3LocalLogPath("/s/AK/", "b", "logs/combined.log.gz"), "/s/AK/b/logs/combined.log");
}
