// Storing fetched cloud logs and combining them: real files in a fresh folder,
// bodies handed over as open anonymous files the way the fetch stage keeps them.
#include "logs/canonical.hpp"
#include "logs/country.hpp"
#include "logs/error.hpp"
#include "logs/output_file.hpp"
#include "logs/text_lines.hpp"
#include "sources/sync/combine.hpp"
#include "sources/sync/file_list.hpp"
#include "sources/sync/store_log.hpp"
#include "test_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace vantorial;
using namespace vantorial::sources;
using testfiles::TempDir;

namespace {

std::string fixture(const std::string& name) {
    return testfiles::read(std::string(VANTORIAL_FIXTURES) + "/logs/" + name);
}

std::vector<std::string> linesOf(const fs::path& p) {
    std::vector<std::string> out;
    const std::string text = testfiles::read(p);
    for (auto l : logs::SplitLines(text)) out.emplace_back(l);
    return out;
}

std::size_t values(const std::string& record) {
    return static_cast<std::size_t>(std::count(record.begin(), record.end(), ' ')) + 1;
}

std::string noteOf(const std::string& key, const StoredLog& r) {
    StoreLogRequest req;
    req.remoteName = key;
    return StoredLogNote(req, r);
}

std::string lastValue(const std::string& record) { return record.substr(record.rfind(' ') + 1); }

// An open anonymous file holding `bytes`, its offset left at the end as a fetch leaves it.
struct Body {
    int fd = -1;
    Body(const fs::path& folder, const std::string& bytes) {
        fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("O_TMPFILE");
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("write");
    }
    ~Body() { ::close(fd); }
};

class Context : public FlagContext {
public:
    std::vector<std::string> errors;
    int cancelAtPump = 0, pumps = 0;
    void status(std::string_view) override {}
    void pump() override {
        if (++pumps == cancelAtPump) requestCancel();
    }
    bool confirm(std::string_view) override { return false; }
    void message(std::string_view) override {}
    void logError(std::string_view t) override { errors.emplace_back(t); }
};

class CloudSync : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path dir = tmp.path;
    fs::path work = dir / "work";
    fs::path provider = dir / "store" / "AKIAEXAMPLE";
    StorePlace place{provider.string() + "/", "mybucket", true, (provider / "mybucket" / "logs").string()};
    std::shared_ptr<const logs::CountryTable> table;

    void SetUp() override {
        fs::create_directories(work);
        const std::string csv = (dir / "ip2nation.csv").string();
        logs::UpdateCountryDatabase(std::string(VANTORIAL_FIXTURES) + "/logs/ip2nation.sql", csv);
        table = logs::CountryTableFor(csv);
    }

    StoredLog store(const std::string& key, const std::string& bytes, bool countries = true,
                    const std::atomic<bool>* cancel = nullptr, InflateLimits limits = {}) {
        Body body(work, bytes);
        StoreLogRequest r;
        r.remoteName = key;
        r.localLogPath = LocalLogPath(place, key);
        r.variant = AmazonVariantOf(key);
        if (countries) r.countries = table;
        r.limits = limits;
        r.cancel = cancel;
        return StoreFetchedLog(body.fd, r);
    }

