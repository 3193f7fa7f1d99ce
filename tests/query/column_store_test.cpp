// Columns kept on disk beside a log: reopening maps them and answers as the
// parsed log does; a file that no longer matches its log, or that is damaged,
// is never believed; a link in its place is never written through.
#include "catalogue.hpp"
#include "query/column_cache.hpp"
#include "query/column_store.hpp"
#include "columns_file_util.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorial::query {
namespace {

namespace fs = std::filesystem;
namespace cat = catalogue;
using detail::columnChecksum;
using detail::ColumnFileEntry;
using detail::ColumnFileHeader;
using detail::ColumnPartEntry;
using detail::ColumnPartHeader;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The same file (inode) with other bytes.
void writeInPlace(const std::string& path, const std::string& bytes) { test::WriteBytes(path, bytes); }

// A log of `n` records over ten days, with numbers, reals, nulls and many texts.
std::string makeLog(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string log = test::kHeader;
    for (int i = 0; i < n; ++i) {
        char date[16], time[16];
        std::snprintf(date, sizeof date, "2014-10-%02d", int(rng() % 10) + 1);
        std::snprintf(time, sizeof time, "%02d:%02d:%02d", int(rng() % 24), int(rng() % 60), int(rng() % 60));
        static const char* const kStatus[] = {"200", "200", "304", "404", "206", "-", "500"};
        static const char* const kAgents[] = {"-", "Mozilla/5.0+(Windows+NT+6.1)+Chrome/38.0", "curl/7.0",
                                              "Mozilla/5.0+(iPhone;+Mac+OS+X)+Safari/604.1"};
        std::string bytes = rng() % 9 == 0 ? "-" : rng() % 7 == 0 ? "12.5" : std::to_string(rng() % 100000);
        log += test::record(date, time, "10.0." + std::to_string(rng() % 50) + "." + std::to_string(rng() % 200),
                            "/p/" + std::to_string(rng() % 500) + ".html", kStatus[rng() % 7], bytes,
                            kAgents[rng() % 4], "-", rng() % 2 ? "Germany" : "Other");
    }
    return log;
}

std::vector<std::string> reportQueries(const std::string& log) {
    const std::string all = cat::filterClause("1900-01-01", "2999-12-31");
    const std::string some = cat::filterClause("2014-10-03", "2014-10-07", " AND c-country = 'Germany' ");
    return {cat::summary(log, all),
            cat::timeQuery(log, some, 3600, false),
            cat::timeQuery(log, all, 0, true),
            cat::urls(log, some),
            cat::page(6, log, all),
            cat::classificationPage(true, log, all),
            cat::dateQuery(log, true),
            cat::dateQuery(log, false),
            "SELECT TOP 5 sc-bytes, COUNT(*) AS n FROM '" + log + "' GROUP BY sc-bytes ORDER BY n DESC, sc-bytes ASC",
            "SELECT SUM(sc-bytes), MAX(time), MIN(cs-uri-stem) FROM '" + log + "' WHERE cs(User-Agent) = 'curl/7.0'"};
}

// The report's queries that need no country, for logs kept without one.
std::vector<std::string> queriesWithoutCountry(const std::string& log) {
    const std::string all = cat::filterClause("1900-01-01", "2999-12-31");
    return {cat::summary(log, all),    cat::timeQuery(log, all, 3600, false),    cat::urls(log, all),
            cat::page(6, log, all),    cat::classificationPage(false, log, all), cat::dateQuery(log, true),
            cat::dateQuery(log, false)};
}

std::vector<test::Rows> answers(const std::string& log) {
    std::vector<test::Rows> out;
    const bool country = readAll(log).find(" c-country") != std::string::npos;
    for (auto& q : country ? reportQueries(log) : queriesWithoutCountry(log)) out.push_back(test::run(q));
    return out;
}

class ColumnStore : public test::ColumnsFileTest {
protected:
    // The answers of a fresh process: nothing of the log held in memory.
    std::vector<test::Rows> reopen(const std::string& log) {
        ClearColumnCache();
        return answers(log);
    }
    static std::vector<test::Rows> parsedAnswers(const std::string& log) {
        return test::ParsedOnly([&] { return answers(log); });
    }
    // One query's answer from the log parsed in memory, no columns file involved.
    static test::Rows parsedRun(const std::string& sql) {
        return test::ParsedOnly([&] { return test::run(sql); });
    }
    static bool mapped(const std::string& log) { return test::Mapped(log); }

