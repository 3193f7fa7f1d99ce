// Analyze with one more day: the combined log grows by the new inputs' records
// alone, and is the very log a whole run writes. Whatever makes the earlier
// log doubtful (an input changed, removed, renamed or put in between, another
// header, the log or its manifest touched) writes it whole again. Real files in
// a fresh folder; each result is compared with a whole run of the same inputs.
#include "logs/canonical.hpp"
#include "logs/combined_manifest.hpp"
#include "logs/country.hpp"
#include "logs/error.hpp"
#include "query/column_cache.hpp"
#include "query/column_store.hpp"
#include "query/log_query.hpp"
#include "sources/local_ingest.hpp"
#include "sources/sync/combine.hpp"
#include "ingest_fixture.hpp"
#include "test_files.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace vantorial;
using namespace vantorial::sources;
using testfiles::TempDir;

namespace {

class Context : public FlagContext {
public:
    bool answer = false;
    std::string cancelAt, armAt, failAt;  // cancel (or throw) at a status text once `armAt` was seen
    bool armed = false;
    std::vector<std::string> errors;
    void status(std::string_view t) override {
        if (armAt.empty() || t.find(armAt) != std::string_view::npos) armed = true;
        if (armed && !failAt.empty() && t.find(failAt) != std::string_view::npos)
            throw std::runtime_error("the window is gone");
        if (armed && !cancelAt.empty() && t.find(cancelAt) != std::string_view::npos) requestCancel();
    }
    bool confirm(std::string_view) override { return answer; }
    void message(std::string_view) override {}
    void logError(std::string_view t) override { errors.emplace_back(t); }
};

// `n` Common Log lines of day `day` (October 2014), each a different request.
std::string dayLines(int day, int n = 40, const std::string& client = "192.0.2.3") {
    std::string s = testfiles::clfLines(n, client, day * 1000);
    const std::string from = "[16/Oct/2014",
                      to = "[" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "/Oct/2014";
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

std::string dayName(int day) { return std::string("day") + (day < 10 ? "0" : "") + std::to_string(day) + ".log"; }

// Sets the file's modification time back to what it was: an edit only its change time shows.
void keepMtime(const fs::path& p, const std::function<void()>& edit) {
    const auto t = fs::last_write_time(p);
    edit();
    fs::last_write_time(p, t);
}

void editInPlace(const fs::path& p, std::uint64_t at, char c) {
    keepMtime(p, [&] {
        std::FILE* f = std::fopen(p.c_str(), "r+b");
        ASSERT_TRUE(f);
        std::fseek(f, long(at), SEEK_SET);
        std::fputc(c, f);
        ASSERT_EQ(std::fclose(f), 0);
    });
}

class AppendIngest : public test::IngestFolders {
protected:
    int wholeRuns = 0, perDay = 40;

    void SetUp() override {
        IngestFolders::SetUp();
        fs::create_directories(src);
    }
    LocalIngestRequest request(bool countries, const fs::path& out) {
        LocalIngestRequest r;
        r.sourceFolder = src.string();
        r.combinedLogPath = out.string();
        r.countryTablePath = table;
        r.tempFolder = temp.string();
        r.threads = 2;
        r.countries = countries;
        return r;
    }
    LocalIngestResult ingest(bool countries = false) {
        Context ctx;
        return ProcessFiles(request(countries, combined), ctx);
    }
    // The combined log a whole run writes for the folder as it is now.
    std::string wholeRun(bool countries = false) {
        const fs::path out = dir / ("whole" + std::to_string(++wholeRuns)) / "combined.log";
        Context ctx;
        auto r = ProcessFiles(request(countries, out), ctx);
        EXPECT_FALSE(r.appended);
        return testfiles::read(out);
    }
    void days(int from, int to) {
        for (int d = from; d <= to; ++d) testfiles::write(src / dayName(d), dayLines(d, perDay));
    }
};

}  // namespace

TEST_F(AppendIngest, OneMoreDayIsAppendedAndGivesTheBytesOfAWholeRun) {
    for (bool countries : {false, true}) {
        fs::remove_all(src);
        fs::remove_all(combined.parent_path());
        days(1, 3);
        auto first = ingest(countries);
        EXPECT_FALSE(first.appended);
        EXPECT_TRUE(fs::exists(logs::ManifestPathFor(combined.string())));

        days(4, 4);
        testfiles::write(src / "day05.log.gz", testfiles::gzip(dayLines(5)));
        auto second = ingest(countries);
        EXPECT_TRUE(second.appended) << countries;
        EXPECT_EQ(second.keptFiles, 3u);
        EXPECT_EQ(second.records, 5u * 40u);
        EXPECT_EQ(second.convertedFiles, 5u);
        EXPECT_EQ(second.countriesTagged, countries);
        const std::string log = testfiles::read(combined);
        EXPECT_EQ(log, wholeRun(countries)) << countries;

        // Nothing new: the log is left exactly as it is.
        logs::FileState before, after;
        ASSERT_TRUE(logs::StateOf(combined.string(), before, false));
        auto third = ingest(countries);
        EXPECT_TRUE(third.appended);
        EXPECT_EQ(third.records, 5u * 40u);
        ASSERT_TRUE(logs::StateOf(combined.string(), after, false));
        EXPECT_EQ(before, after);
        EXPECT_EQ(testfiles::read(combined), log);
    }
}

// Whatever makes the earlier log doubtful writes it whole: never a log a whole
// run would not write.
TEST_F(AppendIngest, ADoubtfulEarlierLogIsWrittenWhole) {
    const std::string manifest = logs::ManifestPathFor(combined.string());
    struct Case {
        const char* what;
        std::function<void()> change;
        bool countries = false;
    };
    std::string saved;
    const Case cases[] = {
        {"an earlier file changed, its size and time kept",
         [&] {
             keepMtime(src / dayName(2), [&] { testfiles::write(src / dayName(2), dayLines(2, 40, "192.0.2.9")); });
         }},
        {"an earlier file removed", [&] { fs::remove(src / dayName(2)); }},
        {"an earlier file renamed", [&] { fs::rename(src / dayName(2), src / "day02-renamed.log"); }},
        {"a file put among the earlier ones", [&] { testfiles::write(src / "day01b.log", dayLines(9)); }},
        {"a CloudFront log brings another header",
         [&] {
             fs::copy_file(std::string(VANTORIAL_FIXTURES) + "/sources/cloudfront/E2Q.2019-12-04-22.b",
                           src / "day05.log");
         }},
        {"the country answer changed", [] {}, true},
        {"the combined log edited, its size and time kept", [&] { editInPlace(combined, 200, 'X'); }},
        {"the combined log replaced by a copy",
         [&] {
             const std::string bytes = testfiles::read(combined);
             testfiles::write(combined.string() + ".new", bytes);
             fs::rename(combined.string() + ".new", combined);
         }},
        {"the manifest damaged", [&] { editInPlace(manifest, 60, '7'); }},
        {"the manifest cut short", [&] { fs::resize_file(manifest, fs::file_size(manifest) / 2); }},
        {"an earlier manifest put back", [&] { testfiles::write(manifest, saved); }},
    };
    for (const Case& c : cases) {
        fs::remove_all(src);
        fs::remove_all(combined.parent_path());
        days(1, 2);
        ingest();
        saved = testfiles::read(manifest);
        days(3, 3);
        ASSERT_TRUE(ingest().appended) << c.what;
        c.change();
        days(4, 4);
        auto r = ingest(c.countries);
        EXPECT_FALSE(r.appended) << c.what;
        EXPECT_EQ(testfiles::read(combined), wholeRun(c.countries)) << c.what;
        // And the manifest written now serves the next day again.
        days(6, 6);
        EXPECT_TRUE(ingest(c.countries).appended) << c.what;
        EXPECT_EQ(testfiles::read(combined), wholeRun(c.countries)) << c.what;
    }
}

// A link put in the combined log's place is never written through.
TEST_F(AppendIngest, ALinkInPlaceOfTheCombinedLogIsRefused) {
    days(1, 2);
    ingest();
    const fs::path victim = dir / "victim.log";
    fs::copy_file(combined, victim);
    fs::remove(combined);
    fs::create_symlink(victim, combined);
    const std::string bytes = testfiles::read(victim);
    days(3, 3);
    EXPECT_THROW(ingest(), IoError);
    EXPECT_EQ(testfiles::read(victim), bytes);
    EXPECT_TRUE(fs::is_symlink(combined));
}

// A failure while the new records are appended cuts the log back to what it
// was; the next run gives the whole run's log.
TEST_F(AppendIngest, AFailureMidAppendKeepsTheEarlierLog) {
    days(1, 3);
    ingest();
    const std::string before = testfiles::read(combined);
    days(4, 5);
    Context failing;
    failing.armAt = "Stage 3: Processing Logs";
    failing.failAt = "1 files processed. 1 remaining.";  // day 4 is in the log by then
    EXPECT_THROW(ProcessFiles(request(false, combined), failing), std::runtime_error);
    EXPECT_EQ(testfiles::read(combined), before);
    ingest();
    EXPECT_EQ(testfiles::read(combined), wholeRun());

    // A disk that fills up while day 6 is appended.
    testfiles::SmallDisk disk(dir / "small", 256 << 10);
    if (!disk.ok) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    combined = disk.at / "combined.log";
    ingest();
    const std::string earlier = testfiles::read(combined);
    testfiles::write(src / dayName(6), dayLines(6, 4000));
    try {
        ingest();
        ADD_FAILURE() << "a full disk was reported as success";
    } catch (const IoError& e) {
        EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
    }
    EXPECT_EQ(testfiles::read(combined), earlier);
}

// A cancel during an append leaves a log and a manifest that agree: the window's
// Cancel keeps the whole new logs, an interrupted command the earlier log.
TEST_F(AppendIngest, ACancelledAppendLeavesALogAndManifestThatAgree) {
    days(1, 3);
    ingest();
    const std::string before = testfiles::read(combined);
    days(4, 5);

    auto interruptedRequest = request(false, combined);
    interruptedRequest.writeAfterCancel = false;
    Context interrupted;
    interrupted.armAt = "Stage 3: Processing Logs";
    interrupted.cancelAt = "1 files processed. 1 remaining.";
    auto i = ProcessFiles(interruptedRequest, interrupted);
    EXPECT_TRUE(i.cancelled);
    EXPECT_FALSE(i.written);
    EXPECT_EQ(testfiles::read(combined), before);

    Context window;
    window.armAt = "Stage 3: Processing Logs";
    window.cancelAt = "1 files processed. 1 remaining.";
    auto w = ProcessFiles(request(false, combined), window);
    EXPECT_TRUE(w.cancelled);
    EXPECT_TRUE(w.written);
    EXPECT_EQ(w.records, 4u * 40u);  // days 1 to 4
    auto next = ingest();
    EXPECT_TRUE(next.appended);  // day 5 alone
    EXPECT_EQ(next.keptFiles, 4u);
    EXPECT_EQ(testfiles::read(combined), wholeRun());
}

namespace {

std::vector<std::vector<std::string>> answers(const std::string& log) {
    std::vector<std::vector<std::string>> out;
    for (const std::string& q : {"SELECT COUNT(*), SUM(sc-bytes), MIN(date), MAX(date) FROM '" + log + "'",
                                 "SELECT date, COUNT(*) AS n FROM '" + log + "' GROUP BY date ORDER BY date ASC",
                                 "SELECT TOP 5 cs-uri-stem, COUNT(*) AS n FROM '" + log +
                                     "' GROUP BY cs-uri-stem ORDER BY n DESC, cs-uri-stem ASC"}) {
        auto rs = query::LogQuery::Execute(q, query::InputFormat::W3C);
        std::vector<std::string> rows;
        for (; !rs->atEnd(); rs->moveNext()) {
            auto r = rs->getRecord();
            std::string row;
            for (std::size_t c = 0; c < r.size(); ++c) row += r.getValue(c).toString() + "|";
            rows.push_back(row);
        }
        rs->close();
        out.push_back(rows);
    }
    return out;
}

std::vector<std::vector<std::string>> parsedAnswers(const std::string& log) {
    query::SetColumnFiles(query::ColumnFiles::Never);
    query::ClearColumnCache();
    auto a = answers(log);
    query::SetColumnFiles(query::ColumnFiles::CombinedLogs);
    query::ClearColumnCache();
    return a;
}

std::uint64_t fileInode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return std::uint64_t(st.st_ino);
}

std::uint64_t storedContentHash(const std::string& log) {
    const std::string bytes = testfiles::read(query::ColumnsPathFor(log));
    query::detail::ColumnFileHeader h{};
    std::memcpy(&h, bytes.data(), sizeof h);
    return h.commits[h.commits[1].sequence > h.commits[0].sequence ? 1 : 0].logContentHash;  // the commit in force
}

}  // namespace