    // Every file below `folder`, as paths relative to it.
    static std::vector<std::string> filesBelow(const fs::path& folder) {
        std::vector<std::string> out;
        if (!fs::exists(folder)) return out;
        for (auto& e : fs::recursive_directory_iterator(folder))
            if (!e.is_directory()) out.push_back(fs::relative(e.path(), folder).string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // A CloudFront log of one distribution whose records ask for `uris`.
    static std::string cloudFrontLog(const std::vector<std::string>& uris) {
        const std::string text = fixture("cloudfront.log");
        auto lines = logs::SplitLines(text);
        std::string s = std::string(lines[0]) + "\n" + std::string(lines[1]) + "\n";
        for (const std::string& uri : uris) {
            std::string rec(lines[2]);
            rec.replace(rec.find("/index.html"), 11, uri);
            s += rec + "\n";
        }
        return s;
    }
};

}  // namespace

TEST(FileListText, ParseAndFormat) {
    struct Case {
        std::string text;
        std::vector<std::string> names;
    } cases[] = {
        {"", {}},
        {"a/x.gz\r\nb/y.gz\r\n", {"a/x.gz", "b/y.gz"}},
        {"a\nb", {"a", "b"}},
        {"a\rb\r\n\r\nc\n", {"a", "b", "c"}},
        {"\r\n", {}},
    };
    for (const Case& c : cases) {
        auto list = FileList::parse(c.text);
        EXPECT_EQ(list.names, c.names) << c.text;
        EXPECT_EQ(FileList::parse(list.format()).names, c.names);
    }
    EXPECT_EQ((FileList{{"a/x.gz", "b"}}).format(), "a/x.gz\r\nb\r\n");
}

TEST(FileListText, LocalLogPaths) {
    StorePlace amazon{"/s/AKIA/", "mybucket", true, "/s/AKIA/mybucket/logs"};
    EXPECT_EQ(LocalLogPath(amazon, "logs/E2ABC.2019-12-04-21.abcd.gz"), "/s/AKIA/mybucket/logs/E2ABC.2019-12-04-21.abcd");
    EXPECT_EQ(LocalLogPath(amazon, "logs/2014-02-06-00-00-38-5EXAMPLE"), "/s/AKIA/mybucket/logs/2014-02-06-00-00-38-5EXAMPLE");
    StorePlace rackspace{"/s/user1/", "", false, "/s/user1/cdn1"};
    EXPECT_EQ(LocalLogPath(rackspace, "cdn1/2014/10/16/00/a.log.gz"), "/s/user1/cdn1/2014/10/16/00/a.log");
    EXPECT_EQ(AmazonVariantOf("logs/a.gz"), FetchedLogVariant::CloudFront);
    EXPECT_EQ(AmazonVariantOf("logs/a"), FetchedLogVariant::S3Access);

    // Keys that try to climb out, name absolute paths or hide separators stay below the bucket.
    for (const std::string key : {"../../../escape", "/etc/passwd", "logs/../../../../x.gz", "..\\..\\x",
                                  "logs/\x01\x1b[2J", "logs/./a", "logs//a", "logs/a/"}) {
        for (const StorePlace& p : {amazon, rackspace}) {
            const std::string base = p.amazon ? "/s/AKIA/mybucket/" : "/s/user1/";
            const fs::path path = LocalLogPath(p, key);
            const std::string normal = path.lexically_normal().string();
            EXPECT_EQ(normal.rfind(base, 0), 0u) << key << " -> " << path;
            EXPECT_EQ(normal, path.string()) << key << " has levels that move: " << path;
            for (char c : path.string()) EXPECT_FALSE(c == '\\' || static_cast<unsigned char>(c) < 32) << path;
        }
    }
}

TEST_F(CloudSync, S3AccessLogWithAndWithoutCountries) {
    for (bool countries : {true, false}) {
        const std::string key = countries ? "logs/2014-02-06-00-00-38-A" : "logs/2014-02-06-00-00-38-B";
        auto r = store(key, fixture("s3_access.log"), countries);
        ASSERT_TRUE(r.stored) << r.failure;
        EXPECT_EQ(r.records, 3u);
        EXPECT_EQ(r.malformedLines, 0u);
        EXPECT_EQ(noteOf(key, r), "");
        auto lines = linesOf(LocalLogPath(place, key));
        ASSERT_EQ(lines.size(), 3u);  // records only, no directive lines
        for (auto& l : lines) EXPECT_EQ(values(l), countries ? 13u : 12u) << l;
        EXPECT_EQ(lines[1].substr(0, 30), "2014-02-06 00:00:38 192.0.2.3 ");
        EXPECT_NE(lines[1].find(" REST.GET.OBJECT "), std::string::npos);
        if (countries) {
            EXPECT_EQ(lastValue(lines[1]), "Cote+D'Ivoire");
            EXPECT_EQ(lastValue(lines[2]), "-");  // an IPv6 client, outside the table's IPv4 ranges
        }
    }
    EXPECT_EQ(filesBelow(provider), (std::vector<std::string>{"mybucket/logs/2014-02-06-00-00-38-A",
                                                              "mybucket/logs/2014-02-06-00-00-38-B"}));
}

TEST_F(CloudSync, CloudFrontGzipWithAndWithoutCountries) {
    const std::string sourceText = fixture("cloudfront.log");
    const auto source = logs::SplitLines(sourceText);
    for (bool countries : {true, false}) {
        const std::string key = std::string("cf/E2X.2019-12-04-21.") + (countries ? "a" : "b") + ".gz";
        auto r = store(key, testfiles::gzip(fixture("cloudfront.log")), countries);
        ASSERT_TRUE(r.stored) << r.failure;
        const fs::path path = LocalLogPath(place, key);
        EXPECT_EQ(path.filename(), std::string("E2X.2019-12-04-21.") + (countries ? "a" : "b"));
        auto lines = linesOf(path);
        ASSERT_EQ(lines.size(), source.size());
        EXPECT_EQ(r.records, source.size() - 2);
        EXPECT_EQ(lines[0], source[0]);
        EXPECT_EQ(lines[1], std::string(source[1]) + (countries ? " c-country" : ""));
        const std::size_t fields = values(lines[1]) - 1;
        for (std::size_t i = 2; i < lines.size(); ++i) EXPECT_EQ(values(lines[i]), fields) << lines[i];
        // "%2520" is a "+", other values are decoded twice, tabs are spaces.
        EXPECT_NE(lines[2].find(" Mozilla/5.0+(Windows+NT+10.0;+Win64;+x64)"), std::string::npos) << lines[2];
        EXPECT_NE(lines[3].find(" /caf\xC3\xA9/menu.html "), std::string::npos) << lines[3];
        EXPECT_NE(lines[3].find(" http://www.example.com/a:b "), std::string::npos) << lines[3];
        EXPECT_EQ(lines[2].find('\t'), std::string::npos);
        if (countries) {
            EXPECT_EQ(lastValue(lines[2]), "Cote+D'Ivoire");
        }
    }
}

// A body that is damaged, empty or not a log of its kind stores nothing: no file
// at the local log path (it would count as stored for good) and no temporary file.
TEST_F(CloudSync, BadBodiesStoreNothing) {
    const std::string cf = testfiles::gzip(cloudFrontLog(std::vector<std::string>(2000, "/page.html")));
    std::string corrupt = cf;
    for (std::size_t i = 40; i < 200; ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
    // A header, then a member of 8 MB of one record: past a limit of 1 MB.
    const std::string oneRecord = cloudFrontLog({"/b"});
    const std::string bomb = testfiles::gzip(cloudFrontLog({})) +
                             testfiles::gzipBomb(8u << 20, std::string(logs::SplitLines(oneRecord)[2]) + "\n");
    const std::string errorDocument =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchKey</Code>"
        "<Message>The specified key does not exist.</Message></Error>\n";
    struct Case {
        const char* what;
        std::string key, body, failure;
        InflateLimits limits;
    } cases[] = {
        {"truncated gzip", "cf/a.gz", cf.substr(0, cf.size() / 2), "the body is damaged (truncated", {}},
        {"corrupt gzip", "cf/b.gz", corrupt, "the body is damaged (corrupt compressed data", {}},
        {"error document for a gzip", "cf/c.gz", errorDocument, "not a gzip file", {}},
        {"empty gzip body", "cf/d.gz", "", "not a gzip file", {}},
        {"gzip of another log", "cf/e.gz", testfiles::gzip(testfiles::clfLines(3)), "not a CloudFront log", {}},
        {"records before any #Fields line",
         "cf/k.gz",
         testfiles::gzip("#Version: 1.0\n2019-12-04\t21:02:31\tLAX1-C3\n"),
         "not a CloudFront log: no #Fields line before its first record",
         {}},
        {"compression bomb", "cf/f.gz", bomb, "inflates past the limit", InflateLimits{1u << 20, 250, 1u << 20}},
        {"error document for an access log",
         "logs/g",
         errorDocument,
         "no line reads as a record of an S3 server access log (line 1:",
         {}},
        {"empty access log", "logs/h", "", "the fetched body is empty", {}},
    };
    for (const Case& c : cases) {
        auto r = store(c.key, c.body, true, nullptr, c.limits);
        EXPECT_FALSE(r.stored) << c.what;
        EXPECT_FALSE(r.cancelled) << c.what;
        EXPECT_NE(r.failure.find(c.failure), std::string::npos) << c.what << ": " << r.failure;
        EXPECT_FALSE(fs::exists(LocalLogPath(place, c.key))) << c.what;
        EXPECT_EQ(noteOf(c.key, r).rfind(c.key + ": not stored: ", 0), 0u) << noteOf(c.key, r);
    }
    EXPECT_EQ(filesBelow(provider), std::vector<std::string>{});
}

// A whole compressed log without records (an hour without requests) is a log all
// the same: stored with its header, so that it is not fetched again, and combined
// adding no record. A header followed by lines that do not read is not such a log.
TEST_F(CloudSync, LogsWithoutRecordsAreStoredOnce) {
    const std::string header = cloudFrontLog({});
    struct Case {
        const char* what;
        std::string key, body;
        std::size_t lines;  // of the stored log; npos: not stored
        std::string note;
    } cases[] = {
        {"header alone", "cf/E2X.2019-12-04-21.a.gz", testfiles::gzip(header), 2, ""},
        {"header and blank lines", "cf/E2X.2019-12-04-22.b.gz", testfiles::gzip(header + "\n\n"), 2, ""},
        {"gzip of nothing", "cf/E2X.2019-12-04-23.c.gz", testfiles::gzip(""), 0, ""},
        {"header and a line that does not read", "cf/E2X.2019-12-05-00.d.gz", testfiles::gzip(header + "x y\n"),
         std::string::npos, ""},
        // The newer CloudFront logging's JSON output, in a file named like a W3C one: a kind
        // not read, named, and remembered so that it is neither fetched nor told again.
        {"JSON output", "cf/E2X.2019-12-05-02.j.gz",
         testfiles::gzip("{\"date\":\"2019-12-04\",\"time\":\"21:02:31\",\"x-edge-location\":\"LAX1-C3\",\"c-ip\":"
                         "\"192.0.2.100\",\"cs-uri-stem\":\"/index.html\",\"sc-status\":\"200\"}\n"),
         0,
         "cf/E2X.2019-12-05-02.j.gz: left out: a CloudFront log in JSON output, a kind of log this program does "
         "not read (kept as a log without records, so it is not fetched again)"},
    };
    FileList list;
    for (const Case& c : cases) {
        auto r = store(c.key, c.body);
        EXPECT_EQ(r.stored, c.lines != std::string::npos) << c.what << ": " << r.failure;
        EXPECT_EQ(r.empty, r.stored) << c.what;
        EXPECT_EQ(r.records, 0u) << c.what;
        if (!r.stored) continue;
        EXPECT_EQ(noteOf(c.key, r), c.note) << c.what;
        EXPECT_EQ(linesOf(LocalLogPath(place, c.key)).size(), c.lines) << c.what;
        list.names.push_back(c.key);
    }
    EXPECT_TRUE(NewLogs(place, list).empty());
    list.names.push_back("cf/E2X.2019-12-05-01.e.gz");
    ASSERT_TRUE(store(list.names.back(), testfiles::gzip(cloudFrontLog({"/a", "/b"}))).stored);
    Context ctx;
    auto combined = Combine({place, list}, ctx);
    EXPECT_EQ(combined.combinedLogs, 5u);
    EXPECT_EQ(combined.records, 2u);
    EXPECT_EQ(ctx.errors, std::vector<std::string>{});
}

TEST_F(CloudSync, MalformedLinesAreCountedAndSkipped) {
    const std::string text = fixture("s3_access.log");
    auto lines = logs::SplitLines(text);
    const std::string body = std::string(lines[0]) + "\nthis is not a log line\n" + std::string(lines[1]) + "\n";
    auto r = store("logs/m", body);
    ASSERT_TRUE(r.stored) << r.failure;
    EXPECT_EQ(r.records, 2u);
    EXPECT_EQ(r.malformedLines, 1u);
    EXPECT_EQ(r.malformedAt, std::vector<std::uint64_t>{2});
    EXPECT_EQ(noteOf("logs/m", r).rfind("logs/m: 1 malformed line skipped (line 2; line 2: ", 0), 0u)
        << noteOf("logs/m", r);
    EXPECT_EQ(linesOf(LocalLogPath(place, "logs/m")).size(), 2u);
}

TEST_F(CloudSync, CancelStoresNothing) {
    std::atomic<bool> cancel{true};
    auto r = store("cf/x.gz", testfiles::gzip(cloudFrontLog({"/a"})), true, &cancel);
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(r.stored);
    EXPECT_EQ(filesBelow(provider), std::vector<std::string>{});
    EXPECT_NE(noteOf("cf/x.gz", r).find("fetched again by the next run"), std::string::npos);
}

TEST_F(CloudSync, KeysThatClimbStayInsideTheStore) {
    const std::string s3 = fixture("s3_access.log");
    for (const std::string key : {"../../../../escape", "/tmp/abs", "logs/..\\..\\x", "logs/\x01ctl", ".."}) {
        auto r = store(key, s3);
        EXPECT_TRUE(r.stored) << key << ": " << r.failure;
    }
    // Nothing was written outside the bucket's folder of the store.
    for (const std::string& f : filesBelow(dir)) {
        if (f == "ip2nation.csv") continue;
        EXPECT_EQ(f.rfind("store/AKIAEXAMPLE/mybucket/", 0), 0u) << f;
    }
    EXPECT_EQ(filesBelow(provider / "mybucket").size(), 5u);
}

TEST_F(CloudSync, AlreadyStoredLogsAreSkipped) {
    const FileList list{{"logs/a", "logs/b", "logs/a", "logs/c.gz", "logs/c"}};
    ASSERT_TRUE(store("logs/b", fixture("s3_access.log")).stored);
    EXPECT_TRUE(IsStored(LocalLogPath(place, "logs/b")));
    // "logs/c.gz" and "logs/c" share a local log path: one log.
    EXPECT_EQ(NewLogs(place, list), (std::vector<std::string>{"logs/a", "logs/c.gz"}));

    // A link at a local log path is no stored log, and storing never writes through it.
    const fs::path elsewhere = dir / "elsewhere.log";
    testfiles::write(elsewhere, "keep me\n");
    fs::create_symlink(elsewhere, LocalLogPath(place, "logs/a"));
    EXPECT_FALSE(IsStored(LocalLogPath(place, "logs/a")));
    auto r = store("logs/a", fixture("s3_access.log"));
    EXPECT_FALSE(r.stored);
    EXPECT_NE(r.failure.find("is a symbolic link"), std::string::npos) << r.failure;
    EXPECT_EQ(testfiles::read(elsewhere), "keep me\n");
}

TEST_F(CloudSync, CombineCloudFrontLogsInListOrder) {
    ASSERT_TRUE(store("cf/E2X.1.gz", testfiles::gzip(cloudFrontLog({"/one/a", "/one/b"}))).stored);
    ASSERT_TRUE(store("cf/E2X.2.gz", testfiles::gzip(cloudFrontLog({"/two/a"}))).stored);
    ASSERT_TRUE(store("cf/E2X.3.gz", testfiles::gzip(cloudFrontLog({"/three/a", "/three/b"}))).stored);
    ASSERT_TRUE(store("cf/E2X.0-earlier.gz", testfiles::gzip(cloudFrontLog({"/not/listed"}))).stored);
    ASSERT_FALSE(fs::exists(place.endpointFolder));

    Context ctx;
    CombineRequest req{place, FileList{{"cf/E2X.3.gz", "cf/E2X.missing.gz", "cf/E2X.1.gz", "cf/E2X.2.gz"}}};
    auto r = Combine(req, ctx);
    auto lines = linesOf(r.combinedLogPath);
    EXPECT_EQ(r.combinedLogPath, place.endpointFolder + "/combined.log");
    const std::string sourceText = fixture("cloudfront.log");
    const auto source = logs::SplitLines(sourceText);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], source[0]);
    EXPECT_EQ(lines[1], std::string(source[1]) + " c-country");
    const char* order[] = {"/three/a", "/three/b", "/one/a", "/one/b", "/two/a"};
    for (int i = 0; i < 5; ++i) EXPECT_NE(lines[2 + i].find(std::string(" ") + order[i] + " "), std::string::npos) << i;
    EXPECT_EQ(r.records, 5u);
    EXPECT_EQ(r.combinedLogs, 3u);
    EXPECT_EQ(r.listed, 4u);
    EXPECT_EQ(r.missing, 1u);
    EXPECT_TRUE(r.written);
    ASSERT_EQ(ctx.errors.size(), 1u);
    EXPECT_EQ(ctx.errors[0].rfind("cf/E2X.missing.gz: not stored (", 0), 0u) << ctx.errors[0];
    EXPECT_EQ(CombineSummary(r), "5 records from 3 of 4 listed logs, 1 not stored -> " + r.combinedLogPath);
    EXPECT_EQ(filesBelow(place.endpointFolder), (std::vector<std::string>{"combined.log", "combined.log.manifest"}));
}

