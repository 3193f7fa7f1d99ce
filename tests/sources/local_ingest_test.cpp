#include "logs/canonical.hpp"
#include "logs/country.hpp"
#include "logs/error.hpp"
#include "logs/text_lines.hpp"
#include "sources/archive.hpp"
#include "sources/local_ingest.hpp"
#include "ingest_fixture.hpp"
#include "test_files.hpp"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <chrono>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace vantorial;
using namespace vantorial::sources;

namespace {

// Answers the country question as told, records every text, and can cancel
// when a chosen status text appears.
class ScriptedContext : public FlagContext {
public:
    bool answer = false;
    std::string cancelAt, armAt;  // cancel at `cancelAt` once `armAt` was seen
    bool armed = false;
    std::vector<std::string> statuses, errors, questions;
    void status(std::string_view t) override {
        std::lock_guard l(m);
        statuses.emplace_back(t);
        if (armAt.empty() || t.find(armAt) != std::string_view::npos) armed = true;
        if (armed && !cancelAt.empty() && t.find(cancelAt) != std::string_view::npos) requestCancel();
    }
    bool confirm(std::string_view q) override {
        questions.emplace_back(q);
        return answer;
    }
    void message(std::string_view) override {}
    void logError(std::string_view t) override {
        std::lock_guard l(m);
        errors.emplace_back(t);
    }
    std::string allErrors() const {
        std::string s;
        for (auto& e : errors) s += e + "\n";
        return s;
    }
    std::mutex m;
};

class LocalIngest : public test::IngestFolders {
protected:
    LocalIngestRequest request(const std::string& fixture, unsigned threads = 2) {
        LocalIngestRequest r;
        r.sourceFolder = fixture.empty() ? src.string() : std::string(VANTORIAL_FIXTURES) + "/sources/" + fixture;
        r.combinedLogPath = combined.string();
        r.countryTablePath = table;
        r.tempFolder = temp.string();
        r.threads = threads;
        return r;
    }
    std::vector<std::string> combinedLines() {
        std::vector<std::string> out;
        const std::string text = testfiles::read(combined);
        for (auto l : logs::SplitLines(text)) out.emplace_back(l);
        return out;
    }
    static std::size_t countWith(const std::vector<std::string>& lines, const std::string& needle) {
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](auto& l) {
            return l.find(needle) != std::string::npos;
        }));
    }
    // Nothing of the run is left: no working folder, no temporary file beside the output.
    void expectNothingLeft() {
        EXPECT_TRUE(fs::is_empty(temp)) << "a working folder was left behind";
        if (fs::exists(combined.parent_path())) {
            for (auto& e : fs::directory_iterator(combined.parent_path()))
                EXPECT_TRUE(e.path().filename() == "combined.log" || e.path().filename() == "combined.log.manifest")
                    << "left behind: " << e.path();
        }
    }
};

}  // namespace