// The columns file of a log that only grew takes the manifest's word for the
// earlier bytes (its stored checksum of the whole log is then unknown, 0); a
// log changed behind the manifest's back is never taken on that word.
TEST_F(AppendIngest, TheColumnsFileTakesTheManifestsWordOnlyWhileItHolds) {
    query::SetColumnFiles(query::ColumnFiles::CombinedLogs);
    query::ClearColumnCache();
    perDay = 600;  // days of about 48 KB
    const std::string log = combined.string();
    auto addRecordLine = [&] {  // the user adds a record of their own
        const std::string bytes = testfiles::read(combined);
        const std::string last = bytes.substr(bytes.rfind('\n', bytes.size() - 2) + 1);
        std::FILE* f = std::fopen(log.c_str(), "ab");
        ASSERT_TRUE(f);
        std::fputs(last.c_str(), f);
        ASSERT_EQ(std::fclose(f), 0);
    };
    days(1, 3);
    ingest();
    answers(log);
    EXPECT_NE(storedContentHash(log), 0u);

    // Days 4 and 5 go into the columns file in place (however small beside
    // the base), day 6 into a file written whole.
    const double share = query::detail::columnFileCompactShare.load();
    query::detail::columnFileCompactShare = 1e9;
    const auto inode = fileInode(query::ColumnsPathFor(log));
    for (int day = 4; day <= 5; ++day) {
        days(day, day);
        ASSERT_TRUE(ingest().appended);
        query::ClearColumnCache();
        const auto appends = query::detail::columnFileAppends.load();
        const auto grown = answers(log);
        EXPECT_EQ(query::detail::columnFileAppends.load() - appends, 1u) << day;
        EXPECT_EQ(storedContentHash(log), 0u) << day;  // the earlier bytes were not read
        EXPECT_EQ(fileInode(query::ColumnsPathFor(log)), inode) << day;
        EXPECT_EQ(grown, parsedAnswers(log)) << day;
    }
    query::detail::columnFileCompactShare = share;

    // Day 6 appended; then a record of day 3, beyond the first and last 64 KiB
    // the columns file checks, changed (its time kept) and a record added: the
    // manifest no longer describes the log and vouches for nothing.
    days(6, 6);
    ASSERT_TRUE(ingest().appended);
    {
        const std::string bytes = testfiles::read(combined);
        const std::size_t at = bytes.find("2014-10-03");
        ASSERT_GT(at, 64u << 10);
        ASSERT_LT(at + (128u << 10), bytes.size());
        editInPlace(combined, at + 9, '9');
    }
    addRecordLine();
    query::ClearColumnCache();
    const auto edited = answers(log);
    EXPECT_EQ(edited, parsedAnswers(log));
    EXPECT_NE(edited[1][2].find("|599|"), std::string::npos) << edited[1][2];  // day 3 lost a record to day 9
    EXPECT_NE(storedContentHash(log), 0u);                                     // parsed whole

    // Without a manifest, a columns file of unknown checksum is never grown.
    ASSERT_FALSE(ingest().appended);
    query::ClearColumnCache();
    answers(log);
    days(7, 7);
    ASSERT_TRUE(ingest().appended);
    query::ClearColumnCache();
    answers(log);
    ASSERT_EQ(storedContentHash(log), 0u);
    fs::remove(logs::ManifestPathFor(log));
    addRecordLine();
    query::ClearColumnCache();
    EXPECT_EQ(answers(log), parsedAnswers(log));
    EXPECT_NE(storedContentHash(log), 0u);  // parsed whole
}