TEST_F(CloudSync, CombineDefaultLayoutAndLogsOfAnotherLayout) {
    const std::string s3 = fixture("s3_access.log");
    ASSERT_TRUE(store("logs/1", s3).stored);
    ASSERT_TRUE(store("logs/2", s3).stored);
    ASSERT_TRUE(store("logs/3-plain", s3, false).stored);
    ASSERT_TRUE(store("logs/4.gz", testfiles::gzip(cloudFrontLog({"/x"}))).stored);
    // A stored log of records the report would drop: no such day, no such time, a status that is no number.
    const std::string good = "2014-02-06 00:00:38 192.0.2.3 - GET /a - 200 5 - - - X\r\n";
    testfiles::write(LocalLogPath(place, "logs/5-bad"),
                     good + "2014-02-30 00:00:38 192.0.2.3 - GET /b - 200 5 - - - X\r\n" +
                         "2014-02-06 24:00:00 192.0.2.3 - GET /c - 200 5 - - - X\r\n" +
                         "2014-02-06 00:00:38 192.0.2.3 - GET /d - OK 5 - - - X\r\n");
    // Stored logs whose header lays out nothing, or that hold no record, never decide the header.
    testfiles::write(LocalLogPath(place, "logs/6-header-only"), "#Version: 1.0\r\n#Fields: date time x\r\n#x\r\n");
    testfiles::write(LocalLogPath(place, "logs/7-no-fields"), "#Version: 1.0\r\n#Fields: -\r\n2014-02-06\r\n");
    struct Case {
        std::vector<std::string> names;
        std::string fieldsLine;
        std::uint64_t records, leftOut;
        std::string note;  // every note holds it
    } cases[] = {
        {{}, std::string(logs::kFieldsLineWithCountry), 0, 0, ""},
        {{"logs/1", "logs/2"}, std::string(logs::kFieldsLineWithCountry), 6, 0, ""},
        {{"logs/3-plain"}, std::string(logs::kFieldsLine), 3, 0, ""},
        // A log kept without countries keeps its records, with "-" as their country.
        {{"logs/3-plain", "logs/1"},
         std::string(logs::kFieldsLineWithCountry),
         6,
         0,
         "logs/3-plain: combined; its fields differ from the combined log's, so its values were placed by field "
         "name (\"-\" for c-country; left out: none)"},
        // S3 values under CloudFront's names would be a wrong report: another kind is left out.
        {{"logs/1", "logs/4.gz", "logs/2"},
         linesOf(LocalLogPath(place, "logs/4"))[1],
         1,
         2,
         ": left out: its fields ("},
        // Only the records the report reads are combined and counted.
        {{"logs/1", "logs/5-bad"},
         std::string(logs::kFieldsLineWithCountry),
         4,
         0,
         "logs/5-bad: combined; in " + LocalLogPath(place, "logs/5-bad") + ", 3 lines that are not records"},
        {{"logs/1", "logs/6-header-only", "logs/7-no-fields"},
         std::string(logs::kFieldsLineWithCountry),
         3,
         1,
         "logs/7-no-fields: left out: " + LocalLogPath(place, "logs/7-no-fields") +
             ": its #Fields line holds \"-\" where a field name belongs"},
    };
    for (const Case& c : cases) {
        Context ctx;
        auto r = Combine({place, FileList{c.names}}, ctx);
        auto lines = linesOf(r.combinedLogPath);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], c.fieldsLine);
        EXPECT_EQ(r.records, c.records);
        EXPECT_EQ(lines.size(), c.records + 2);
        EXPECT_EQ(r.leftOut, c.leftOut);
        EXPECT_EQ(ctx.errors.empty(), c.note.empty());
        for (auto& e : ctx.errors) EXPECT_NE(e.find(c.note), std::string::npos) << e;
        for (std::size_t i = 2; i < lines.size(); ++i) EXPECT_EQ(values(lines[i]) + 1, values(lines[1])) << lines[i];
    }
    Context ctx;
    auto lines = linesOf(Combine({place, FileList{{"logs/3-plain", "logs/1"}}}, ctx).combinedLogPath);
    EXPECT_EQ(lastValue(lines[2]), "-");
    EXPECT_EQ(lastValue(lines[5]), "Cote+D'Ivoire");
    EXPECT_EQ(lines[2].substr(0, lines[2].rfind(' ')), lines[5].substr(0, lines[5].rfind(' ')));
}