TEST_F(LocalIngest, EveryKindOfFileWithoutCountries) {
    ScriptedContext ctx;
    auto r = ProcessFiles(request("folder"), ctx);
    auto lines = combinedLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], logs::kVersionLine);
    EXPECT_EQ(lines[1], logs::kFieldsLine);
    // access.log and sub/access.log (4 each), the named .gz (2), the unnamed .gz (3 S3),
    // the zip member in a subfolder (1). old.GZ is not inflated, so it is not a log,
    // and notes.txt is not one either: both are named.
    EXPECT_EQ(r.sourceFiles, 7u);
    EXPECT_EQ(r.workingFiles, 7u);
    EXPECT_EQ(r.convertedFiles, 5u);
    EXPECT_EQ(r.failedFiles, 2u);
    EXPECT_EQ(r.records, 14u);
    EXPECT_EQ(lines.size(), 16u);
    EXPECT_EQ(countWith(lines, " GET /index.html - 200 5120 "), 3u);
    EXPECT_EQ(countWith(lines, " GET /img/logo.png - 200 15320 "), 1u);  // cdn.log.1.gz, CDN host removed
    EXPECT_EQ(countWith(lines, " REST.GET.OBJECT "), 1u);                  // s3-noname.gz
    for (std::size_t i = 2; i < lines.size(); ++i)
        EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), ' '), 11) << lines[i];
    EXPECT_EQ(ctx.questions, std::vector<std::string>{std::string(kCountryQuestion)});
    EXPECT_FALSE(r.countriesTagged);
    ASSERT_EQ(ctx.errors.size(), 2u) << ctx.allErrors();
    EXPECT_NE(ctx.errors[0].find("/notes.txt: left out: the kind of log cannot be told"), std::string::npos);
    EXPECT_NE(ctx.errors[1].find("/old.GZ: left out: the kind of log cannot be told: binary data"), std::string::npos);
    EXPECT_EQ(ctx.statuses.front(), "Stage 2: Processing Logs");
    EXPECT_EQ(ctx.statuses.back(), "Stage 3: Files processed (2 files left out; see the error log)");
    EXPECT_NE(std::find(ctx.statuses.begin(), ctx.statuses.end(), "1 files processed. 4 remaining."), ctx.statuses.end());
    EXPECT_EQ(IngestSummary(r, "OUT"), "14 records from 5 of 7 logs, 2 left out -> OUT");
    expectNothingLeft();
}

TEST_F(LocalIngest, CountriesWhenTheUserSaysYes) {
    ScriptedContext ctx;
    ctx.answer = true;
    auto r = ProcessFiles(request("folder"), ctx);
    auto lines = combinedLines();
    EXPECT_TRUE(r.countriesTagged);
    EXPECT_EQ(lines[1], logs::kFieldsLineWithCountry);
    for (std::size_t i = 2; i < lines.size(); ++i)
        EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), ' '), 12) << lines[i];
    // An IPv6 client is looked up too; the dump's table has IPv4 ranges only, so it has no country.
    EXPECT_EQ(countWith(lines, " 2001:db8::1 "), countWith(lines, "https://www.example.org/app -"));
    EXPECT_EQ(countWith(lines, " host.example.net "), countWith(lines, " - - - Other"));
    EXPECT_EQ(countWith(lines, "192.0.2.3 "), 2u);
    // 192.0.2.0/24 is that range (the S3 and CDN clients); spaces become "+".
    EXPECT_EQ(countWith(lines, " Cote+D'Ivoire"), 4u);
}

// Logs of other fields all go in: the combined log's fields are the union of
// theirs in the order first met (the country last), each record's values
// placed under their own names, "-" for the fields its log lacks.
TEST_F(LocalIngest, CloudFrontHeaderAndMixedLayouts) {
    ScriptedContext ctx;
    ctx.answer = true;
    auto r = ProcessFiles(request("cloudfront"), ctx);
    auto lines = combinedLines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "#Version: 1.0");
    EXPECT_EQ(lines[1].substr(0, 40), "#Fields: date time x-edge-location sc-by");
    EXPECT_EQ(lines[1].substr(lines[1].size() - 48), " sc-range-end cs-username cs(Referrer) c-country");
    for (std::size_t i = 2; i < 5; ++i) EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), ' '), 35) << lines[i];
    EXPECT_EQ(countWith(lines, "/caf\xC3\xA9/menu.html"), 1u);
    // The Common Log record under CloudFront's names: its status and bytes
    // where CloudFront keeps them, its user name and referrer at the end.
    EXPECT_EQ(lines[4].substr(0, 56), "2014-10-16 15:15:00 - 5120 203.0.113.7 GET - /index.html");
    EXPECT_NE(lines[4].find(" - http://www.example.org/start "), std::string::npos) << lines[4];
    EXPECT_EQ(countWith(lines, " - - Cote+D'Ivoire"), 2u);  // the CloudFront records have neither
    EXPECT_EQ(r.records, 3u);
    EXPECT_EQ(r.failedFiles, 0u);
    EXPECT_TRUE(ctx.errors.empty()) << ctx.allErrors();
}

