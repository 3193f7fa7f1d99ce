// Report URL parameters: reading, decoding of filter values and the filter clause.
#include "report/catalogue.hpp"
#include "query/log_query.hpp"
#include "report/report_host.hpp"
#include "report/table.hpp"
#include "report/url_params.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace vantorial::report;

namespace {

TEST(UrlParams, Reading) {
    struct Case {
        std::string query, name, expected;
    };
    const Case cases[] = {
        {"page=2&d1=2014-10-01", "page", "2"},
        {"PAGE=3&d1=x", "page", "3"},             // names in any case
        {"page=4&Page=5", "page", "4"},           // the first item counts
        {"d1=x", "page", ""},                     // missing
        {"page&d1=x", "page", ""},                // no "=": empty value
        {"url=a=b&page=1", "url", "a=b"},         // the value is everything after the first "="
        {"url=%26%23&x=1", "url", "%26%23"},      // still encoded
        {"", "page", ""},
        {"&&page=7&", "page", "7"},
    };
    for (const Case& c : cases) EXPECT_EQ(UrlParams(c.query).get(c.name), c.expected) << c.query;
}

TEST(UrlParams, DecodingFilterValues) {
    struct Case {
        std::string raw, expected;
    };
    const Case cases[] = {
        {"%2Fa%20b", "/a+b"},                      // a space is written "+"
        {"a b", "a+b"},
        {"a+b", "a+b"},                            // "+" stays "+"
        {"%2B", "+"},
        {"%26%23%25%3D", "&#%="},                  // what encodeURIComponent protects comes back
        {"caf%C3%A9", "caf\xC3\xA9"},              // bytes read as UTF-8
        {"%u00e9t%U00E9", "\xC3\xA9t\xC3\xA9"},    // %u and %U: one character
        {"a%zzb", "ab"},                           // bad digits: dropped with two characters
        {"a%uZZZZb", "ab"},                        // bad %u: dropped with five characters
        {"it%27s", "it's"},
        {"a%250Ab", "a%0Ab"},                      // an encoded "%0A" text
        {"a%0Ab", "a\nb"},                         // every escape is its exact byte
        {"%01%09%7F", "\x01\t\x7F"},
        {"a%00b", std::string("a\0b", 3)},
        {"%FF%C3", "\xFF\xC3"},                     // bytes that are not UTF-8
    };
    for (const Case& c : cases) EXPECT_EQ(DecodeFilterValue(c.raw), c.expected) << c.raw;
}

const std::string kDates = " AND date >= '2014-10-01' AND date <= '2014-10-16' ";

TEST(UrlParams, FilterClause) {
    struct Case {
        std::string query;
        int statType;
        std::string expected;
    };
    const std::string s3 =
        " AND cs(Cookie) LIKE 'REST.%.OBJECT' AND cs(User-Agent) <> 'Mozilla/3.0+(compatible;+Indy+Library)' ";
    const std::string d = "d1=2014-10-01&d2=2014-10-16";
    const Case cases[] = {
        {d, 0, kDates},
        {d, 2, kDates},
        {d, 1, kDates + s3},
        {d + "&url=%2Findex.html&method=GET", 0, kDates + " AND cs-uri-stem = '/index.html'  AND cs-method = 'GET' "},
        {d + "&method=GET&url=%2Findex.html", 0, kDates + " AND cs-uri-stem = '/index.html'  AND cs-method = 'GET' "},
        {d + "&agent=Mozilla%2F5.0%20(Windows%20NT%206.1)", 0,
         kDates + " AND cs(User-Agent) = 'Mozilla/5.0+(Windows+NT+6.1)' "},
        {d + "&referrer=http%3A%2F%2Fx%2F%3Fq%3Dit's", 0, kDates + " AND cs(Referrer) = 'http://x/?q=it''s' "},
        {d + "&url=&status=", 0, kDates},
        {d + "&status=404&visitor=1.2.3.4&country=United%20States&filetype=css&query=a%3D1&user=bob&edgeloc=AMS1"
             "&edgeres=Hit",
         1,
         kDates + " AND EXTRACT_EXTENSION(cs-uri-stem) = 'css'  AND cs-uri-query = 'a=1'  AND c-ip = '1.2.3.4'  AND "
                  "c-country = 'United+States'  AND sc-status = '404'  AND cs-username = 'bob'  AND x-edge-location = "
                  "'AMS1'  AND x-edge-result-type = 'Hit' " +
             s3},
        // Dates are used as they stand: not decoded, quotes doubled.
        {"d1=2014%2D10%2D01&d2=x'y", 0, " AND date >= '2014%2D10%2D01' AND date <= 'x''y' "},
        {"", 0, " AND date >= '' AND date <= '' "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FilterClause(UrlParams(c.query), static_cast<StatType>(c.statType)), c.expected) << c.query;
}

TEST(UrlParams, OperatingSystemFilterComparesTheClassification) {
    const std::string expected = kDates + " AND " + OperatingSystemExpression() + " = 'Windows 7' ";
    for (const std::string v : {"Windows%207", "Windows+7", "Windows 7"})
        EXPECT_EQ(FilterClause(UrlParams("d1=2014-10-01&d2=2014-10-16&os=" + v), StatType::Other), expected) << v;
    // Its place is between country and agent.
    const std::string clause =
        FilterClause(UrlParams("agent=a&os=Linux&country=Peru&d1=2014-10-01&d2=2014-10-16"), StatType::Other);
    const auto country = clause.find("c-country = 'Peru'");
    const auto os = clause.find(OperatingSystemExpression() + " = 'Linux'");
    const auto agent = clause.find("cs(User-Agent) = 'a'");
    ASSERT_NE(os, std::string::npos);
    EXPECT_LT(country, os);
    EXPECT_LT(os, agent);
}

}  // namespace

namespace {

class QuietHost : public ReportHost {
public:
    bool cancelled() const override { return false; }
    void clearCancel() override {}
};

// Every value a table shows, sent back through its link as the page sends it,
// selects exactly its own requests: control bytes, a NUL, a "%0A" text the log
// store keeps, bytes that are not UTF-8, "+", quotes and markup.
TEST(UrlParams, EveryShownValueFiltersItsOwnRows) {
    const std::vector<std::string> values = {
        "/ctl\x01x", std::string("/nul\0x", 6), "/lit%0Ax", "/vt\x0B\x0Cx", "/hi\xFFx", "/plus+x", "/amp&#%25x",
        "/q'uo\"te<b>x", "/ls\xE2\x80\xA8x", "/del\x7F\x1Bx", "/plain",
    };
    char tmpl[] = "/tmp/vantorial-roundtrip-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string log = std::string(tmpl) + "/combined.log";
    {
        std::ofstream out(log, std::ios::binary);
        out << "#Version: 1.0\r\n#Fields: date time cs-method cs-uri-stem\r\n";
        for (const auto& v : values) out << "2014-10-01 10:00:00 GET " << v << "\r\n";
    }
    QuietHost host;
    const std::string table =
        GetTable("SELECT cs-uri-stem AS Url, COUNT(*) AS Hits FROM '" + log + "' GROUP BY cs-uri-stem", "stat-table",
                 true, host);
    std::size_t links = 0;
    const std::string open = "data-value=\"";
    for (auto p = table.find(open); p != std::string::npos; p = table.find(open, p + 1), ++links) {
        const auto s = p + open.size();
        const std::string raw = table.substr(s, table.find('"', s) - s);
        const std::string clause =
            FilterClause(UrlParams("page=2&d1=2014-10-01&d2=2014-10-01&url=" + raw), StatType::Other);
        auto rs = vantorial::query::LogQuery::Execute(
            "SELECT cs-uri-stem, COUNT(*) FROM '" + log + "' WHERE cs-method = 'GET'" + clause + " GROUP BY cs-uri-stem",
            vantorial::query::InputFormat::W3C);
        ASSERT_FALSE(rs->atEnd()) << "no row for " << raw;
        const auto rec = rs->getRecord();
        EXPECT_EQ(rec.getValue(0).text, values[links]) << raw;
        EXPECT_EQ(rec.getValue(1).integer, 1) << raw;
        rs->moveNext();
        EXPECT_TRUE(rs->atEnd()) << raw;
        rs->close();
    }
    EXPECT_EQ(links, values.size());
    std::filesystem::remove_all(tmpl);
}

}  // namespace