// CloudFront has added fields over the years: a log of an older field list keeps
// its records, each value under its own name, "-" for the fields it lacks.
TEST_F(CloudSync, CombineCloudFrontLogsOfTwoFieldLists) {
    const std::string text = cloudFrontLog({"/old"});
    auto src = logs::SplitLines(text);
    auto cut = [](std::string_view line, char sep, std::size_t keep) {
        std::size_t at = 0;
        for (std::size_t k = 0; k < keep && at != std::string_view::npos; ++k) at = line.find(sep, at + 1);
        return std::string(line.substr(0, at));
    };
    const std::string older = std::string(src[0]) + "\n" + cut(src[1], ' ', 27) + "\n" + cut(src[2], '\t', 26) + "\n";
    ASSERT_TRUE(store("cf/E2X.1.gz", testfiles::gzip(older)).stored);
    ASSERT_TRUE(store("cf/E2X.2.gz", testfiles::gzip(cloudFrontLog({"/new"}))).stored);
    Context ctx;
    auto r = Combine({place, FileList{{"cf/E2X.1.gz", "cf/E2X.2.gz"}}}, ctx);
    auto lines = linesOf(r.combinedLogPath);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], std::string(src[1]) + " c-country");
    EXPECT_EQ(r.records, 2u);
    EXPECT_EQ(r.leftOut, 0u);
    EXPECT_NE(lines[2].find(" /old "), std::string::npos);
    EXPECT_EQ(values(lines[2]), values(lines[3])) << lines[2] << "\n" << lines[3];
    EXPECT_EQ(lastValue(lines[2]), "Cote+D'Ivoire");
    // The seven fields the older list lacks are "-" and the rest is the newer record's.
    EXPECT_NE(lines[2].find(" - - - - - - - Cote+D'Ivoire"), std::string::npos) << lines[2];
    ASSERT_EQ(ctx.errors.size(), 1u);
    EXPECT_NE(ctx.errors[0].find("cf/E2X.1.gz: combined; its fields differ from the combined log's, so its values "
                                 "were placed by field name (\"-\" for c-port, "),
              std::string::npos)
        << ctx.errors[0];
    // The older log last loses nothing either: the fields are the union of both lists.
    Context again;
    auto reversed = linesOf(Combine({place, FileList{{"cf/E2X.2.gz", "cf/E2X.1.gz"}}}, again).combinedLogPath);
    ASSERT_EQ(reversed.size(), 4u);
    EXPECT_EQ(reversed[1], lines[1]);
    EXPECT_EQ(reversed[2], lines[3]);
    EXPECT_EQ(reversed[3], lines[2]);
}