namespace {

class AppendCombine : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path dir = tmp.path;
    fs::path provider = dir / "store" / "acct";
    StorePlace place{provider.string() + "/", "bucket", true, (provider / "bucket" / "logs").string()};
    int wholeRuns = 0;

    // A stored log as Stage 2 leaves it: canonical records with a country.
    std::string storedLog(int day, int n = 30, const std::string& fields = "") {
        std::string s = fields.empty() ? "" : "#Version: 1.0\n#Fields: " + fields + "\n";
        for (int i = 0; i < n; ++i) {
            s += "2014-10-" + std::string(day < 10 ? "0" : "") + std::to_string(day) +
                 " 08:15:" + std::to_string(10 + i % 50) + " 192.0.2." + std::to_string(1 + i % 9) + " - GET /p/" +
                 std::to_string(day * 100 + i) + " - 200 " + std::to_string(100 + i) + " Mozilla/5.0 - - Germany";
            if (fields.find("x-extra") != std::string::npos) s += " extra";
            s += "\n";
        }
        return s;
    }
    void store(const std::string& name, const std::string& bytes) {
        testfiles::write(LocalLogPath(place, name), bytes);
    }
    CombineResult combine(const std::vector<std::string>& names, const StorePlace& where) {
        Context ctx;
        return Combine({where, FileList{names}}, ctx);
    }
    CombineResult combine(const std::vector<std::string>& names) { return combine(names, place); }
    std::string wholeRun(const std::vector<std::string>& names) {
        StorePlace elsewhere = place;
        elsewhere.endpointFolder = (dir / ("whole" + std::to_string(++wholeRuns))).string();
        auto r = combine(names, elsewhere);
        EXPECT_FALSE(r.appended);
        return testfiles::read(r.combinedLogPath);
    }
    std::string combinedLog() { return testfiles::read(logs::CombinedLogPath(place.endpointFolder)); }
};

}  // namespace