// Whatever the names inside archives, no source file is ever written: a zip
// member and a gzip file named like a plain log are each read on their own.
TEST_F(LocalIngest, SourceFilesAreNeverWrittenAndNameClashesAreAllRead) {
    testfiles::write(src / "access.log", testfiles::clfLines(4));
    testfiles::zipFile(src / "archive.zip", {{"access.log", testfiles::clfLines(2, "198.51.100.1", 100)},
                                             {"logs/access.log", testfiles::clfLines(1, "198.51.100.2", 200)}});
    testfiles::write(src / "old/access.log.gz", testfiles::gzip(testfiles::clfLines(3, "198.51.100.3", 300)));
    std::map<fs::path, std::pair<std::string, fs::file_time_type>> before;
    for (auto& e : fs::recursive_directory_iterator(src))
        if (e.is_regular_file()) before[e.path()] = {testfiles::read(e.path()), fs::last_write_time(e.path())};
    for (int run = 0; run < 2; ++run) {
        ScriptedContext ctx;
        auto r = ProcessFiles(request(""), ctx);
        EXPECT_EQ(r.records, 10u) << ctx.allErrors();
        EXPECT_EQ(r.convertedFiles, 4u);
        EXPECT_EQ(r.failedFiles, 0u);
    }
    for (auto& [path, state] : before) {
        EXPECT_EQ(testfiles::read(path), state.first) << path;
        EXPECT_EQ(fs::last_write_time(path), state.second) << path;
    }
    auto lines = combinedLines();
    for (const char* client : {"192.0.2.3 ", "198.51.100.1 ", "198.51.100.2 ", "198.51.100.3 "})
        EXPECT_GT(countWith(lines, client), 0u) << client;
    expectNothingLeft();
}

// One tagging path and one write: the answer given in advance writes the same
// log as the answer given to the question, each into an empty store.
TEST_F(LocalIngest, AnswerGivenInAdvanceWritesTheSameLog) {
    for (const char* folder : {"folder", "cloudfront"}) {
        ScriptedContext asked, given;
        asked.answer = true;
        auto a = ProcessFiles(request(folder), asked);
        auto askedLines = combinedLines();
        fs::remove_all(dir / "store");
        auto req = request(folder);
        req.countries = true;
        auto g = ProcessFiles(req, given);
        ASSERT_TRUE(fs::exists(combined)) << folder << ": nothing was written";
        EXPECT_TRUE(given.questions.empty()) << folder;
        EXPECT_TRUE(g.countriesTagged) << folder;
        EXPECT_EQ(g.records, a.records) << folder;
        EXPECT_EQ(combinedLines(), askedLines) << folder;
        fs::remove_all(dir / "store");
    }
    ScriptedContext no;
    auto req = request("folder");
    req.countries = false;
    auto r = ProcessFiles(req, no);
    EXPECT_TRUE(no.questions.empty());
    EXPECT_FALSE(r.countriesTagged);
    EXPECT_EQ(combinedLines()[1], logs::kFieldsLine);
}

// A bad line costs that line only; Apache's escaped quotes read as quotes.
TEST_F(LocalIngest, MalformedLinesAreSkippedCountedAndNamed) {
    const std::string good = testfiles::clfLines(1);
    testfiles::write(src / "site.log",
                     good +                                                       // 1
                         "garbage that is not a request\n" +                      // 2
                         good +                                                   // 3
                         "192.0.2.9 - - [16/Oct/2014:08:15:00 -0700] \"GET /a\\\"b.html HTTP/1.1\" 200 7 "
                         "\"-\" \"Agent \\\"quoted\\\" 1.0\"\n" +                 // 4
                         "192.0.2.9 - - [" + std::string(70 * 1024, 'x') + "\n" + // 5: too long
                         "h - - [99/Oct/2014:08:15:00 -0700] \"GET / HTTP/1.0\" 200 1\n" +  // 6
                         good);                                                   // 7
    ScriptedContext ctx;
    auto r = ProcessFiles(request(""), ctx);
    EXPECT_EQ(r.records, 4u);
    EXPECT_EQ(r.malformedLines, 3u);
    EXPECT_EQ(r.failedFiles, 0u);
    auto lines = combinedLines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[4], "2014-10-16 15:15:00 192.0.2.9 - GET /a\"b.html - 200 7 Agent+\"quoted\"+1.0 - -");
    ASSERT_EQ(ctx.errors.size(), 1u) << ctx.allErrors();
    EXPECT_NE(ctx.errors[0].find("/src/site.log: 3 malformed lines skipped (lines 2, 5, 6; line 2: cannot read the "
                                 "timestamp"),
              std::string::npos)
        << ctx.errors[0];
}