TEST_F(CloudSync, CombineNamesAnUnreadableLogAndCombinesTheRest) {
    const std::string s3 = fixture("s3_access.log");
    ASSERT_TRUE(store("logs/1", s3).stored);
    ASSERT_TRUE(store("logs/3", s3).stored);
    fs::create_symlink(LocalLogPath(place, "logs/1"), LocalLogPath(place, "logs/2"));
    testfiles::write(LocalLogPath(place, "logs/4-empty"), "\r\n");  // a stored log without records adds none
    Context ctx;
    auto r = Combine({place, FileList{{"logs/1", "logs/2", "logs/4-empty", "logs/3"}}}, ctx);
    EXPECT_EQ(r.records, 6u);
    EXPECT_EQ(r.combinedLogs, 3u);
    EXPECT_EQ(r.leftOut, 1u);
    ASSERT_EQ(ctx.errors.size(), 1u);
    EXPECT_EQ(ctx.errors[0].rfind("logs/2: left out: cannot be read: ", 0), 0u) << ctx.errors[0];
    EXPECT_NE(ctx.errors[0].find("is a symbolic link"), std::string::npos) << ctx.errors[0];
    EXPECT_EQ(linesOf(r.combinedLogPath).size(), 8u);
}

TEST_F(CloudSync, CombineCancelledKeepsWholeLogs) {
    const std::string s3 = fixture("s3_access.log");
    for (const char* k : {"logs/1", "logs/2", "logs/3"}) ASSERT_TRUE(store(k, s3).stored);
    Context ctx;
    ctx.requestCancel();  // a cancel of the stage before does not stop this one
    ctx.cancelAtPump = 3;  // once in the first pass, then before each log
    auto r = Combine({place, FileList{{"logs/1", "logs/2", "logs/3"}}}, ctx);
    EXPECT_TRUE(r.cancelled);
    EXPECT_TRUE(r.written);
    EXPECT_EQ(r.combinedLogs, 1u);
    EXPECT_EQ(linesOf(r.combinedLogPath).size(), 2u + 3u);

    testfiles::write(r.combinedLogPath, "earlier\n");
    Context keep;
    keep.cancelAtPump = 3;
    CombineRequest req{place, FileList{{"logs/1", "logs/2", "logs/3"}}};
    req.writeAfterCancel = false;
    auto k = Combine(req, keep);
    EXPECT_FALSE(k.written);
    EXPECT_EQ(testfiles::read(r.combinedLogPath), "earlier\n");
}