TEST_F(AppendCombine, OneMoreLogIsAppendedAndGivesTheBytesOfAWholeRun) {
    for (int d = 1; d <= 3; ++d) store("d" + std::to_string(d), storedLog(d));
    EXPECT_FALSE(combine({"d1", "d2", "missing", "d3"}).appended);
    store("d4", storedLog(4));
    const std::vector<std::string> list = {"d1", "d2", "missing", "d3", "d4", "d1"};
    auto r = combine(list);
    EXPECT_TRUE(r.appended);
    EXPECT_EQ(r.records, 4u * 30u);
    EXPECT_EQ(r.combinedLogs, 4u);
    EXPECT_EQ(combinedLog(), wholeRun(list));
}

TEST_F(AppendCombine, ADoubtfulEarlierLogIsWrittenWhole) {
    const std::string cf =
        "date time c-ip cs-username cs-method cs-uri-stem cs-uri-query sc-status sc-bytes "
        "cs(User-Agent) cs(Cookie) cs(Referrer) c-country";
    struct Case {
        const char* what;
        std::function<void()> change;
        std::vector<std::string> list;
    };
    const std::vector<std::string> plain = {"d1", "m", "d2", "d3", "d4"};
    const Case cases[] = {
        {"an earlier log changed, its size and time kept",
         [&] {
             keepMtime(LocalLogPath(place, "d2"), [&] {
                 std::string text = storedLog(2, 30, cf);
                 store("d2", text.replace(text.find("/p/2"), 4, "/q/2"));
             });
         },
         plain},
        {"the list in another order", [] {}, {"d2", "d1", "m", "d3", "d4"}},
        {"a name put in between", [&] { store("d1b", storedLog(9)); }, {"d1", "d1b", "m", "d2", "d3", "d4"}},
        {"a missing log stored since", [&] { store("m", storedLog(8)); }, plain},
        {"the first day left off", [] {}, {"m", "d2", "d3", "d4"}},
        {"a CloudFront log with another field list", [&] { store("d4", storedLog(4, 30, cf + " x-extra")); }, plain},
        {"the combined log edited", [&] { editInPlace(logs::CombinedLogPath(place.endpointFolder), 150, 'Z'); }, plain},
    };
    for (const Case& c : cases) {
        fs::remove_all(provider);
        for (int d = 1; d <= 3; ++d) store("d" + std::to_string(d), storedLog(d, 30, d == 2 ? cf : ""));
        combine({"d1", "m", "d2", "d3"});
        store("d4", storedLog(4));
        c.change();
        auto r = combine(c.list);
        EXPECT_FALSE(r.appended) << c.what;
        EXPECT_EQ(combinedLog(), wholeRun(c.list)) << c.what;
    }
}