    test::TempDir dir;
};

TEST_F(ColumnStore, ReopenedLogIsMappedAndAnswersAsParsed) {
    const std::string log = dir.write("a.log", makeLog(3000, 7));
    const auto parsed = parsedAnswers(log);
    EXPECT_FALSE(fs::exists(ColumnsPathFor(log)));

    EXPECT_EQ(reopen(log), parsed);  // parses, writes the columns file, maps it
    ASSERT_TRUE(fs::is_regular_file(ColumnsPathFor(log)));
    const auto written = fs::last_write_time(ColumnsPathFor(log));
    EXPECT_EQ(reopen(log), parsed);  // maps the file written above
    EXPECT_TRUE(mapped(log));
    EXPECT_EQ(fs::last_write_time(ColumnsPathFor(log)), written);
    EXPECT_TRUE(notices.empty()) << notices.front();

    // Columns no query asked for are not made ready.
    ClearColumnCache();
    test::run("SELECT COUNT(*) FROM '" + log + "' WHERE sc-status = 404");
    auto t = CachedTable(log, InputFormat::W3C);
    EXPECT_EQ(t->columns[std::size_t(t->find("cs(User-Agent)"))].dict.memoryBytes(), 0u);
    EXPECT_GT(t->columns[std::size_t(t->find("sc-status"))].dict.memoryBytes(), 0u);
}

// Texts longer than a storage block (the first is 4 KiB), up to lines near
// the 64 KiB a log line may take: read, kept in their dictionary and in the
// per-value results of an expression, written to the columns file, mapped
// back, and answered whole every time.
TEST_F(ColumnStore, LongValuesKeepTheirTextThroughTheColumnsFile) {
    struct Case {
        std::size_t length;
        std::string field;
        bool first;  // the long texts open the column's storage, or follow short ones
    } cases[] = {{4096, "cs-uri-stem", true},    {4097, "cs(Cookie)", true},       {4106, "cs-uri-stem", true},
                 {5000, "cs(User-Agent)", true}, {5000, "cs-uri-stem", false},     {16385, "cs(Cookie)", false},
                 {60000, "cs-uri-stem", true},   {65000, "cs(User-Agent)", false}, {65400, "cs(Cookie)", true}};
    std::mt19937 rng(11);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes in " + c.field + (c.first ? " first" : " after others"));
        auto text = [&](std::size_t n) {
            std::string v(n, ' ');
            for (char& ch : v) ch = "abcdefghijklmnopqrstuvwxyz0123456789/._-"[rng() % 40];
            v[0] = '/';
            return v;
        };
        // Two long texts equal but for their last byte, the first of them
        // twice, before or after short ones that partly fill a block.
        const std::string longA = text(c.length);
        std::string longB = longA;
        longB.back() = longB.back() == 'x' ? 'y' : 'x';
        auto line = [&](const std::string& value, const std::string& time) {
            const std::string stem = c.field == "cs-uri-stem" ? value : "/s";
            const std::string agent = c.field == "cs(User-Agent)" ? value : "ua";
            const std::string cookie = c.field == "cs(Cookie)" ? value : "-";
            return test::record("2014-10-01", time, "1.1.1.1", stem, "200", "10", agent, cookie);
        };
        std::string shortLines, longLines = line(longA, "10:00:01") + line(longB, "10:00:02") + line(longA, "10:00:03");
        for (int i = 0; i < 40; ++i) shortLines += line("/short" + std::to_string(i) + text(50), "10:00:00");
        const std::string body =
            test::kHeader + (c.first ? longLines + shortLines : shortLines + longLines) + line("/end", "10:00:04");
        const std::string log = dir.write("long" + std::to_string(c.length) + ".log", body);

        const std::shared_ptr<Table> table = readW3CLog(log);
        const Column& column = table->columns[std::size_t(table->find(c.field))];
        const std::size_t at = c.first ? 0 : 40;
        ASSERT_EQ(table->rows, 44u);
        EXPECT_EQ(column.dict.text(column.codes[at]), longA);
        EXPECT_EQ(column.dict.text(column.codes[at + 1]), longB);
        EXPECT_EQ(column.codes[at + 2], column.codes[at]);

        std::string upperA = longA, upperB = longB;
        for (std::string* u : {&upperA, &upperB})
            std::transform(u->begin(), u->end(), u->begin(), [](char ch) { return char(std::toupper(ch)); });
        const test::Rows expected{{longA, upperA, std::to_string(c.length), "2"},
                                  {longB, upperB, std::to_string(c.length), "1"}};
        const std::string sql = "SELECT " + c.field + ", TO_UPPERCASE(" + c.field + "), STRLEN(" + c.field +
                                "), COUNT(*) AS n FROM '" + log + "' WHERE STRLEN(" + c.field + ") > 1000 GROUP BY " +
                                c.field + " ORDER BY n DESC";
        EXPECT_EQ(parsedRun(sql), expected);
        EXPECT_EQ(reopen(log), parsedAnswers(log));  // writes the columns file
        ClearColumnCache();
        EXPECT_EQ(test::run(sql), expected);  // from the mapped file
        EXPECT_TRUE(mapped(log));
        EXPECT_TRUE(notices.empty()) << notices.front();
    }
}

TEST_F(ColumnStore, EmptyAndHeaderOnlyLogsReopen) {
    for (const std::string& text : {std::string(), test::kHeader, std::string("#Version: 1.0\r\n")}) {
        SCOPED_TRACE(text);
        test::TempDir d;
        const std::string log = d.write("combined.log", text);
        const std::string q = "SELECT COUNT(*) FROM '" + log + "'";
        const auto first = test::run(q);
        ClearColumnCache();
        EXPECT_EQ(test::run(q), first);
        EXPECT_EQ(first, (test::Rows{{"0"}}));
        d.write("combined.log", text + test::record("2014-10-01", "10:00:00", "1.2.3.4", "/a", "200", "5", "-"));
        ClearColumnCache();
        EXPECT_EQ(test::run(q), (test::Rows{{text == test::kHeader ? "1" : "0"}}));
        EXPECT_TRUE(notices.empty()) << notices.front();
    }
}

TEST_F(ColumnStore, OnlyCombinedLogsKeepColumnsByDefault) {
    SetColumnFiles(ColumnFiles::CombinedLogs);
    const std::string text = makeLog(50, 3);
    const std::string other = dir.write("other.log", text), combined = dir.write("combined.log", text);
    test::run(cat::dateQuery(other, true));
    test::run(cat::dateQuery(combined, true));
    EXPECT_FALSE(fs::exists(ColumnsPathFor(other)));
    EXPECT_TRUE(fs::exists(ColumnsPathFor(combined)));
}