TEST_F(CloudSync, CombineOnAFullDiskKeepsTheEarlierLog) {
    std::string big;
    const std::string s3 = fixture("s3_access.log");
    while (big.size() < (512u << 10)) big += s3;
    ASSERT_TRUE(store("logs/big", big).stored);
    testfiles::SmallDisk disk(dir / "small", 128 << 10);
    if (!disk.ok) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    StorePlace onDisk = place;
    onDisk.endpointFolder = (disk.at / "logs").string();
    fs::create_directories(onDisk.endpointFolder);
    testfiles::write(onDisk.endpointFolder + "/combined.log", "earlier log\n");
    Context ctx;
    try {
        Combine({onDisk, FileList{{"logs/big"}}}, ctx);
        ADD_FAILURE() << "a full disk was reported as success";
    } catch (const IoError& e) {
        EXPECT_NE(std::string(e.what()).find(onDisk.endpointFolder + "/combined.log: cannot write: No space left"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(testfiles::read(onDisk.endpointFolder + "/combined.log"), "earlier log\n");
    EXPECT_EQ(filesBelow(onDisk.endpointFolder), std::vector<std::string>{"combined.log"});
}

TEST_F(CloudSync, RackspaceCdnLogThroughTheCommonLogConverter) {
    StorePlace rackspace{(dir / "store" / "user1").string() + "/", "", false, (dir / "store" / "user1" / "cdn1").string()};
    const std::string name = "cdn1/2014/10/16/00/a.log.gz";
    Body body(work, testfiles::gzip(fixture("rackspace_cdn.log")));
    StoreLogRequest req;
    req.remoteName = name;
    req.localLogPath = LocalLogPath(rackspace, name);
    req.variant = FetchedLogVariant::RackspaceCdn;
    req.countries = table;
    auto r = StoreFetchedLog(body.fd, req);
    ASSERT_TRUE(r.stored) << r.failure;
    EXPECT_EQ(r.records, 2u);
    EXPECT_EQ(req.localLogPath, (dir / "store/user1/cdn1/2014/10/16/00/a.log").string());
    for (auto& l : linesOf(req.localLogPath)) EXPECT_EQ(values(l), 13u) << l;
}

// A store killed midway leaves its temporary file; the next run removes it,
// but never one whose writer still holds it.
TEST_F(CloudSync, StaleTemporariesOfKilledStoresAreRemoved) {
    ASSERT_TRUE(store("cf/a.gz", testfiles::gzip(cloudFrontLog({"/a"}))).stored);
    const fs::path folder = fs::path(LocalLogPath(place, "cf/a.gz")).parent_path();
    testfiles::write(folder / ".b.Xy12Zq.vantorial-tmp", "half a log");
    {
        logs::OutputFile live(LocalLogPath(place, "cf/c.gz"));
        EXPECT_EQ(RemoveStaleStoreTemporaries(place, FileList{{"cf/a.gz", "cf/b.gz", "cf/c.gz"}}), 1u);
        EXPECT_TRUE(fs::exists(live.temporaryPath()));
    }
    EXPECT_EQ(filesBelow(folder), std::vector<std::string>{"a"});
}

// The fetch stage stores many logs at once on worker threads, sharing one country table.
TEST_F(CloudSync, LogsStoredOnSeveralThreadsAtOnce) {
    constexpr int kLogs = 24;
    FileList list;
    for (int i = 0; i < kLogs; ++i) list.names.push_back("cf/E2X." + std::to_string(i) + ".gz");
    std::vector<StoredLog> results(kLogs);
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&] {
            for (int i; (i = next++) < kLogs;)
                results[i] = store(list.names[i], testfiles::gzip(cloudFrontLog({"/" + std::to_string(i)})));
        });
    for (auto& w : workers) w.join();
    for (auto& r : results) EXPECT_TRUE(r.stored) << r.failure;
    EXPECT_TRUE(NewLogs(place, list).empty());
    Context ctx;
    auto c = Combine({place, list}, ctx);
    auto lines = linesOf(c.combinedLogPath);
    ASSERT_EQ(lines.size(), kLogs + 2u);
    for (int i = 0; i < kLogs; ++i)
        EXPECT_NE(lines[2 + i].find(" /" + std::to_string(i) + " "), std::string::npos) << lines[2 + i];
}