// A file whose kind cannot be told, a W3C log without a usable field list and
// one without records are named and never decide the header: the Common Log
// beside them still goes in under the default one.
TEST_F(LocalIngest, UnknownKindsAreSkippedAndNamed) {
    struct Case {
        const char* name;
        std::string content;
        const char* reason;
    };
    const Case cases[] = {
        {"a-version-only.log", "#Version: 1.0\n", "a W3C log without a #Fields line"},
        {"b-empty.log", "", "an empty file"},
        {"c-text.log", "hello\nworld\n", "not a W3C, S3 or Common Log"},
        {"e-no-fields.log", "#Version: 1.0\n#Fields:\n", "its #Fields line names no field"},
        {"f-dash-field.log", "#Version: 1.0\n#Fields: -\n2024-01-02\n", "holds \"-\" where a field name belongs"},
        {"g-control-field.log", "#Version: 1.0\n#Fields: date time \x1b[2Jc-ip\n2024-01-02 10:00:00 x\n",
         "a field name with a byte that is not printable ASCII (\"?[2Jc-ip\")"},
        {"h-repeated-field.log", "#Version: 1.0\n#Fields: date time Date\n", "names the field \"Date\" twice"},
        {"i-control-version.log", "#Version: 1.0\x07\n#Fields: date time\n2024-01-02 10:00:00\n",
         "its #Version line holds control bytes"},
        {"j-header-only.log", "#Version: 1.0\n#Fields: date time c-ip\n#Remark: nothing yet\n\n",
         "a W3C log with no records after its header"},
        {"k-iis-no-date.log",
         "#Software: Microsoft Internet Information Services 8.5\n#Fields: time c-ip\n10:00:00 x\n",
         "its #Fields line names no date or no time field"},
        {"l-iis-no-fields.log", "#Software: Microsoft Internet Information Services 8.5\n#Date: 2024-01-02\n10:00:00\n",
         "a W3C log without a #Fields line in its first directives"},
    };
    for (const auto& c : cases) testfiles::write(src / c.name, c.content);
    testfiles::write(src / "d-site.log", testfiles::clfLines(5));
    ScriptedContext ctx;
    auto r = ProcessFiles(request(""), ctx);
    EXPECT_EQ(r.records, 5u);
    EXPECT_EQ(r.failedFiles, std::size(cases));
    auto lines = combinedLines();
    EXPECT_EQ(lines[0], logs::kVersionLine);
    EXPECT_EQ(lines[1], logs::kFieldsLine);
    ASSERT_EQ(ctx.errors.size(), std::size(cases)) << ctx.allErrors();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_NE(ctx.errors[i].find(cases[i].name), std::string::npos) << ctx.errors[i];
        EXPECT_NE(ctx.errors[i].find(cases[i].reason), std::string::npos) << ctx.errors[i];
    }
    // Control bytes of a header reach neither the messages nor the combined log.
    EXPECT_EQ(ctx.allErrors().find_first_of("\x1b\x07"), std::string::npos);
    EXPECT_EQ(testfiles::read(combined).find_first_of("\x1b\x07"), std::string::npos);
}

