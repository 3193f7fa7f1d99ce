// Report URL parameters: reading, decoding of filter values and the filter clause.
#include "report/catalogue.hpp"
#include "report/url_params.hpp"

#include <gtest/gtest.h>

#include <string>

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
        {"a%0Ab", "a%0Ab"},                        // a control byte keeps the form the log stores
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
    for (const Case& c : cases) EXPECT_EQ(FilterClause(UrlParams(c.query), c.statType), c.expected) << c.query;
}

TEST(UrlParams, OperatingSystemFilterComparesTheClassification) {
    const std::string expected = kDates + " AND " + OperatingSystemExpression() + " = 'Windows 7' ";
    for (const std::string v : {"Windows%207", "Windows+7", "Windows 7"})
        EXPECT_EQ(FilterClause(UrlParams("d1=2014-10-01&d2=2014-10-16&os=" + v), 0), expected) << v;
    // Its place is between country and agent.
    const std::string clause = FilterClause(UrlParams("agent=a&os=Linux&country=Peru&d1=2014-10-01&d2=2014-10-16"), 0);
    const auto country = clause.find("c-country = 'Peru'");
    const auto os = clause.find(OperatingSystemExpression() + " = 'Linux'");
    const auto agent = clause.find("cs(User-Agent) = 'a'");
    ASSERT_NE(os, std::string::npos);
    EXPECT_LT(country, os);
    EXPECT_LT(os, agent);
}

}  // namespace