// A failure while the new logs are appended keeps the earlier combined log.
TEST_F(AppendCombine, ACancelledOrFailedAppendKeepsTheEarlierLog) {
    for (int d = 1; d <= 2; ++d) store("d" + std::to_string(d), storedLog(d));
    combine({"d1", "d2"});
    const std::string before = combinedLog();
    store("d3", storedLog(3));
    store("d4", storedLog(4));
    struct Cancelling : Context {
        int pumps = 0, at = 0;
        void pump() override {
            if (++pumps == at) requestCancel();
        }
    };
    Cancelling keep;
    keep.at = 2;  // before each new log: d3 goes in, d4 does not
    CombineRequest req{place, FileList{{"d1", "d2", "d3", "d4"}}};
    req.writeAfterCancel = false;
    EXPECT_FALSE(Combine(req, keep).written);
    EXPECT_EQ(combinedLog(), before);

    Cancelling window;
    window.at = 2;
    auto w = Combine({place, FileList{{"d1", "d2", "d3", "d4"}}}, window);
    EXPECT_TRUE(w.cancelled && w.appended);
    EXPECT_EQ(w.records, 3u * 30u);
    auto next = combine({"d1", "d2", "d3", "d4"});
    EXPECT_TRUE(next.appended);
    EXPECT_EQ(combinedLog(), wholeRun({"d1", "d2", "d3", "d4"}));

    // A full disk mid-append.
    testfiles::SmallDisk disk(dir / "small", 256 << 10);
    if (!disk.ok) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    place.endpointFolder = disk.at.string();
    combine({"d1", "d2"});
    const std::string earlier = combinedLog();
    store("big", storedLog(5, 5000));
    EXPECT_THROW(combine({"d1", "d2", "big"}), IoError);
    EXPECT_EQ(combinedLog(), earlier);
}