TEST_F(ColumnStore, StaleFileNeverShowsOldFigures) {
    const std::string base = makeLog(2000, 11);
    const std::string other = makeLog(2000, 12);
    struct Change {
        const char* name;
        std::function<void(const std::string&)> apply;
    };
    const std::vector<Change> changes = {
        {"appended",
         [&](const std::string& p) { test::WriteBytes(p, makeLog(10, 5).substr(test::kHeader.size()), true); }},
        {"truncated", [&](const std::string& p) { fs::resize_file(p, base.rfind("\r\n", base.size() / 2) + 2); }},
        {"replaced by rename",
         [&](const std::string& p) {
             test::WriteBytes(p + ".new", other);
             fs::rename(p + ".new", p);
         }},
        // Same size, same inode and the same modification time: only the bytes differ.
        {"rewritten in place, times kept",
         [&](const std::string& p) {
             struct stat st {};
             ASSERT_EQ(::stat(p.c_str(), &st), 0);
             // The last record moves to a later day: the log's last day changes.
             std::string changed = base;
             changed.replace(changed.rfind("\r\n", changed.size() - 3) + 2, 10, "2014-10-19");
             ASSERT_EQ(changed.size(), base.size());
             writeInPlace(p, changed);
             struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
         }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        test::TempDir d;
        const std::string log = d.write("combined.log", base);
        const auto old = reopen(log);
        ASSERT_TRUE(fs::exists(ColumnsPathFor(log)));
        c.apply(log);
        const auto expected = parsedAnswers(log);
        ASSERT_NE(expected, old);
        EXPECT_EQ(reopen(log), expected);
        EXPECT_TRUE(mapped(log));  // written again for the changed log
        EXPECT_EQ(reopen(log), expected);
    }
}

TEST_F(ColumnStore, GrownLogAddsOnlyItsNewRecordsAndAnswersAsParsed) {
    const std::string base = makeLog(3000, 51);
    const std::string day = makeLog(400, 52).substr(test::kHeader.size());
    struct Growth {
        const char* name;
        std::function<void(const std::string&)> apply;
        bool appended;  // the new records alone are parsed
    };
    auto add = [](const std::string& p, const std::string& text) { test::WriteBytes(p, text, true); };
    const std::vector<Growth> growths = {
        {"one more day", [&](const std::string& p) { add(p, day); }, true},
        // The last record had no line end: it may have been cut, so all is parsed again.
        {"after a last line without its end",
         [&](const std::string& p) {
             fs::resize_file(p, base.size() - 2);
             reopen(p);
             add(p, "\r\n" + day);
         },
         false},
        {"a new layout with a new field",
         [&](const std::string& p) {
             add(p,
                 "#Fields: time date sc-status time-taken cs-uri-stem c-ip\r\n"
                 "23:59:59 2014-10-11 404 15 /new.html 10.9.9.9\r\n"
                 "00:00:01 2014-10-12 200 7 /p/1.html 10.0.0.1\r\n");
         },
         true},
        {"earlier records changed, then grown",
         [&](const std::string& p) {
             std::string changed = base;
             changed.replace(changed.find("2014-10-"), 10, "2014-10-30");
             writeInPlace(p, changed + day);
         },
         false},
    };
    for (const auto& g : growths) {
        SCOPED_TRACE(g.name);
        test::TempDir d;
        const std::string log = d.write("combined.log", base);
        const auto before = reopen(log);
        const auto appends = detail::columnFileAppends.load();
        g.apply(log);
        const auto expected = parsedAnswers(log);
        EXPECT_NE(expected, before);
        EXPECT_EQ(reopen(log), expected);
        EXPECT_EQ(detail::columnFileAppends.load() - appends, g.appended ? 1u : 0u);
        EXPECT_TRUE(notices.empty()) << notices.front();
        EXPECT_EQ(reopen(log), expected);  // the file written for the grown log is current
        EXPECT_TRUE(mapped(log));
        if (std::string(g.name) == "a new layout with a new field") {
            EXPECT_EQ(test::run("SELECT SUM(time-taken), COUNT(cs-uri-stem) FROM '" + log + "' WHERE time-taken > 0"),
                      (test::Rows{{"22", "2"}}));
        }
    }
}

// A day of Common Log Format records, as a local folder holds them.
std::string clfDay(int day, int n) {
    std::mt19937 rng{unsigned(day)};
    std::string out;
    for (int i = 0; i < n; ++i) {
        char line[256];
        std::snprintf(line, sizeof line,
                      "10.1.%d.%d - - [%02d/Oct/2014:%02d:%02d:%02d +0000] \"GET /d/%d.html HTTP/1.1\" %s %d \"-\" "
                      "\"%s\"\n",
                      int(rng() % 20), int(rng() % 250), day, i * 24 / n, int(rng() % 60), int(rng() % 60),
                      int(rng() % 300), rng() % 5 ? "200" : "404", int(rng() % 50000),
                      rng() % 2 ? "Mozilla/5.0 (Windows NT 6.1)" : "curl/7.0");
        out += line;
    }
    return out;
}

TEST_F(ColumnStore, AnalyzeOfAFolderWithANewDayAddsThatDay) {
    SetColumnFiles(ColumnFiles::CombinedLogs);
    auto ingest = [](const std::string& folder, const std::string& out) {
        const std::string cmd =
            std::string("'") + VANTORIAL_CLI + "' ingest '" + folder + "' --out '" + out + "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    };
    fs::create_directories(dir.path("logs"));
    fs::create_directories(dir.path("whole/logs"));
    for (int day = 1; day <= 3; ++day) dir.write("logs/day" + std::to_string(day) + ".log", clfDay(day, 500));
    const std::string log = dir.path("combined.log");
    ingest(dir.path("logs"), log);
    const auto before = reopen(log);

    dir.write("logs/day4.log", clfDay(4, 500));
    ingest(dir.path("logs"), log);
    const auto appends = detail::columnFileAppends.load();
    const auto incremental = reopen(log);
    EXPECT_EQ(detail::columnFileAppends.load() - appends, 1u);
    EXPECT_NE(incremental, before);

    // The same folder analysed in one go: the same combined log, the same answers.
    for (int day = 1; day <= 4; ++day)
        fs::copy_file(dir.path("logs/day" + std::to_string(day) + ".log"),
                      dir.path("whole/logs/day" + std::to_string(day) + ".log"));
    const std::string whole = dir.path("whole/combined.log");
    ingest(dir.path("whole/logs"), whole);
    EXPECT_EQ(readAll(whole), readAll(log));
    const auto full = reopen(whole);
    EXPECT_EQ(reopen(log), incremental);
    EXPECT_EQ(incremental, full);  // answers name no path, so they compare directly
    EXPECT_EQ(incremental, parsedAnswers(log));
    EXPECT_TRUE(notices.empty()) << notices.front();
}

// A log whose URL stems take `distinct` values (and nulls when asked), in
// `records` records from `first` on.
std::string stemsLog(int records, int distinct, int first = 0, bool header = true) {
    std::string log = header ? test::kHeader : std::string();
    for (int i = first; i < first + records; ++i) {
        char date[16], time[16];
        std::snprintf(date, sizeof date, "2014-10-%02d", i % 9 + 1);
        std::snprintf(time, sizeof time, "%02d:%02d:%02d", i / 3600 % 24, i / 60 % 60, i % 60);
        log +=
            test::record(date, time, "10.0.0." + std::to_string(i % 7), "/s/" + std::to_string(i % distinct),
                         i % 5 ? "200" : "404", std::to_string(i % 1000), "curl/7.0", "-", i % 3 ? "Germany" : "Other");
    }
    return log;
}

// The first open's segment size for one test, restored however the test ends.
struct SegmentBytes {
    explicit SegmentBytes(std::uint64_t bytes) { detail::columnSegmentBytes = bytes; }
    ~SegmentBytes() { detail::columnSegmentBytes = kept; }
    std::uint64_t kept = detail::columnSegmentBytes.load();
};

unsigned widthOf(const std::string& log, const std::string& column) {
    auto t = CachedTable(log, InputFormat::W3C);
    return t->columns[std::size_t(t->find(column))].codes.width();
}

TEST_F(ColumnStore, CodesAreAsNarrowAsTheirDictionary) {
    // The dictionary holds null's code 0 besides the texts: 255 texts fill one
    // byte, 65,535 two.
    const struct {
        int distinct;
        unsigned width;
    } cases[] = {{255, 1}, {256, 2}, {65535, 2}, {65536, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.distinct);
        test::TempDir d;
        const std::string log = d.write("combined.log", stemsLog(std::max(c.distinct, 3000), c.distinct));
        const auto parsed = parsedAnswers(log);
        SetColumnFiles(ColumnFiles::Never);
        ClearColumnCache();
        EXPECT_EQ(widthOf(log, "cs-uri-stem"), c.width);  // in memory, parsed
        EXPECT_EQ(widthOf(log, "sc-status"), 1u);
        SetColumnFiles(ColumnFiles::Always);
        EXPECT_EQ(reopen(log), parsed);  // written
        EXPECT_EQ(reopen(log), parsed);  // mapped
        EXPECT_TRUE(mapped(log));
        EXPECT_EQ(widthOf(log, "cs-uri-stem"), c.width);
        EXPECT_EQ(widthOf(log, "time"), std::max(c.distinct, 3000) + 1 > 65536 ? 4u : 2u);
        const std::string last =
            "SELECT COUNT(*) FROM '" + log + "' WHERE cs-uri-stem = '/s/" + std::to_string(c.distinct - 1) + "'";
        EXPECT_EQ(test::run(last), parsedRun(last));
        EXPECT_TRUE(notices.empty()) << notices.front();
    }
}

TEST_F(ColumnStore, ColumnWidensWhenTheLogGrows) {
    test::TempDir d;
    const std::string log = d.write("combined.log", stemsLog(2000, 200));
    reopen(log);
    EXPECT_EQ(widthOf(log, "cs-uri-stem"), 1u);
    // The new records bring the stems past 255 texts, and a layout with a new
    // field whose codes start wide.
    std::string more = stemsLog(300, 400, 2000, false);
    more += "#Fields: date time cs-uri-stem sc-status time-taken\r\n";
    for (int i = 0; i < 70000; ++i)
        more += "2014-10-20 10:00:00 /s/" + std::to_string(i % 300) + " 200 " + std::to_string(i) + "\r\n";
    test::WriteBytes(log, more, true);
    const auto appends = detail::columnFileAppends.load();
    const auto expected = parsedAnswers(log);
    EXPECT_EQ(reopen(log), expected);
    EXPECT_EQ(detail::columnFileAppends.load() - appends, 1u);
    EXPECT_EQ(reopen(log), expected);
    EXPECT_TRUE(mapped(log));
    EXPECT_EQ(widthOf(log, "cs-uri-stem"), 2u);
    EXPECT_EQ(widthOf(log, "time-taken"), 4u);
    for (const char* stem : {"/s/250", "/s/299", "/s/150"}) {
        const std::string q = "SELECT COUNT(*), SUM(time-taken) FROM '" + log + "' WHERE cs-uri-stem = '" + stem + "'";
        const auto onDisk = test::run(q);
        EXPECT_EQ(onDisk, parsedRun(q)) << q;
        EXPECT_NE(onDisk, (test::Rows{{"0", ""}})) << q;
    }
    EXPECT_TRUE(notices.empty()) << notices.front();
}

// A first open reads a large log in segments; small segments here make every
// case cross several: a column's width growing in a later segment, a layout
// changing inside one, a field missing from some, a line cut by no boundary.
TEST_F(ColumnStore, LogReadInSegmentsAnswersAsParsedWhole) {
    const SegmentBytes segments(64 * 1024);
    std::string text = stemsLog(3000, 100) + stemsLog(3000, 800, 3000, false);
    text += "#Fields: time date sc-status time-taken cs-uri-stem c-ip\r\n";
    for (int i = 0; i < 4000; ++i)
        text += "12:00:00 2014-10-1" + std::to_string(i % 10) + " 304 " + std::to_string(i % 1500) + " /t/" +
                std::to_string(i % 700) + " 10.1.1." + std::to_string(i % 250) + "\r\n";
    text += test::kHeader + stemsLog(2000, 50, 9000, false);
    const struct {
        const char* name;
        std::string text;
    } logs[] = {{"layouts and widths", text},
                {"bad and long lines", makeLog(4000, 31) + std::string(70000, 'x') + "\r\n" + makeLog(1000, 32)},
                {"no layout at the start", stemsLog(3000, 300, 0, false) + stemsLog(3000, 300)}};
    for (const auto& l : logs) {
        SCOPED_TRACE(l.name);
        test::TempDir d;
        const std::string log = d.write("combined.log", l.text);
        const auto expected = parsedAnswers(log);
        EXPECT_EQ(reopen(log), expected);
        EXPECT_TRUE(mapped(log));
        EXPECT_EQ(reopen(log), expected);
        std::vector<std::string> queries = {"SELECT COUNT(*), COUNT(c-ip), MAX(cs-uri-stem) FROM '" + log + "'",
                                            "SELECT TOP 3 cs-uri-stem, COUNT(*) AS n FROM '" + log +
                                                "' GROUP BY cs-uri-stem ORDER BY n DESC, cs-uri-stem"};
        if (l.text.find("time-taken") != std::string::npos)
            queries.push_back("SELECT SUM(time-taken), COUNT(time-taken) FROM '" + log + "' WHERE sc-status = 304");
        for (const auto& q : queries) {
            ClearColumnCache();
            EXPECT_EQ(test::run(q), parsedRun(q)) << q;
        }
        // The log's checksum, taken while it was read, is the one a grown log
        // is checked against: the grown log adds its new records alone.
        const auto appends = detail::columnFileAppends.load();
        test::WriteBytes(log, stemsLog(50, 5, 20000, false), true);
        const auto grown = parsedAnswers(log);
        EXPECT_EQ(reopen(log), grown);
        EXPECT_EQ(detail::columnFileAppends.load() - appends, 1u);
        EXPECT_TRUE(notices.empty()) << notices.front();
    }
}

// The log's checksum is taken from the bytes the first open reads (blocks of
// 4 MiB read whole by one reader); a grown log is checked against it, so a
// wrong one would parse the grown log whole instead of adding its new records.
TEST_F(ColumnStore, ChecksumTakenWhileReadingLetsTheGrownLogAppend) {
    const SegmentBytes segments(12u << 20);  // three segments of two readers each
    const std::string log = dir.write("combined.log", stemsLog(440000, 3000));
    ASSERT_GT(fs::file_size(log), 30u << 20);
    reopen(log);
    EXPECT_TRUE(mapped(log));
    const auto appends = detail::columnFileAppends.load();
    test::WriteBytes(log, stemsLog(100, 7, 500000, false), true);
    const auto grown = parsedAnswers(log);
    EXPECT_EQ(reopen(log), grown);
    EXPECT_EQ(detail::columnFileAppends.load() - appends, 1u);
    EXPECT_TRUE(notices.empty()) << notices.front();
}

// Rewrites the directory's and the header's checksums after a change to either.
void reseal(std::string& bytes) {
    ColumnFileHeader h;
    std::memcpy(&h, bytes.data(), sizeof h);
    h.directoryHash = columnChecksum(bytes.data() + h.directoryOffset, h.directoryBytes);
    h.headerHash = columnChecksum(&h, offsetof(ColumnFileHeader, headerHash));
    std::memcpy(bytes.data(), &h, sizeof h);
}

ColumnFileHeader headerOf(const std::string& bytes) {
    ColumnFileHeader h;
    std::memcpy(&h, bytes.data(), sizeof h);
    return h;
}

ColumnFileEntry entryOf(const std::string& bytes, std::size_t c) {
    ColumnFileEntry e;
    std::memcpy(&e, bytes.data() + sizeof(ColumnFileHeader) + c * sizeof e, sizeof e);
    return e;
}

void setEntry(std::string& bytes, std::size_t c, const ColumnFileEntry& e) {
    std::memcpy(bytes.data() + sizeof(ColumnFileHeader) + c * sizeof e, &e, sizeof e);
    reseal(bytes);
}

TEST_F(ColumnStore, DamagedFileIsRebuiltWithANote) {
    const std::string text = makeLog(2000, 21);
    struct Damage {
        const char* name;
        std::function<void(std::string&)> apply;
        const char* note;  // part of the note expected
    };
    // Column 7 is sc-status (a number) in the test layout; column 5 cs-uri-stem.
    const std::vector<Damage> damages = {
        {"empty", [](std::string& b) { b.clear(); }, "cut short"},
        {"cut inside the header", [](std::string& b) { b.resize(100); }, "cut short"},
        {"cut inside the columns", [](std::string& b) { b.resize(b.size() / 2); }, "bytes where its header says"},
        {"flipped header byte", [](std::string& b) { b[20] ^= 0x10; }, "damaged header"},
        {"wrong version",
         [](std::string& b) {
             ColumnFileHeader h = headerOf(b);
             h.version = 99;
             std::memcpy(b.data(), &h, sizeof h);
             reseal(b);
         },
         "format version 99"},
        {"flipped directory byte", [](std::string& b) { b[sizeof(ColumnFileHeader) + 3] ^= 1; }, "damaged directory"},
        {"codes offset out of range",
         [](std::string& b) {
             ColumnFileEntry e = entryOf(b, 7);
             e.codesOffset = b.size() - 64;
             setEntry(b, 7, e);
         },
         "out of range"},
        {"text bytes past the end",
         [](std::string& b) {
             ColumnFileEntry e = entryOf(b, 5);
             e.textBytes = ~0ull - 8;
             setEntry(b, 5, e);
         },
         "out of range"},
        {"flipped code", [](std::string& b) { b[entryOf(b, 7).codesOffset + 4 * 33] ^= 1; },
         "codes that fail their checksum"},
        {"code out of range (checksum kept right)",
         [](std::string& b) {
             ColumnFileEntry e = entryOf(b, 7);
             const unsigned width = CodeWidthFor(e.count);
             ASSERT_EQ(width, 1u);                   // a few statuses: one byte per code
             const std::uint32_t big = 0xFFFFFFFFu;  // past any table indexed by code
             std::memcpy(b.data() + e.codesOffset + width * 10, &big, width);
             e.codesHash = columnChecksum(b.data() + e.codesOffset, headerOf(b).rows * width);
             setEntry(b, 7, e);
         },
         "code out of range"},
        {"a file of the previous version (no appended parts)",
         [](std::string& b) {
             ColumnFileHeader h = headerOf(b);
             h.version = 2;
             std::memcpy(b.data(), &h, sizeof h);
             reseal(b);
         },
         "format version 2, not 3"},
        {"flipped dictionary text", [](std::string& b) { b[entryOf(b, 5).textOffset + 3] ^= 4; }, "dictionary"},
        {"text offsets out of order (checksum kept right)",
         [](std::string& b) {
             ColumnFileEntry e = entryOf(b, 5);
             std::uint64_t huge = e.textBytes + 100;
             std::memcpy(b.data() + e.offsetsOffset + 8 * 2, &huge, 8);
             auto* p = b.data();
             auto sum = [&](std::uint64_t off, std::size_t n, std::uint64_t seed) {
                 return columnChecksum(p + off, n, seed);
             };
             std::uint64_t hh = sum(e.offsetsOffset, (e.count + 1) * 8, 1);
             hh = sum(e.textOffset, e.textBytes, hh);
             hh = sum(e.typesOffset, e.count, hh);
             hh = sum(e.numbersOffset, e.count * 8, hh);
             e.dictHash = sum(e.slotsOffset, e.slotCount * 8, hh);
             setEntry(b, 5, e);
         },
         "text offsets out of order"},
    };
    // Rebuilt the way a server does it too: the typed fields first, the rest in the background.
    for (const auto& d : damages)
        for (bool twoPasses : {false, true}) {
            SCOPED_TRACE(std::string(d.name) + (twoPasses ? ", read in two passes" : ""));
            if (twoPasses) ReadInTwoPasses();
            notices.clear();
            test::TempDir t;
            const std::string log = t.write("combined.log", text);
            const auto expected = reopen(log);
            WaitForColumnFiles();
            ASSERT_TRUE(mapped(log));
            const std::string columns = ColumnsPathFor(log);
            std::string bytes = readAll(columns);
            ASSERT_EQ(entryOf(bytes, 7).kind, std::uint32_t(ColumnKind::Number));
            d.apply(bytes);
            writeInPlace(columns, bytes);

            EXPECT_EQ(reopen(log), expected);
            ASSERT_FALSE(notices.empty());
            EXPECT_NE(notices.front().find(d.note), std::string::npos) << notices.front();
            EXPECT_NE(notices.front().find(columns), std::string::npos) << notices.front();
            // Rebuilt: the next process maps it without a note.
            notices.clear();
            EXPECT_EQ(reopen(log), expected);
            EXPECT_TRUE(mapped(log));
            EXPECT_TRUE(notices.empty()) << notices.front();
        }
}

// The append in place's settings for one test, restored however it ends.
struct AppendSettings {
    AppendSettings(double share, std::uint64_t parts) {
        detail::columnFileCompactShare = share;
        detail::columnFileMaxParts = parts;
    }
    ~AppendSettings() {
        detail::columnFileCompactShare = share;
        detail::columnFileMaxParts = parts;
        detail::columnAppendStep = nullptr;
    }
    double share = detail::columnFileCompactShare.load();
    std::uint64_t parts = detail::columnFileMaxParts.load();
};
constexpr double kNeverCompact = 1e9;

ino_t inodeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

std::size_t commitSlot(const std::string& b) {
    const ColumnFileHeader h = headerOf(b);
    return h.commits[1].sequence > h.commits[0].sequence ? 1 : 0;
}

ColumnPartEntry partEntryOf(const std::string& b, std::size_t c) {
    const auto& commit = headerOf(b).commits[commitSlot(b)];
    ColumnPartEntry e;
    std::memcpy(&e, b.data() + commit.partOffset + sizeof(ColumnPartHeader) + c * sizeof e, sizeof e);
    return e;
}

TEST_F(ColumnStore, AppendedPartsAnswerAsTheLogParsedWhole) {
    const AppendSettings settings(kNeverCompact, 1000);
    const std::string log = dir.write("combined.log", stemsLog(6000, 200));
    const std::string columns = ColumnsPathFor(log);
    reopen(log);
    const ino_t inode = inodeOf(columns);
    EXPECT_EQ(widthOf(log, "cs-uri-stem"), 1u);
    const std::string firstSeen =
        "SELECT COUNT(*), SUM(sc-bytes), MIN(c-ip) FROM '" + log + "' WHERE cs-uri-stem = '/first/seen.html'";
    // Day by day: the second day brings the stems past 255 texts (their codes
    // widen), the third a stem, an address and a size first seen there, the
    // fourth nothing new, the fifth so many new times that their hash table is
    // written again whole, the sixth more after it; every column's codes then
    // span several parts.
    const std::vector<std::string> days = {
        stemsLog(1500, 200, 6000, false),
        stemsLog(1500, 400, 7500, false),
        stemsLog(1500, 100, 9000, false) + test::record("2014-10-20", "23:59:59", "10.9.9.9", "/first/seen.html", "200",
                                                        "123456789", "curl/7.0", "-", "Germany"),
        stemsLog(1500, 100, 9000, false),
        stemsLog(1500, 100, 10500, false),
        stemsLog(1500, 100, 12000, false)};
    const std::size_t timeColumn = 1;
    std::vector<unsigned> wholeTables;
    for (std::size_t k = 0; k < days.size(); ++k) {
        SCOPED_TRACE("day " + std::to_string(k + 1));
        const auto appends = detail::columnFileAppends.load(), compactions = detail::columnFileCompactions.load();
        test::WriteBytes(log, days[k], true);
        const auto expected = parsedAnswers(log);
        EXPECT_EQ(reopen(log), expected);
        EXPECT_EQ(detail::columnFileAppends.load() - appends, 1u);
        EXPECT_EQ(detail::columnFileCompactions.load(), compactions);
        EXPECT_EQ(inodeOf(columns), inode);  // appended in place
        EXPECT_EQ(headerOf(readAll(columns)).commits[commitSlot(readAll(columns))].parts, k + 1);
        EXPECT_EQ(reopen(log), expected);  // a fresh process maps the parts
        EXPECT_TRUE(mapped(log));
        EXPECT_EQ(test::run(firstSeen), parsedRun(firstSeen));
        EXPECT_EQ(widthOf(log, "cs-uri-stem"), k == 0 ? 1u : 2u);
        wholeTables.push_back(partEntryOf(readAll(columns), timeColumn).slotsWhole);
    }
    EXPECT_EQ(test::run(firstSeen), (test::Rows{{"1", "123456789", "10.9.9.9"}}));
    EXPECT_EQ(wholeTables, (std::vector<unsigned>{0, 0, 0, 0, 1, 0}));

    // Parts grown large beside the base: the file is written whole once, and
    // the next day is appended to that file in place again.
    detail::columnFileCompactShare = 0;
    const auto compactions = detail::columnFileCompactions.load();
    test::WriteBytes(log, stemsLog(1500, 300, 13500, false), true);
    auto expected = parsedAnswers(log);
    EXPECT_EQ(reopen(log), expected);
    EXPECT_EQ(detail::columnFileCompactions.load() - compactions, 1u);
    const ino_t compacted = inodeOf(columns);
    EXPECT_NE(compacted, inode);
    EXPECT_EQ(headerOf(readAll(columns)).commits[commitSlot(readAll(columns))].parts, 0u);
    detail::columnFileCompactShare = kNeverCompact;
    test::WriteBytes(log, stemsLog(1500, 300, 15000, false), true);
    expected = parsedAnswers(log);
    EXPECT_EQ(reopen(log), expected);
    EXPECT_EQ(inodeOf(columns), compacted);
    EXPECT_EQ(detail::columnFileCompactions.load() - compactions, 1u);
    EXPECT_EQ(reopen(log), expected);
    EXPECT_TRUE(notices.empty()) << notices.front();
}

// An append that fails (or whose process is killed) before its commit leaves
// the file as last committed: it still opens, and the next run appends again.
TEST_F(ColumnStore, AppendCutShortKeepsTheLastCommittedFile) {
    const AppendSettings settings(kNeverCompact, 1000);
    for (const char* step : {"part written", "data synced"}) {
        for (const bool killed : {false, true}) {
            SCOPED_TRACE(std::string(step) + (killed ? ", killed" : ", failed"));
            notices.clear();
            test::TempDir d;
            const std::string log = d.write("combined.log", stemsLog(6000, 200));
            const std::string columns = ColumnsPathFor(log);
            reopen(log);
            test::WriteBytes(log, stemsLog(1500, 200, 6000, false), true);
            reopen(log);  // one part committed
            const std::string committed = readAll(columns);
            test::WriteBytes(log, stemsLog(1500, 400, 7500, false), true);
            const LogIdentity id = IdentifyLog(log);
            auto stopAt = [step](bool kill) {
                return [step, kill](const char* at) {
                    if (std::string_view(at) != step) return;
                    if (kill) std::_Exit(9);
                    throw IoError("no space left (test)");
                };
            };
            std::string why;
            if (!killed) {
                detail::columnAppendStep = stopAt(false);
                EXPECT_THROW(AppendColumnStore(log, id, columns, why), IoError);
                detail::columnAppendStep = nullptr;
                EXPECT_EQ(readAll(columns), committed);  // cut back to the last commit
            } else {
                GTEST_FLAG_SET(death_test_style, "fast");
                EXPECT_EXIT(
                    {
                        detail::columnAppendStep = stopAt(true);
                        std::string w;
                        AppendColumnStore(log, id, columns, w);
                        std::_Exit(0);
                    },
                    ::testing::ExitedWithCode(9), "");
                const std::string left = readAll(columns);
                EXPECT_GT(left.size(), committed.size());  // the part, never committed
                EXPECT_EQ(left.substr(0, committed.size()), committed);
            }
            bool stale = false;
            EXPECT_EQ(OpenColumnStore(log, id, columns, why, &stale), nullptr);
            EXPECT_TRUE(stale) << why;
            const auto appends = detail::columnFileAppends.load();
            const auto expected = parsedAnswers(log);
            EXPECT_EQ(reopen(log), expected);
            EXPECT_EQ(detail::columnFileAppends.load() - appends, 1u);
            EXPECT_EQ(reopen(log), expected);
            EXPECT_TRUE(mapped(log));
            EXPECT_TRUE(notices.empty()) << notices.front();
        }
    }
}

TEST_F(ColumnStore, DamagedAppendedPartIsRebuiltWithANote) {
    const AppendSettings settings(kNeverCompact, 1000);
    struct Damage {
        const char* name;
        std::function<void(std::string&)> apply;
        const char* note;  // nullptr: no note, the commit before is in force
    };
    // Column 5 is cs-uri-stem, 7 sc-status in the test layout.
    const std::vector<Damage> damages = {
        {"the newest commit torn",
         [](std::string& b) { b[offsetof(ColumnFileHeader, commits) + commitSlot(b) * 128 + 40] ^= 1; }, nullptr},
        {"both commits damaged",
         [](std::string& b) {
             for (std::size_t s : {0, 1}) b[offsetof(ColumnFileHeader, commits) + s * 128 + 72] ^= 2;
         },
         "damaged commit record"},
        {"the part's directory", [](std::string& b) { b[headerOf(b).commits[commitSlot(b)].partOffset + 30] ^= 1; },
         "damaged appended part"},
        {"a code in the part",
         [](std::string& b) {
             const ColumnPartEntry e = partEntryOf(b, 7);
             b[e.codesOffset + e.codesBytes - 3] ^= 1;
         },
         "codes that fail their checksum"},
        {"a new value's text", [](std::string& b) { b[partEntryOf(b, 5).textOffset + 2] ^= 4; }, "dictionary"},
        {"the part cut short", [](std::string& b) { b.resize(headerOf(b).commits[commitSlot(b)].partOffset + 10); },
         "bytes where its header says"},
    };
    for (const auto& d : damages) {
        SCOPED_TRACE(d.name);
        notices.clear();
        test::TempDir t;
        const std::string log = t.write("combined.log", stemsLog(6000, 200));
        const std::string columns = ColumnsPathFor(log);
        reopen(log);
        test::WriteBytes(log, stemsLog(1500, 300, 6000, false), true);
        const auto expected = parsedAnswers(log);
        EXPECT_EQ(reopen(log), expected);
        std::string bytes = readAll(columns);
        ASSERT_EQ(headerOf(bytes).commits[commitSlot(bytes)].parts, 1u);
        ASSERT_GT(partEntryOf(bytes, 5).textBytes, 0u);  // the day's new stems
        d.apply(bytes);
        writeInPlace(columns, bytes);

        EXPECT_EQ(reopen(log), expected);
        if (d.note) {
            ASSERT_FALSE(notices.empty());
            EXPECT_NE(notices.front().find(d.note), std::string::npos) << notices.front();
            EXPECT_NE(notices.front().find(columns), std::string::npos) << notices.front();
        } else {
            EXPECT_TRUE(notices.empty()) << notices.front();
        }
        notices.clear();
        EXPECT_EQ(reopen(log), expected);
        EXPECT_TRUE(mapped(log));
        EXPECT_TRUE(notices.empty()) << notices.front();
    }
}

// A link put in place of the columns file before the log grew is neither
// appended to nor written through.
TEST_F(ColumnStore, LinkInPlaceOfAGrownLogsFileIsNotAppendedTo) {
    const AppendSettings settings(kNeverCompact, 1000);
    const std::string log = dir.write("combined.log", stemsLog(6000, 200));
    const std::string columns = ColumnsPathFor(log);
    reopen(log);
    const std::string victim = dir.path("elsewhere.columns");
    fs::rename(columns, victim);
    fs::create_symlink(victim, columns);
    const std::string kept = readAll(victim);
    test::WriteBytes(log, stemsLog(1500, 300, 6000, false), true);
    const auto expected = parsedAnswers(log);
    EXPECT_EQ(reopen(log), expected);
    EXPECT_EQ(readAll(victim), kept);
    EXPECT_TRUE(fs::is_symlink(columns));
    EXPECT_FALSE(notices.empty());
}

TEST_F(ColumnStore, LinkInPlaceOfTheFileIsNotWrittenThrough) {
    const std::string log = dir.write("combined.log", makeLog(300, 31));
    const std::string victim = dir.write("victim.txt", "keep me");
    fs::create_symlink(victim, ColumnsPathFor(log));
    const auto expected = parsedAnswers(log);
    EXPECT_EQ(reopen(log), expected);
    EXPECT_EQ(readAll(victim), "keep me");
    EXPECT_TRUE(fs::is_symlink(ColumnsPathFor(log)));
    EXPECT_FALSE(notices.empty());

    // A regular file of that name that is not a columns file is left alone too.
    fs::remove(ColumnsPathFor(log));
    dir.write("combined.log.columns", "user notes");
    EXPECT_EQ(reopen(log), expected);
    EXPECT_EQ(readAll(ColumnsPathFor(log)), "user notes");
}

TEST_F(ColumnStore, FileCutShortWhileMappedEndsWithItsName) {
    const std::string log = dir.write("combined.log", makeLog(20000, 41));
    reopen(log);
    // The child is forked from this process (no worker thread is alive now)
    // and uses the folder made above, which this process removes.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            ClearColumnCache();
            auto table = CachedTable(log, InputFormat::W3C);
            if (!table->columns[0].codes.mapped()) std::_Exit(1);
            // Another program cuts the file short under the mapping.
            if (::truncate(ColumnsPathFor(log).c_str(), 4096) != 0) std::_Exit(2);
            test::run("SELECT COUNT(*) FROM '" + log + "' WHERE sc-status = 404");
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(75), "columns file '.*combined.log.columns' was cut short");
}

}  // namespace
}  // namespace vantorial::query
