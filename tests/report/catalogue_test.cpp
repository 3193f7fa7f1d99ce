// The query catalogue's texts, character for character: the aliases are the
// table headers and the charts read the columns by position.
#include "report/catalogue.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>

using namespace vantorial::report;

namespace {

// A log path with a space in it, so the tests also cover a quoted path that is not a single word.
const std::string kLog = "/store/Log Files/site/combined.log";
// The date clause starts with "AND" and has a space on each side, because the builder joins it
// straight after the status condition.
const std::string kFilter = " AND date >= '2014-10-01' AND date <= '2014-10-16' ";
// Closes the quote that "FROM '" opens before the path, then adds the status floor and the date
// clause. Concatenating kLog and kWhere therefore gives FROM '<path>' WHERE sc-status >= 200 AND
// date ....
const std::string kWhere = "' WHERE sc-status >= 200 " + kFilter;

// Null byte counts add 0, and the sum is integer-divided by 1024 twice. For example, 3,145,728
// bytes gives 3072 and then 3, while 1,048,575 bytes gives 0.
const std::string kMBytes =
    "DIV(DIV(SUM(CASE sc-bytes WHEN null THEN 0 ELSE TO_INT(sc-bytes) END), 1024), 1024) AS [MBytes Sent]";
// The six summary columns are joined by "," with no space, and no space comes before "FROM '". The
// expected text must keep both exactly as the builder writes them.
const std::string kStatusColumns =
    "COUNT(*) AS [Total Hits],SUM(CASE sc-status WHEN 200 THEN 1 ELSE 0 END) AS [Complete Transfers],"
    "SUM(CASE sc-status WHEN 206 THEN 1 ELSE 0 END) AS [Partial Transfers],SUM(CASE sc-status WHEN 304 THEN 1 "
    "ELSE 0 END) AS [Cache Transfers],SUM(CASE sc-status WHEN 404 THEN 1 ELSE 0 END) AS [Not Found],"
    "DIV(DIV(SUM(CASE sc-bytes WHEN null THEN 0 ELSE TO_INT(sc-bytes) END), 1024), 1024) AS [MBytes Sent]FROM '";

TEST(Catalogue, SummaryAndTimeQueries) {
    // The summary has no GROUP BY. It is one row of totals, ordered by hits.
    EXPECT_EQ(SummaryQuery(kLog, kFilter), "SELECT " + kStatusColumns + kLog + kWhere + " ORDER BY [Total Hits] DESC ");
    // kHourOfDay selects the hour-of-day form, TO_STRING(time, 'hh'). The two spaces between the
    // GROUP BY and ORDER BY clauses are part of the expected text.
    EXPECT_EQ(TimeQuery(kLog, kFilter, kHourOfDay), "SELECT TO_STRING(time, 'hh') as [Hour]," + kStatusColumns + kLog +
                                                        kWhere + " GROUP BY [Hour]  ORDER BY [Hour] ASC ");
    // A day, seven days and thirty days in seconds each become a QUANTIZE of the timestamp. The
    // alias stays [Hour] whatever the bucket length.
    for (int seconds : {86400, 604800, 2592000}) {
        EXPECT_EQ(TimeQuery(kLog, kFilter, seconds), "SELECT QUANTIZE(TO_TIMESTAMP(date, time), " +
                                                         std::to_string(seconds) + ") AS [Hour]," + kStatusColumns +
                                                         kLog + kWhere + " GROUP BY [Hour]  ORDER BY [Hour] ASC ");
    }
}

TEST(Catalogue, UrlsQueryHasATabBeforeFrom) {
    // The Urls page joins its status columns with ", ", unlike the summary's bare ",". It also
    // puts a tab, not a space, before FROM.
    EXPECT_EQ(PageQuery(2, kLog, kFilter),
              "SELECT cs-uri-stem AS [Url], COUNT(*) AS [Total Hits], SUM(CASE sc-status WHEN 200 THEN 1 ELSE 0 END) "
              "AS [Complete Transfers], SUM(CASE sc-status WHEN 206 THEN 1 ELSE 0 END) AS [Partial Transfers], "
              "SUM(CASE sc-status WHEN 304 THEN 1 ELSE 0 END) AS [Cache Transfers], SUM(CASE sc-status WHEN 404 THEN "
              "1 ELSE 0 END) AS [Not Found], " +
                  kMBytes + "\tFROM '" + kLog + kWhere + " GROUP BY [Url] ORDER BY [Total Hits] DESC");
}

TEST(Catalogue, GroupedPages) {
    struct Case {
        int page;
        std::string expression, alias, beforeFrom;
    };
    // Each case gives a page number, its grouping expression, its alias, and the character the
    // builder puts before FROM. Pages 6 and 8 use a tab, and the rest use a space.
    const Case cases[] = {
        {3, "EXTRACT_EXTENSION(cs-uri-stem)", "File Type", " "},
        {4, "cs-uri-query", "Url Query", " "},
        {5, "cs(Referrer)", "Referrer", " "},
        {6, "c-ip", "Visitor IP", "\t"},
        {7, "c-country", "Country", " "},
        {8, "cs(User-Agent)", "User Agent", "\t"},
        {11, "cs-method", "HTTP Method", " "},
        {12, "sc-status", "Status Code", " "},
        {13, "cs-username", "User", " "},
        {14, "x-edge-location", "Edge Location", " "},
        {15, "x-edge-result-type", "Edge Result Type", " "},
    };
    for (const Case& c : cases) {
        // Every grouped page has three columns: the alias, the hit count and the megabytes. It
        // groups by the alias and orders by hits.
        EXPECT_EQ(PageQuery(c.page, kLog, kFilter),
                  "SELECT " + c.expression + " AS [" + c.alias + "], COUNT(*) AS [Total Hits], " + kMBytes +
                      c.beforeFrom + "FROM '" + kLog + kWhere + " GROUP BY [" + c.alias +
                      "] ORDER BY [Total Hits] DESC")
            << "page " << c.page;
    }
    // Page 1 is the summary, which PageQuery does not build. Numbers outside 1 to 15 have no query
    // either, so all of these give an empty string.
    for (int page : {-1, 0, 1, 16}) EXPECT_EQ(PageQuery(page, kLog, kFilter), "") << page;
}

TEST(Catalogue, ClassificationPages) {
    // The classification pages count the lowercased user agent instead of using COUNT(*). They put
    // a space before FROM.
    EXPECT_EQ(PageQuery(9, kLog, kFilter),
              "SELECT " + OperatingSystemExpression() +
                  " AS [Operating System], COUNT(TO_LOWERCASE(cs(user-agent))) AS [Total Hits], " + kMBytes +
                  " FROM '" + kLog + kWhere + " GROUP BY [Operating System] ORDER BY [Total Hits] DESC");
    EXPECT_EQ(PageQuery(10, kLog, kFilter),
              "SELECT " + BrowserExpression() +
                  " AS [Browser], COUNT(TO_LOWERCASE(cs(user-agent))) AS [Total Hits], " + kMBytes + " FROM '" +
                  kLog + kWhere + " GROUP BY [Browser] ORDER BY [Total Hits] DESC");
}

// The search resumes one character after each hit, so overlapping matches count. For example, "aa"
// occurs twice in "aaa".
std::size_t count(const std::string& s, const std::string& what) {
    std::size_t n = 0;
    for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

TEST(Catalogue, ClassificationExpressions) {
    const std::string& os = OperatingSystemExpression();
    // rfind with a start of 0 returns 0 only when the text begins with the pattern, so this is a
    // prefix test.
    EXPECT_EQ(os.rfind("CASE STRCNT(TO_LOWERCASE(cs(user-agent)),'windows+95') WHEN 1 THEN 'Windows 95' ELSE "
                       "CASE STRCNT(TO_LOWERCASE(cs(user-agent)),'windows+98') WHEN 1 THEN 'Windows 98' ELSE ",
                       0),
              0u);
    EXPECT_NE(os.find(" ELSE CASE STRCNT(TO_LOWERCASE(cs(user-agent)),'windows+nt+6.4') WHEN 1 THEN 'Windows 9' ELSE "
                      "CASE STRCNT(TO_LOWERCASE(cs(user-agent)),'windows') WHEN 1 THEN 'Windows Other' WHEN 2 THEN "
                      "'Windows Other' WHEN 3 THEN 'Windows Other' ELSE "),
              std::string::npos);
    // The last rule and its fallback, 'Not Specified', are followed by one " End" for each of the
    // 24 nested CASEs.
    std::string osEnd = " ELSE CASE STRCNT(TO_LOWERCASE(cs(user-agent)),'spider') WHEN 1 THEN 'Bot/Spider' WHEN 2 THEN "
                        "'Bot/Spider' WHEN 3 THEN 'Bot/Spider' ELSE 'Not Specified'";
    for (int i = 0; i < 24; ++i) osEnd += " End";
    ASSERT_GE(os.size(), osEnd.size());
    EXPECT_EQ(os.substr(os.size() - osEnd.size()), osEnd);
    // Each rule is one CASE STRCNT, so there are 24 rules.
    EXPECT_EQ(count(os, "CASE STRCNT("), 24u);
    EXPECT_EQ(count(os, " WHEN 2 THEN "), 10u);  // rules 15 to 24 accept up to three

    const std::string& br = BrowserExpression();
    EXPECT_EQ(br.rfind("CASE STRCNT(TO_LOWERCASE(cs(user-agent)),'firefox/') WHEN 1 THEN 'Firefox' ELSE ", 0), 0u);
    EXPECT_NE(br.find("'opera/') WHEN 1 THEN 'Opera' ELSE CASE STRCNT(TO_LOWERCASE(cs(user-agent)),';+rv:12') "
                      "WHEN 1 THEN 'IE 12' WHEN 2 THEN 'IE 12' WHEN 3 THEN 'IE 12' ELSE "),
              std::string::npos);
    // The browser expression has 19 rules, each closed by an End. In 13 of them, counts of 2 and 3
    // also map to the same name.
    EXPECT_EQ(count(br, "CASE STRCNT("), 19u);
    EXPECT_EQ(count(br, " WHEN 2 THEN "), 13u);
    EXPECT_EQ(count(br, " End"), 19u);
    EXPECT_NE(br.find("'spider') WHEN 1 THEN 'Bot' WHEN 2 THEN 'Bot' WHEN 3 THEN 'Bot' ELSE 'Not Specified' End"),
              std::string::npos);
}

TEST(Catalogue, LogPathQuotesAreDoubledEverywhere) {
    // Each single quote in the path must appear doubled inside the quoted literal of every query.
    const std::string path = "/home/o'brien/it's/combined.log";
    const std::string quoted = "'/home/o''brien/it''s/combined.log'";
    EXPECT_EQ(FirstDayQuery(path), "SELECT TOP 1 date FROM " + quoted + " ORDER BY date ASC");
    EXPECT_EQ(LastDayQuery(path), "SELECT TOP 1 date FROM " + quoted + " ORDER BY date DESC");
    EXPECT_NE(SummaryQuery(path, kFilter).find("FROM " + quoted + " WHERE"), std::string::npos);
    EXPECT_NE(TimeQuery(path, kFilter, 86400).find("FROM " + quoted + " WHERE"), std::string::npos);
    for (int page = 2; page <= 15; ++page)
        EXPECT_NE(PageQuery(page, path, kFilter).find("FROM " + quoted + " WHERE"), std::string::npos) << page;
}

// The page table holds together: what a new row must give for the builder,
// the menu, the filters and the page script to find it.
TEST(PageTable, RowsAreComplete) {
    // Numbers and menu ids must each be unique. FindPage must return this very table entry,
    // checked by address, not just an equal copy.
    std::set<int> numbers;
    std::set<std::string_view> menuIds;
    for (const ReportPage& p : ReportPages()) {
        SCOPED_TRACE(p.number);
        EXPECT_TRUE(numbers.insert(p.number).second);
        EXPECT_TRUE(menuIds.insert(p.menuId).second);
        EXPECT_EQ(FindPage(p.number), &p);
        EXPECT_FALSE(p.title.empty());
        EXPECT_FALSE(p.icon.empty());
        EXPECT_FALSE(p.menuGroup.empty());
        // A summary-form page has no subject, query, alias or links to check.
        if (p.form == QueryForm::Summary) continue;
        EXPECT_FALSE(p.subject.empty());
        EXPECT_FALSE(PageQuery(p.number, kLog, kFilter).empty());
        // The first table column of a page is its alias.
        EXPECT_EQ(PageColumns(p).front(), p.alias);
        // A page has a link filter exactly when it shows links.
        EXPECT_EQ(!LinkFilter(p).empty(), p.links);
    }
    EXPECT_EQ(numbers, (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(FindPage(0), nullptr);
    EXPECT_EQ(FindPage(16), nullptr);
    std::set<std::string_view> keys;
    // Filter keys are unique, and each filter names a page in the table.
    for (const FilterParam& f : FilterParams()) {
        EXPECT_TRUE(keys.insert(f.key).second) << f.key;
        ASSERT_NE(FindPage(f.page), nullptr) << f.key;
    }
    // Every page in the shown menu order must say what it shows with.
    for (int n : ShownMenuOrder()) EXPECT_FALSE(FindPage(n)->showsWith.empty()) << n;
}

TEST(PageTable, TimeBucketsAndJson) {
    // "0", "2" and "3" map to a day, seven days and thirty days, and "1" maps to kHourOfDay. An
    // unknown value such as "9", or an empty one, falls back to a day.
    const std::pair<std::string_view, int> cases[] = {{"0", 86400},   {"1", kHourOfDay}, {"2", 604800},
                                                      {"3", 2592000}, {"9", 86400},      {"", 86400}};
    for (const auto& [time, seconds] : cases) EXPECT_EQ(TimeBucketSeconds(time), seconds) << time;
    const std::string json = PageTableJson();
    EXPECT_NE(json.find("{\"number\":2,\"title\":\"Urls\",\"subject\":\"Url\",\"columns\":[\"Url\",\"Total Hits\","),
              std::string::npos);
    EXPECT_NE(json.find("{\"key\":\"os\",\"label\":\"OS\",\"page\":9}"), std::string::npos);
    // The hour-of-day entry of the JSON carries 0 as its seconds.
    EXPECT_NE(json.find("{\"value\":\"1\",\"caption\":\" Hour \",\"seconds\":0}"), std::string::npos);
}

}  // namespace
