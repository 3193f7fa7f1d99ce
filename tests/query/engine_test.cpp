// The report's queries on a small hand-made log, with results worked out by hand.
#include "catalogue.hpp"
#include "query/column_cache.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vantorial::query {
namespace {

using test::Rows;
using test::run;
namespace cat = catalogue;

// The hand-made log shared by these tests. Its records fall in October 2014, so kOctober covers
// all of them.
const std::string kLog = test::fixture("small.log");
const std::string kOctober = cat::filterClause("2014-10-01", "2014-10-31");

TEST(QueryCatalogue, Summary) {
    std::vector<std::string> names;
    Rows rows = run(cat::summary(kLog, kOctober), InputFormat::W3C, &names);
    // Column names come back in the order the catalogue gives them.
    EXPECT_EQ(names, (std::vector<std::string>{"Total Hits", "Complete Transfers", "Partial Transfers",
                                               "Cache Transfers", "Not Found", "MBytes Sent"}));
    // Status 199 and the record without a status count nowhere; 1000 + 1048575 + 1 + 1048576 bytes.
    EXPECT_EQ(rows, (Rows{{"5", "2", "1", "1", "1", "2"}}));
    // On 2014-10-02 there are two hits, one 200 and one 404, and 1 MB.
    EXPECT_EQ(run(cat::summary(kLog, cat::filterClause("2014-10-02", "2014-10-02"))),
              (Rows{{"2", "1", "0", "0", "1", "1"}}));
    // No matching row still gives the one summary row; sums over no rows are null.
    EXPECT_EQ(run(cat::summary(kLog, cat::filterClause("2015-01-01", "2015-01-31"))),
              (Rows{{"0", "", "", "", "", ""}}));
}

// Day buckets give one row per date with its six counts.
TEST(QueryCatalogue, TimeBuckets) {
    EXPECT_EQ(run(cat::timeQuery(kLog, kOctober, 86400, false)),
              (Rows{{"2014-10-01", "2", "1", "0", "1", "0", "0"},
                    {"2014-10-02", "2", "1", "0", "0", "1", "1"},
                    {"2014-10-03", "1", "0", "1", "0", "0", "1"}}));
    // Seven- and thirty-day buckets count from 1970-01-01.
    EXPECT_EQ(run(cat::timeQuery(kLog, kOctober, 604800, false)),
              (Rows{{"2014-09-25", "2", "1", "0", "1", "0", "0"}, {"2014-10-02", "3", "1", "1", "0", "1", "2"}}));
    // Thirty-day buckets also count from the epoch. 2014-09-07 is day 16320 = 544 × 30, so its
    // bucket runs to 2014-10-06 and holds all five hits.
    EXPECT_EQ(run(cat::timeQuery(kLog, kOctober, 2592000, false)), (Rows{{"2014-09-07", "5", "2", "1", "1", "1", "2"}}));
    // Hours of day appear only where a hit falls, written with two digits.
    EXPECT_EQ(run(cat::timeQuery(kLog, kOctober, 0, true)),
              (Rows{{"00", "1", "1", "0", "0", "0", "0"},
                    {"08", "1", "1", "0", "0", "0", "0"},
                    {"12", "1", "0", "1", "0", "0", "1"},
                    {"13", "1", "0", "0", "1", "0", "0"},
                    {"23", "1", "0", "0", "0", "1", "0"}}));
    // A bucket that is not a whole day takes the time into account.
    EXPECT_EQ(run("SELECT QUANTIZE(TO_TIMESTAMP(date, time), 43200) AS b, COUNT(*) AS n FROM '" + kLog +
                  "' WHERE sc-status >= 200 GROUP BY b ORDER BY b ASC"),
              (Rows{{"2014-10-01", "1"}, {"2014-10-01 12:00:00", "1"}, {"2014-10-02", "1"},
                    {"2014-10-02 12:00:00", "1"}, {"2014-10-03 12:00:00", "1"}}));
}

TEST(QueryCatalogue, UrlsPage) {
    std::vector<std::string> names;
    Rows rows = run(cat::urls(kLog, kOctober), InputFormat::W3C, &names);
    EXPECT_EQ(names[0], "Url");
    // The row order is part of what is expected.
    EXPECT_EQ(rows, (Rows{{"/img/logo.png", "2", "1", "0", "1", "0", "0"},
                          {"/index.html", "1", "1", "0", "0", "0", "0"},
                          {"/api/send", "1", "0", "0", "0", "1", "0"},
                          {"/docs/manual.pdf", "1", "0", "1", "0", "0", "1"}}));
}

TEST(QueryCatalogue, GroupedPages) {
    // For each grouped page: its number, the name of its first column, and its rows. A missing
    // value groups as the empty string, and page 3 gives "" for a stem without an extension.
    struct Case {
        int page;
        std::string alias;
        Rows expected;
    } cases[] = {
        {3, "File Type", {{"png", "2", "0"}, {"html", "1", "0"}, {"", "1", "0"}, {"pdf", "1", "1"}}},
        {4, "Url Query", {{"", "4", "1"}, {"q=1", "1", "0"}}},
        {5, "Referrer", {{"", "4", "2"}, {"http://example.com/", "1", "0"}}},
        {6, "Visitor IP", {{"1.2.3.4", "2", "0"}, {"5.6.7.8", "2", "1"}, {"9.9.9.9", "1", "1"}}},
        {7, "Country", {{"Australia", "2", "0"}, {"United+States", "2", "1"}, {"Other", "1", "1"}}},
        {11, "HTTP Method", {{"GET", "4", "2"}, {"POST", "1", "0"}}},
        {12, "Status Code", {{"200", "2", "1"}, {"304", "1", "0"}, {"404", "1", "0"}, {"206", "1", "1"}}},
        {13, "User", {{"", "4", "1"}, {"bob", "1", "0"}}},
    };
    for (auto& c : cases) {
        std::vector<std::string> names;
        EXPECT_EQ(run(cat::page(c.page, kLog, kOctober), InputFormat::W3C, &names), c.expected) << c.alias;
        EXPECT_EQ(names, (std::vector<std::string>{c.alias, "Total Hits", "MBytes Sent"}));
    }
    // The user-agent page is checked only in part: five groups, the first agent, and the group
    // without an agent.
    Rows agents = run(cat::page(8, kLog, kOctober));
    ASSERT_EQ(agents.size(), 5u);
    EXPECT_EQ(agents[0][0], "Mozilla/5.0+(Windows+NT+6.1;+rv:11.0)+like+Gecko");
    EXPECT_EQ(agents[3], (std::vector<std::string>{"", "1", "0"}));
}

TEST(QueryCatalogue, ClassificationPages) {
    // The Not Specified row is present with zero hits. Each page's hits add up to 4, one fewer
    // than the summary's 5.
    EXPECT_EQ(run(cat::classificationPage(true, kLog, kOctober)),
              (Rows{{"Windows 7", "2", "0"}, {"Linux", "1", "0"}, {"Bot/Spider", "1", "1"}, {"Not Specified", "0", "0"}}));
    EXPECT_EQ(run(cat::classificationPage(false, kLog, kOctober)),
              (Rows{{"IE 11", "1", "0"}, {"Chrome", "1", "0"}, {"Firefox", "1", "0"}, {"Bot", "1", "1"},
                    {"Not Specified", "0", "0"}}));
}

// One record per case, all written to the same file name. The cache is cleared each round so that
// the new record is read.
TEST(QueryCatalogue, ClassificationEdgeCases) {
    test::TempDir dir;
    struct Case {
        std::string agent, os, browser;
    } cases[] = {
        {"Mozilla/5.0+(Windows+NT+6.1;+Windows+NT+6.1)", "Windows Other", "Not Specified"},
        {"Mozilla/5.0+(X11)+Firefox/1.0+Firefox/2.0", "Linux", "Not Specified"},
        {"bot+bot+bot+bot", "Not Specified", "Not Specified"},
        {"Mozilla/5.0+(Macintosh)+Chrome/1.0+Safari/2.0", "Mac OS", "Chrome"},
        {"Mozilla/5.0+(Linux;+Android+4.4)", "Linux", "Not Specified"},
        {"Mozilla/5.0+(Windows+NT+10.0)+Chrome/99+OPR/80", "Windows Other", "Chrome"},
        {"Opera/9.80+(Windows+NT+5.1)", "Windows XP", "Opera"},
        {"Mozilla/4.0+(compatible;+MSIE+8.0;+Windows+NT+6.0)", "Windows Vista", "IE 8"},
        {"Mozilla/4.0+(compatible;+MSIE+1.5)", "Not Specified", "IE Other"},
        {"Yahoo!+Slurp", "Bot/Spider", "Bot"},
    };
    // "bot+bot+bot+bot" holds its token four times and "Firefox/1.0+Firefox/2.0" twice. Neither
    // count is accepted by a rule, so both give Not Specified.
    for (auto& c : cases) {
        std::string log = dir.write("ua.log", test::kHeader + test::record("2014-10-01", "10:00:00", "1.1.1.1", "/", "200",
                                                                          "10", c.agent));
        ClearColumnCache();
        EXPECT_EQ(run(cat::classificationPage(true, log, kOctober)), (Rows{{c.os, "1", "0"}})) << c.agent;
        EXPECT_EQ(run(cat::classificationPage(false, log, kOctober)), (Rows{{c.browser, "1", "0"}})) << c.agent;
    }
}

// dateQuery(true) gives the first date and dateQuery(false) the last, both typed as timestamps.
TEST(QueryCatalogue, DateRangeQueries) {
    auto rs = LogQuery::Execute(cat::dateQuery(kLog, true), InputFormat::W3C);
    ASSERT_FALSE(rs->atEnd());
    EXPECT_EQ(rs->getRecord().toString(), "2014-10-01");
    EXPECT_EQ(rs->getRecord().getValue(0).type, Value::Type::Timestamp);
    rs->close();
    EXPECT_EQ(LogQuery::Execute(cat::dateQuery(kLog, false), InputFormat::W3C)->getRecord().toString(), "2014-10-04");

    // A log with only its header gives a result already at its end, and reading a record from it
    // throws.
    test::TempDir dir;
    std::string empty = dir.write("combined.log", test::kHeader);
    auto none = LogQuery::Execute(cat::dateQuery(empty, true), InputFormat::W3C);
    EXPECT_TRUE(none->atEnd());
    EXPECT_THROW(none->getRecord(), Error);
}

TEST(QueryCatalogue, S3ConditionAndFilters) {
    test::TempDir dir;
    std::string log = dir.write(
        "s3.log", test::kHeader +
                      test::record("2014-10-01", "10:00:00", "1.1.1.1", "/a", "200", "10", "aws-cli/1.0", "REST.GET.OBJECT") +
                      test::record("2014-10-01", "10:00:01", "1.1.1.1", "/b", "200", "10", "-", "REST.PUT.OBJECT") +
                      test::record("2014-10-01", "10:00:02", "1.1.1.1", "/c", "200", "10",
                                   "Mozilla/3.0+(compatible;+Indy+Library)", "REST.GET.OBJECT") +
                      test::record("2014-10-01", "10:00:03", "1.1.1.1", "/d", "200", "10", "aws-cli/1.0", "REST.GET.BUCKET") +
                      test::record("2014-10-01", "10:00:04", "1.1.1.1", "/e", "200", "10", "aws-cli/1.0", "rest.head.object"));
    // The condition keeps the GET and PUT OBJECT requests, and the lower-case head one as well. It
    // drops the BUCKET request and the Indy agent, leaving /a, /b and /e.
    std::string s3 = kOctober +
                     " AND cs(Cookie) LIKE 'REST.%.OBJECT' AND cs(User-Agent) <> 'Mozilla/3.0+(compatible;+Indy+Library)' ";
    // LIKE ignores case; a request without a user agent is not the system's own client.
    EXPECT_EQ(run(cat::urls(log, s3)).size(), 3u);
    EXPECT_EQ(run(cat::summary(log, s3))[0][0], "3");
    // A status written as quoted text still matches the 200 record.
    std::string filters = kOctober + " AND EXTRACT_EXTENSION(cs-uri-stem) = 'png'  AND sc-status = '200' ";
    EXPECT_EQ(run(cat::summary(kLog, filters)), (Rows{{"1", "1", "0", "0", "0", "0"}}));
}

// The log has 7 records, 6 with a status and 5 of those at 200 or above. One record has a user
// (bob).
TEST(QueryNulls, MissingValues) {
    auto one = [](const std::string& select, const std::string& where = "") {
        return run("SELECT " + select + " FROM '" + kLog + "'" + (where.empty() ? "" : " WHERE " + where))[0][0];
    };
    EXPECT_EQ(one("COUNT(*)"), "7");
    EXPECT_EQ(one("COUNT(cs-username)"), "1");
    EXPECT_EQ(one("COUNT(sc-status)"), "6");
    EXPECT_EQ(one("SUM(sc-bytes)", "cs-uri-stem = '/img/logo.png'"), "1048575");
    // The 304 record has no bytes, so its sum is null and prints as empty.
    EXPECT_EQ(one("SUM(sc-bytes)", "sc-status = 304"), "");
    EXPECT_EQ(one("MIN(sc-bytes)"), "1");
    EXPECT_EQ(one("MAX(cs-uri-stem)"), "/index.html");
    // A comparison with a missing value is not simply false: <> keeps the 6 records that lack a
    // user.
    EXPECT_EQ(one("COUNT(*)", "cs-username <> 'bob'"), "6");
    EXPECT_EQ(one("COUNT(*)", "sc-status >= 200"), "5");
    EXPECT_EQ(one("COUNT(*)", "sc-status IS NULL"), "1");
    // NOT of the comparison is true for both the 199 record and the record without a status.
    EXPECT_EQ(one("COUNT(*)", "NOT sc-status >= 200"), "2");
    // = NULL matches the 6 records that have no user.
    EXPECT_EQ(one("COUNT(*)", "cs-username = NULL"), "6");
    EXPECT_EQ(one("SUM(CASE sc-bytes WHEN null THEN 100 ELSE 0 END)"), "100");
    // The statuses of 300 and above are 304 and 404, so (304 + 404) / 2 = 354.
    EXPECT_EQ(one("AVG(sc-status)", "sc-status >= 300"), "354");
}

TEST(QueryEngine, FunctionsAndConditions) {
    // By default this selects the single record for /img/logo.png with status 200 and 1048575
    // bytes.
    auto one = [](const std::string& expr, const std::string& where = "c-ip = '5.6.7.8' AND sc-status = 200") {
        return run("SELECT " + expr + " FROM '" + kLog + "' WHERE " + where)[0][0];
    };
    EXPECT_EQ(one("TO_UPPERCASE(cs-uri-stem)"), "/IMG/LOGO.PNG");
    EXPECT_EQ(one("STRCNT(cs(User-Agent), 'x')"), "3");
    // DIV truncates: 1048575 / 1000 gives 1048.
    EXPECT_EQ(one("DIV(sc-bytes, 1000)"), "1048");
    EXPECT_EQ(one("TO_INT('42')"), "42");
    EXPECT_EQ(one("TO_STRING(TO_TIMESTAMP(date, time), 'yyyy-MM-dd hh:mm:ss')"), "2014-10-02 08:00:00");
    EXPECT_EQ(one("TO_TIMESTAMP(date, time)"), "2014-10-02 08:00:00");
    EXPECT_EQ(one("time"), "08:00:00");
    EXPECT_EQ(one("CASE WHEN sc-bytes > 1000 THEN 'big' ELSE 'small' END"), "big");
    EXPECT_EQ(run("SELECT COUNT(*) FROM '" + kLog + "' WHERE (c-ip = '1.2.3.4' OR c-ip = '9.9.9.9') AND NOT sc-status = 304")[0][0], "4");
    // LIKE ignores case, and _ stands for exactly one character.
    EXPECT_EQ(run("SELECT COUNT(*) FROM '" + kLog + "' WHERE cs(user-agent) LIKE '%GECKO' AND cs-uri-stem LIKE '/_ndex.%'")[0][0], "2");
    EXPECT_EQ(run("SELECT COUNT(*) FROM '" + kLog + "' WHERE date >= '2014-10-02' AND date < '2014-10-03'")[0][0], "2");
    // The second key breaks the tie between counts of 2.
    EXPECT_EQ(run("SELECT TOP 2 c-ip, COUNT(*) AS n FROM '" + kLog + "' GROUP BY c-ip ORDER BY n DESC, c-ip DESC"),
              (Rows{{"1.2.3.4", "3"}, {"9.9.9.9", "2"}}));
    EXPECT_EQ(run("SELECT c-country, COUNT(*) AS n FROM '" + kLog + "' GROUP BY c-country HAVING COUNT(*) > 2"),
              (Rows{{"Australia", "3"}}));
}

// Each bad query must fail with exactly this QueryError text.
TEST(QueryEngine, BadQueriesAreNamed) {
    struct Case {
        std::string query, message;
    } cases[] = {
        {"SELECT FOO(date) FROM '" + kLog + "'", "unknown function 'FOO'"},
        {"SELECT cs-host FROM '" + kLog + "'", "unknown field 'cs-host' in '" + kLog + "'"},
        {"SELECT TO_INT(date, time) FROM '" + kLog + "'", "function TO_INT takes 1 argument, not 2"},
        {"SELECT date FROM '" + kLog + "' WHERE COUNT(*) > 1", "aggregate function COUNT is not allowed in WHERE"},
        {"SELECT c-ip, COUNT(*) FROM '" + kLog + "'", "field 'c-ip' in SELECT is neither in GROUP BY nor inside an aggregate"},
        {"SELECT SUM(COUNT(*)) FROM '" + kLog + "'", "aggregate function COUNT inside another aggregate"},
    };
    for (auto& c : cases) {
        try {
            run(c.query);
            ADD_FAILURE() << "no error for " << c.query;
        } catch (const QueryError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // A log that cannot be opened is an IoError whose message ends with the system's reason.
    try {
        run("SELECT date FROM '/nonexistent/dir/combined.log'");
        ADD_FAILURE();
    } catch (const IoError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot open '/nonexistent/dir/combined.log': No such file or directory");
    }
}

// Queries over the same path follow the file: a rewrite changes the count, and a removed file
// fails even though a table was cached.
TEST(QueryEngine, CacheFollowsTheFile) {
    test::TempDir dir;
    std::string log = dir.write("c.log", test::kHeader + test::record("2014-10-01", "10:00:00", "1.1.1.1", "/", "200", "1", "a"));
    EXPECT_EQ(run("SELECT COUNT(*) FROM '" + log + "'")[0][0], "1");
    dir.write("c.log", test::kHeader + test::record("2014-10-01", "10:00:00", "1.1.1.1", "/", "200", "1", "a") +
                           test::record("2014-10-02", "10:00:00", "1.1.1.1", "/", "200", "1", "a"));
    EXPECT_EQ(run("SELECT COUNT(*) FROM '" + log + "'")[0][0], "2");
    std::filesystem::remove(log);
    EXPECT_THROW(run("SELECT COUNT(*) FROM '" + log + "'"), IoError);
}

// Four threads query the same log at once. Each writes only its own element of the pre-sized
// results, and every result must equal the first.
TEST(QueryEngine, ConcurrentQueries) {
    std::vector<std::thread> pool;
    std::vector<Rows> results(4);
    for (int k = 0; k < 4; ++k)
        pool.emplace_back([&, k] { results[k] = run(cat::urls(kLog, kOctober)); });
    for (auto& t : pool) t.join();
    for (auto& r : results) EXPECT_EQ(r, results[0]);
}

}  // namespace
}  // namespace vantorial::query

namespace vantorial::query {
namespace {

// Date ranges on a log in time order skip whole batches; the counts must not change.
TEST(QueryEngine, DateRangesOverOrderedLog) {
    test::TempDir dir;
    std::string text = test::kHeader;
    for (int i = 0; i < 6000; ++i) {
        char date[16];
        std::snprintf(date, sizeof date, "2014-10-%02d", 1 + i / 250);
        text += test::record(date, "10:00:00", "1.1.1." + std::to_string(i % 3), "/x", i % 10 ? "200" : "404", "1", "a");
    }
    // One record for day 5 at the very end, so range skipping cannot rely on the log being in time
    // order.
    text += test::record("2014-10-05", "10:00:00", "1.1.1.0", "/late", "200", "1", "a");  // out of order
    std::string log = dir.write("ordered.log", text);
    for (auto [d1, d2] : {std::pair{"2014-10-05", "2014-10-05"}, {"2014-10-02", "2014-10-09"}, {"2014-10-24", "2014-10-31"},
                          {"2014-11-01", "2014-11-30"}, {"2014-10-01", "2014-10-24"}}) {
        // The expected counts are recomputed from the generating rule. For example, 24 to 31
        // covers only day 24, which has 250 records.
        int first = std::stoi(std::string(d1).substr(8)), last = std::stoi(std::string(d2).substr(8));
        bool november = std::string(d1) == "2014-11-01";
        long expected = 0, ip0 = 0;
        for (int i = 0; i < 6000; ++i) {
            int day = 1 + i / 250;
            if (!november && day >= first && day <= last) {
                ++expected;
                ip0 += i % 3 == 0;
            }
        }
        // The late record counts whenever the range covers day 5, and it has ip 1.1.1.0.
        if (!november && first <= 5 && last >= 5) ++expected, ++ip0;
        std::string filter = catalogue::filterClause(d1, d2);
        EXPECT_EQ(run(catalogue::summary(log, filter))[0][0], std::to_string(expected)) << d1;
        EXPECT_EQ(run(catalogue::summary(log, filter + " AND c-ip = '1.1.1.0' "))[0][0], std::to_string(ip0)) << d1;
    }
}

}  // namespace
}  // namespace vantorial::query