// Logs that are there but give not one record are no success: the run fails,
// says so, and keeps the earlier log.
TEST_F(LocalIngest, NoRecordAtAllIsAFailure) {
    testfiles::write(src / "a.log", "h - - [16/Oct/2014:25:00:00 -0700] \"GET / HTTP/1.0\" 200 1\n");
    testfiles::write(src / "z.log", "#Version: 1.0\n#Fields:\n");
    testfiles::write(combined, "earlier log\n");
    ScriptedContext ctx;
    try {
        ProcessFiles(request(""), ctx);
        ADD_FAILURE() << "a run without records was reported as success: " << ctx.allErrors();
    } catch (const IoError& e) {
        EXPECT_NE(std::string(e.what()).find("/src: not one record could be read from its logs (1 file left out, 1 "
                                             "malformed line skipped"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(testfiles::read(combined), "earlier log\n");
    EXPECT_NE(ctx.allErrors().find("/src/z.log: left out: "), std::string::npos) << ctx.allErrors();
    expectNothingLeft();
}

// The output and the temporary files of this program are never input.
TEST_F(LocalIngest, OutputInsideTheSourceFolderIsNotReadBack) {
    testfiles::write(src / "site.log", testfiles::clfLines(3));
    auto req = request("");
    req.combinedLogPath = (src / "combined.log").string();
    testfiles::write(src / ".combined.log.AbC123.vantorial-tmp", "#Version: 1.0\n");
    std::string first;
    for (int run = 0; run < 3; ++run) {
        ScriptedContext ctx;
        auto r = ProcessFiles(req, ctx);
        EXPECT_EQ(r.records, 3u) << "run " << run;
        EXPECT_TRUE(ctx.errors.empty()) << ctx.allErrors();
        if (run == 0) first = testfiles::read(src / "combined.log");
        EXPECT_EQ(testfiles::read(src / "combined.log"), first);
    }
}

// Damage and bombs: the records before the damage are kept, a member that
// inflates too far is stopped, and every message names the user's own file.
TEST_F(LocalIngest, TruncatedArchivesAndBombs) {
    const std::string lines = testfiles::clfLines(4000);
    std::string gz = testfiles::gzip(lines);
    testfiles::write(src / "a-cut.log.gz", gz.substr(0, gz.size() / 2));
    testfiles::write(src / "b-corrupt.log.gz", gz.substr(0, 20) + std::string(64, '\x55') + gz.substr(84));
    testfiles::zipFile(src / "c-bomb.zip", {{"big.log", std::string(8u << 20, 'a')}, {"fine.log", testfiles::clfLines(2)}});
    testfiles::zipFile(src / "d-notes.zip", {{"readme.txt", "no logs here\n"}});
    auto req = request("");
    req.limits.ratioFloor = 1u << 20;  // small enough for a bomb kept small here
    req.limits.maxRatio = 100;
    ScriptedContext ctx;
    auto r = ProcessFiles(req, ctx);
    const std::string errors = ctx.allErrors();
    EXPECT_EQ(r.failedFiles, 3u) << errors;  // the corrupt gzip, the bomb, the notes
    EXPECT_GT(r.records, 2u);
    EXPECT_LT(r.records, 2u + 4000u);
    EXPECT_NE(errors.find("/src/a-cut.log.gz: truncated: the compressed data ends early; the "), std::string::npos)
        << errors;
    EXPECT_NE(errors.find("/src/b-corrupt.log.gz: left out: "), std::string::npos) << errors;
    EXPECT_NE(errors.find("/src/c-bomb.zip (big.log): left out: "), std::string::npos) << errors;
    EXPECT_NE(errors.find("compression bomb"), std::string::npos) << errors;
    EXPECT_NE(errors.find("/src/d-notes.zip (readme.txt): left out"), std::string::npos) << errors;
    EXPECT_EQ(errors.find('{'), std::string::npos) << "a working path was shown: " << errors;
    EXPECT_EQ(combinedLines().size(), 2 + r.records);
    expectNothingLeft();
}

// Links are followed while they stay inside the folder; each file is read once
// and every path left out is named with its reason.
TEST_F(LocalIngest, SymbolicLinksStayInsideTheFolder) {
    testfiles::write(src / "a.log", testfiles::clfLines(2));
    testfiles::write(src / "sub/b.log", testfiles::clfLines(3, "198.51.100.7"));
    testfiles::write(dir / "elsewhere/c.log", testfiles::clfLines(5, "203.0.113.9"));
    fs::create_symlink(src / "a.log", src / "link-to-a.log");
    fs::create_directory_symlink(src / "sub", src / "link-to-sub");
    fs::create_directory_symlink(dir / "elsewhere", src / "outside");
    fs::create_directory_symlink(src, src / "sub/loop");
    fs::create_symlink(src / "missing.log", src / "broken.log");
    ::mkfifo((src / "pipe.log").c_str(), 0600);
    ScriptedContext ctx;
    auto r = ProcessFiles(request(""), ctx);
    const std::string errors = ctx.allErrors();
    EXPECT_EQ(r.records, 5u) << errors;
    EXPECT_EQ(countWith(combinedLines(), "203.0.113.9"), 0u);
    for (const char* expected : {"/src/outside: skipped: a symbolic link to ", "/src/broken.log: skipped: a broken symbolic link",
                                 "/src/link-to-a.log: skipped: the same file", "/src/link-to-sub: skipped: the same folder",
                                 "/src/pipe.log: skipped: not a regular file"})
        EXPECT_NE(errors.find(expected), std::string::npos) << expected << "\n" << errors;
    EXPECT_NE(errors.find("loop: skipped: the same folder"), std::string::npos) << errors;
}

TEST_F(LocalIngest, UnreadableSubfolderIsNamed) {
    if (::geteuid() == 0) GTEST_SKIP() << "running as root, every folder is readable";
    testfiles::write(src / "a.log", testfiles::clfLines(2));
    testfiles::write(src / "locked/b.log", testfiles::clfLines(2));
    fs::permissions(src / "locked", fs::perms::none);
    ScriptedContext ctx;
    auto r = ProcessFiles(request(""), ctx);
    fs::permissions(src / "locked", fs::perms::owner_all);
    EXPECT_EQ(r.records, 2u);
    EXPECT_NE(ctx.allErrors().find("/src/locked: skipped: cannot read the folder"), std::string::npos) << ctx.allErrors();
}

// Logs that wait for their turn spill to the working folder; the combined log
// is the same, in the same order, however little memory they get.
TEST_F(LocalIngest, SpilledRecordsKeepTheirOrder) {
    for (int f = 0; f < 6; ++f)
        testfiles::write(src / ("log" + std::to_string(f) + ".log"),
                         testfiles::clfLines(300 + 200 * f, "192.0.2." + std::to_string(f + 1), f * 10000));
    ScriptedContext a, b;
    auto ra = ProcessFiles(request("", 1), a);
    const std::string oneThread = testfiles::read(combined);
    auto req = request("", 2);
    req.partMemory = 4096;
    auto rb = ProcessFiles(req, b);
    EXPECT_EQ(ra.records, rb.records);
    EXPECT_EQ(testfiles::read(combined), oneThread);
    expectNothingLeft();
}

// A full disk fails the run with the path and the reason, and keeps the earlier log.
TEST_F(LocalIngest, FullDiskKeepsTheEarlierLog) {
    testfiles::write(src / "big.log", testfiles::clfLines(20000));  // about 2.4 MB of records
    {
        testfiles::SmallDisk disk(dir / "small", 1 << 20);
        if (!disk.ok) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
        auto req = request("");
        req.combinedLogPath = (disk.at / "combined.log").string();
        testfiles::write(req.combinedLogPath, "earlier log\n");
        ScriptedContext ctx;
        try {
            ProcessFiles(req, ctx);
            ADD_FAILURE() << "a full disk was reported as success";
        } catch (const IoError& e) {
            EXPECT_NE(std::string(e.what()).find(req.combinedLogPath + ": cannot write: No space left on device"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_EQ(testfiles::read(req.combinedLogPath), "earlier log\n");
        EXPECT_EQ(std::distance(fs::directory_iterator(disk.at), fs::directory_iterator()), 1);
    }
    {
        // The temporary folder fills up while records are spilled.
        testfiles::write(src / "a-first.log", testfiles::clfLines(20000, "198.51.100.5"));
        testfiles::SmallDisk disk(dir / "smalltmp", 1 << 20);
        ASSERT_TRUE(disk.ok);
        auto req = request("", 2);
        req.tempFolder = disk.at.string();
        req.partMemory = 4096;
        req.reserveBytes = 0;
        testfiles::write(combined, "earlier log\n");
        // The writer pauses at its first breath in Stage 3, so the second log is
        // converted while the first is still being written: it must spill.
        struct PausingContext : ScriptedContext {
            bool paused = false;
            void pump() override {
                if (!paused && !statuses.empty() && statuses.back() == "Stage 3: Processing Logs") {
                    paused = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                }
            }
        } ctx;
        try {
            ProcessFiles(req, ctx);
            ADD_FAILURE() << "a full temporary folder was reported as success";
        } catch (const IoError& e) {
            // The temporary folder the user chose is named, not the run's own folder inside it.
            EXPECT_NE(std::string(e.what()).find(disk.at.string() + ": the temporary folder is full"),
                      std::string::npos)
                << e.what();
            EXPECT_EQ(std::string(e.what()).find('{'), std::string::npos) << e.what();
        }
        EXPECT_EQ(testfiles::read(combined), "earlier log\n");
        EXPECT_TRUE(fs::is_empty(disk.at));
    }
}

// A missing folder, or one without logs, fails before any question and keeps the earlier log.
TEST_F(LocalIngest, MissingOrEmptyFolderFailsBeforeTheQuestion) {
    testfiles::write(combined, "earlier log\n");
    testfiles::write(src / "notes.txt", "not a log\n");
    struct Case {
        fs::path folder;
        const char* message;
    };
    for (const Case& c : {Case{dir / "nothing-here", "nothing-here: the folder does not exist"},
                          Case{src, "/src: the folder holds no log files (1 file could not be read as logs"},
                          Case{src / "notes.txt", "notes.txt: not a folder"}}) {
        ScriptedContext ctx;
        auto req = request("");
        req.sourceFolder = c.folder.string();
        try {
            ProcessFiles(req, ctx);
            ADD_FAILURE() << c.folder;
        } catch (const IoError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_TRUE(ctx.questions.empty());
        EXPECT_EQ(testfiles::read(combined), "earlier log\n");
        expectNothingLeft();
    }
}

// Output paths that are not plain files are refused before any work.
TEST_F(LocalIngest, NonRegularTargetsAreRefused) {
    testfiles::write(src / "site.log", testfiles::clfLines(2));
    testfiles::write(dir / "victim.txt", "the user's file\n");
    fs::create_directories(combined.parent_path());
    fs::create_symlink(dir / "victim.txt", combined);
    ScriptedContext ctx;
    EXPECT_THROW(ProcessFiles(request(""), ctx), IoError);
    EXPECT_EQ(testfiles::read(dir / "victim.txt"), "the user's file\n");
    EXPECT_TRUE(fs::is_symlink(combined));
    fs::remove(combined);
    ::mkfifo(combined.c_str(), 0600);
    try {
        ProcessFiles(request(""), ctx);
        ADD_FAILURE();
    } catch (const IoError& e) {
        EXPECT_NE(std::string(e.what()).find("is not a regular file"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::is_fifo(combined));
    EXPECT_TRUE(ctx.questions.empty());
}

// Leftovers of a run that was killed are removed by the next run; those of a
// run still going are not.
TEST_F(LocalIngest, LeftoversOfKilledRunsAreRemoved) {
    testfiles::write(src / "site.log", testfiles::clfLines(2));
    auto working = [&](const char* guid) {
        fs::create_directories(temp / guid / "parts");
        testfiles::write(temp / guid / "parts/0", "records");
        testfiles::write(temp / guid / ".vantorial-work", "");
    };
    working("{11111111-1111-4111-8111-111111111111}");
    working("{22222222-2222-4222-8222-222222222222}");
    fs::create_directories(temp / "{33333333-3333-4333-8333-333333333333}");  // not ours: no marker
    const int busy = ::open((temp / "{22222222-2222-4222-8222-222222222222}/.vantorial-work").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(busy, LOCK_EX), 0);
    testfiles::write(combined.parent_path() / ".combined.log.Xy12Zw.vantorial-tmp", "half a log");
    ScriptedContext ctx;
    ProcessFiles(request(""), ctx);
    ::close(busy);
    EXPECT_FALSE(fs::exists(temp / "{11111111-1111-4111-8111-111111111111}"));
    EXPECT_TRUE(fs::exists(temp / "{22222222-2222-4222-8222-222222222222}/parts/0"));
    EXPECT_TRUE(fs::exists(temp / "{33333333-3333-4333-8333-333333333333}"));
    EXPECT_FALSE(fs::exists(combined.parent_path() / ".combined.log.Xy12Zw.vantorial-tmp"));
}

TEST_F(LocalIngest, CancelInEachStage) {
    struct Case {
        const char* cancelAt;
        std::size_t lines;  // of the combined log
    };
    const Case cases[] = {
        {"Stage 2: Processing Logs", 2},  // nothing gathered
        {"Stage 3: Processing Logs", 2},  // nothing converted
    };
    for (const auto& c : cases) {
        ScriptedContext ctx;
        ctx.cancelAt = c.cancelAt;
        ctx.answer = true;
        auto r = ProcessFiles(request("folder", 1), ctx);
        auto lines = combinedLines();
        EXPECT_EQ(lines.size(), c.lines) << c.cancelAt;
        EXPECT_TRUE(r.cancelled);
        expectNothingLeft();
    }
    // A cancel after the first converted log keeps whole logs only.
    ScriptedContext ctx;
    ctx.armAt = "Stage 3: Processing Logs";
    ctx.cancelAt = "1 files processed. 4 remaining.";
    auto r = ProcessFiles(request("folder", 1), ctx);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.convertedFiles, 1u);
    EXPECT_EQ(combinedLines().size(), 2 + r.records);
    // An interrupted command keeps the earlier log.
    testfiles::write(combined, "earlier log\n");
    ScriptedContext interrupted;
    interrupted.cancelAt = "Stage 3: Processing Logs";
    auto req = request("folder", 1);
    req.writeAfterCancel = false;
    r = ProcessFiles(req, interrupted);
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(r.written);
    EXPECT_EQ(testfiles::read(combined), "earlier log\n");
    expectNothingLeft();
}

// A failure on the calling thread while workers run (here the status display)
// stops the workers and reaches the caller; nothing is left behind.
TEST_F(LocalIngest, AFailureWhileWorkersRunReachesTheCaller) {
    for (const char* stage : {"Stage 2", "Stage 3"}) {
        struct FailingContext : ScriptedContext {
            std::string stage;
            bool inStage = false;
            void status(std::string_view t) override {
                if (t.find(stage) != std::string_view::npos) inStage = true;
                if (inStage && t.find("files processed") != std::string_view::npos)
                    throw std::runtime_error("status display is gone");
                ScriptedContext::status(t);
            }
        } ctx;
        ctx.stage = stage;
        EXPECT_THROW(ProcessFiles(request("folder"), ctx), std::runtime_error) << stage;
        expectNothingLeft();
    }
}

TEST(Archive, DigestAndGuid) {
    EXPECT_EQ(Md5HexUpper("abc"), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(NewGuidText().size(), 38u);
}
