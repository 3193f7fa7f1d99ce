// The page builder over real logs through the query engine: dispatch, menu
// entries, the summary and table pages, filters, the S3 condition, cancel and
// errors, and a log whose values try to break out of the page.
#include "logs/error.hpp"
#include "query/log_query.hpp"
#include "report/catalogue.hpp"
#include "report/html_text.hpp"
#include "report/statistics.hpp"
#include "report/table.hpp"
#include "../support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

using namespace vantorial;
using namespace vantorial::report;

namespace {

// VANTORIAL_FIXTURES is a string literal, so it joins with "/report/" at compile time.
const std::string kFixtures = VANTORIAL_FIXTURES "/report/";
const std::string kBasic = kFixtures + "basic.log";
const std::string kHostile = kFixtures + "hostile.log";
// The date parameters start with "&" so they can follow a page parameter directly.
const std::string kRange = "&d1=2014-10-01&d2=2014-10-03&d3=2014-09-30&d4=2014-10-03";

// A host that remembers what the builder asked of it. cancelled() reads the flag and clearCancel()
// resets it. Each busy-cursor change is appended in order, and each load of a blank page is
// counted.
class RecordingHost : public ReportHost {
public:
    bool cancelled() const override { return cancel; }
    void clearCancel() override { cancel = false; }
    void setBusyCursor(bool busy) override { cursor.push_back(busy); }
    void loadAboutBlank() override { ++blankLoads; }
    bool cancel = false;
    std::vector<bool> cursor;
    int blankLoads = 0;
};

// Each call gets a fresh host, so a cancel or cursor state never carries from one build into the
// next.
std::string build(const std::string& params, const std::string& log = kBasic, StatType statType = StatType::Other) {
    RecordingHost host;
    return GetStatistics("Log Files/site", log, params, statType, host);
}

// The endpoint name in the header is the first statement of every build.
const std::string kHeader = "$(\"#header-left\").html(\"Log Files/site\");";
// The menu entries shown for basic.log, whose fields line has a referrer, a user name and a
// country.
const std::string kBasicMenu = "$(\"#ref-li\").show();$(\"#use-li\").show();$(\"#cou-li\").show();";

std::string table(const std::string& id, const std::vector<std::string>& names, const std::string& body) {
    std::string t = "<table id=\"" + id + "\" class=\"table table-striped table-bordered\" cellspacing=\"0\" "
                                          "width=\"100%\"><thead><tr>";
    for (const auto& n : names) t += "<th>" + n + "</th>";
    return t + "</tr></thead><tbody>" + body + "</tbody></table>";
}

// A link's exact value: the cell's text in log form (a shown space is the log's "+").
std::string encoded(std::string cell) {
    // A shown space is written "+" in the log, so the link value is encoded from the log form. For
    // example, "/a b" becomes "/a+b", which encodes to "%2Fa%2Bb".
    std::replace(cell.begin(), cell.end(), ' ', '+');
    std::string out;
    AppendPercentEncoded(out, cell);
    return out;
}

// With link set, only the first cell becomes an anchor. Its data-value is encoded, while the shown
// text is the cell as given.
std::string row(const std::vector<std::string>& cells, bool link = false) {
    std::string r = "<tr>";
    for (std::size_t i = 0; i < cells.size(); ++i)
        r += (i == 0 && link) ? "<td><a href=\"#\" class=\"url-click\" data-value=\"" + encoded(cells[i]) + "\">" +
                                    cells[i] + "</a></td>"
                              : "<td>" + cells[i] + "</td>";
    return r + "</tr>";
}

// A row as the builder sends a table page's rows: the values, text in double quotes.
std::string dataRow(const std::vector<std::string>& cells, bool text0 = true) {
    // The cells are not escaped, so this only fits values with no quote or backslash. Numbers are
    // left bare.
    std::string r = "[";
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) r += ',';
        r += (i == 0 && text0) ? "\"" + cells[i] + "\"" : cells[i];
    }
    return r + "]";
}

// Reads the JSON string at `at` (its opening quote) into `out`; returns the position after it.
std::size_t jsonString(const std::string& s, std::size_t at, std::string& out) {
    out.clear();
    std::size_t i = at + 1;
    while (i < s.size() && s[i] != '"') {
        if (s[i] != '\\') {
            out.push_back(s[i++]);
            continue;
        }
        const char e = s[i + 1];
        i += 2;
        switch (e) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                const unsigned cp = static_cast<unsigned>(std::stoul(s.substr(i, 4), nullptr, 16));
                i += 4;
                if (cp < 0x80)
                    out.push_back(static_cast<char>(cp));
                else if (cp < 0x800)
                    out += {static_cast<char>(0xC0 | cp >> 6), static_cast<char>(0x80 | (cp & 63))};
                else
                    out += {static_cast<char>(0xE0 | cp >> 12), static_cast<char>(0x80 | (cp >> 6 & 63)),
                            static_cast<char>(0x80 | (cp & 63))};
                break;
            }
            default: out.push_back(e);
        }
    }
    // The returned position is just past the closing quote, where a comma or "]" follows.
    return i + 1;
}

// The first values of a table page's rows (window.reportStatData's "rows"),
// each a text value as the log has it.
std::vector<std::string> firstValues(const std::string& script) {
    // Returns nothing when the data object or its rows array is missing. A row whose first value
    // is a number or null adds nothing to the result.
    std::vector<std::string> out;
    const std::string open = "window.reportStatData = {";
    const auto a = script.find(open);
    if (a == std::string::npos) return out;
    std::size_t i = script.find("\"rows\":[", a);
    if (i == std::string::npos) return out;
    // Skips past "\"rows\":[" (8 characters) to the first row's opening bracket.
    i += 8;
    std::string value;
    while (i < script.size() && script[i] == '[') {
        ++i;
        for (bool first = true;; first = false) {
            if (script[i] == '"') {
                i = jsonString(script, i, value);
                if (first) out.push_back(value);
            } else {
                while (script[i] != ',' && script[i] != ']') ++i;  // a number or null
            }
            // Consumes the separator after a value, and a "]" ends the row.
            if (script[i++] == ']') break;
        }
        // Rows are separated by commas, and the loop stops at the first character that does not
        // open another row.
        if (script[i] == ',') ++i;
    }
    return out;
}

// The summary's column order, which is also the order of its table headers.
const std::vector<std::string> kSummaryNames = {"Total Hits",      "Complete Transfers", "Partial Transfers",
                                                "Cache Transfers", "Not Found",          "MBytes Sent"};

std::vector<std::string> withFirst(const std::string& first, std::vector<std::string> rest) {
    rest.insert(rest.begin(), first);
    return rest;
}

// The text of the time table's html(...) statement.
std::string timeTableOf(const std::string& script) {
    // Returns the text between the opening html(' of the hidden time table and the next "');", or
    // empty when there is no time table.
    const std::string open = "$(\"#mc-3\").html('";
    const auto a = script.find(open);
    if (a == std::string::npos) return {};
    const auto b = script.find("');", a);
    return script.substr(a + open.size(), b - a - open.size());
}

// The shown values of the first column's links, in a table's text or a table page's rows.
std::vector<std::string> firstColumn(const std::string& tableText) {
    // Takes the text between the anchor's "\">" and its "</a>", which is the shown value, not the
    // encoded data-value.
    std::vector<std::string> out;
    const std::string open = "<a href=\"#\" class=\"url-click\" data-value=\"";
    for (auto p = tableText.find(open); p != std::string::npos; p = tableText.find(open, p + 1)) {
        const auto s = tableText.find("\">", p + open.size()) + 2;
        out.push_back(tableText.substr(s, tableText.find("</a>", s) - s));
    }
    return out;
}

TEST(Statistics, PageDispatch) {
    struct Case {
        std::string params;
        int blankLoads;
    };
    // Page numbers written "01" or "+1", an empty number, 16, and no page at all produce only the
    // header and menu. Page 0 also leaves the report through a blank-page load.
    const Case cases[] = {
        {"d1=2014-10-01&d2=2014-10-03", 0},  // no page
        {"page=16" + kRange, 0},
        {"page=01" + kRange, 0},
        {"page=+1" + kRange, 0},
        {"page=" + kRange, 0},
        {"page=0" + kRange, 1},  // leaves the report, the header and menu are still there
    };
    for (const Case& c : cases) {
        RecordingHost host;
        EXPECT_EQ(GetStatistics("Log Files/site", kBasic, c.params, StatType::Other, host), kHeader + kBasicMenu)
            << c.params;
        EXPECT_EQ(host.blankLoads, c.blankLoads) << c.params;
        // In every case the cursor goes busy and then back, exactly once each.
        EXPECT_EQ(host.cursor, (std::vector<bool>{true, false})) << c.params;
    }
    // A name in capitals is found; the first "page" counts.
    const std::string s = build("PAGE=3&page=2" + kRange);
    EXPECT_NE(s.find("$(\"#content-title\").html(\"File Types\");"), std::string::npos);
}

TEST(Statistics, MenuEntriesFollowTheFieldsLine) {
    // The menu entries depend on the fields of the log's fields line. one_line.log gives none.
    struct Case {
        std::string log, menu;
    };
    const Case cases[] = {
        {kBasic, kBasicMenu},
        {kHostile, "$(\"#ref-li\").show();$(\"#use-li\").show();"},
        {kFixtures + "cloudfront.log", "$(\"#edl-li\").show();$(\"#edr-li\").show();"},
        {kFixtures + "one_line.log", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(build("d1=x", c.log), kHeader + c.menu) << c.log;
}

TEST(Statistics, ReadFieldsLine) {
    struct Case {
        std::string bytes;
        bool found;
        std::string line;
    };
    // The expected line is the log's second line, and a CR, an LF or a CR LF may end the first.
    // Nothing after the first break gives false. An empty second line, as in "a\n\nc", is found as
    // "". The last case has lines longer than 64 KiB.
    const Case cases[] = {
        {"#Version: 1.0\r\n#Fields: a b\r\n1 2\r\n", true, "#Fields: a b"},
        {"a\nb", true, "b"},
        {"a\rb\r", true, "b"},
        {"a\n\nc", true, ""},
        {"a\r\n", false, ""},
        {"a", false, ""},
        {"", false, ""},
        {std::string(100000, 'x') + "\r\n" + std::string(70000, 'y') + "\r\nz", true, std::string(70000, 'y')},
    };
    // One temporary file is rewritten for each case and removed after the last.
    const std::string path = (std::filesystem::temp_directory_path() / "report_fields_line.log").string();
    for (const Case& c : cases) {
        std::ofstream(path, std::ios::binary) << c.bytes;
        // The stale value is only compared when a line is found.
        std::string line = "stale";
        EXPECT_EQ(ReadFieldsLine(path, line), c.found) << c.bytes.substr(0, 20);
        if (c.found) {
            EXPECT_EQ(line, c.line);
        }
    }
    std::filesystem::remove(path);
}

TEST(Statistics, HeaderShowsTheEndpointNameAsText) {
    RecordingHost host;
    const std::string s =
        GetStatistics("key/my'bucket\"</div><script>\\x\n", kFixtures + "one_line.log", "", StatType::Other, host);
    // Quotes and angle brackets become HTML entities. The backslash is then doubled and the
    // newline written as \n for the script string.
    EXPECT_EQ(s, "$(\"#header-left\").html(\"key/my&#39;bucket&quot;&lt;/div&gt;&lt;script&gt;\\\\x\\n\");");
}

TEST(Statistics, SummaryPage) {
    // The statements come in a fixed order. The title comes first, then a hidden div for the time
    // table, then the time chart panel with its two tabs. Next come the table and chart panels,
    // then their contents, then the time table. Last is a check that hides the time chart when the
    // table has at most a header and one row, followed by the page script.
    const std::string expected =
        kHeader + kBasicMenu + "$(\"#content-title\").html(\"Summary\");" +
        "$(\"#main-content\").append('<div id=\"mc-3\" style=\"display: none;\"></div>');" +
        "$(\"#main-content\").append('<div id=\"c-4\" class=\"col-lg-12\"><div class=\"panel panel-default\"><div "
        "class=\"panel-heading\"><span>Requests - Time Chart</span><span id=\"date-buttons\"></span></div><div "
        "id=\"mc-4\" class=\"panel-body\"></div></div></div>');" +
        "$(\"#mc-4\").append('<ul class=\"nav nav-tabs\"><li class=\"active\"><a href=\"#tab1\" "
        "data-toggle=\"tab\">Requests</a></li><li><a href=\"#tab2\" data-toggle=\"tab\">Bandwidth</a></li></ul>');" +
        "$(\"#mc-4\").append('<div class=\"tab-content\"><div class=\"tab-pane active\" id=\"tab1\"></div><div "
        "class=\"tab-pane\" id=\"tab2\"></div></div>');" +
        "$(\"#main-content\").append('<div id=\"c-1\" class=\"col-lg-12\"><div class=\"panel panel-default\"><div "
        "class=\"panel-heading\">Requests - Table</div><div id=\"mc-1\" class=\"panel-body\"></div></div></div>');" +
        "$(\"#main-content\").append('<div id=\"c-2\" class=\"col-lg-12\"><div class=\"panel panel-default\"><div "
        "class=\"panel-heading\">Requests - Chart</div><div id=\"mc-2\" class=\"panel-body\"></div></div></div>');" +
        "$(\"#mc-1\").html('" + table("stat-table", kSummaryNames, row({"5", "2", "1", "1", "1", "2"})) + "');" +
        "$(\"#mc-2\").html('<canvas id=\"stat-chart\"></canvas>');" + "$(\"#mc-3\").html('" +
        table("time-table", withFirst("Hour", kSummaryNames),
              row({"2014-10-01", "2", "1", "0", "1", "0", "0"}, true) +
                  row({"2014-10-02", "2", "0", "1", "0", "1", "0"}, true) +
                  row({"2014-10-03", "1", "1", "0", "0", "0", "1"}, true)) +
        "');" + "$(\"#tab1\").html('<canvas id=\"time-chart\"></canvas>');" +
        "$(\"#tab2\").html('<canvas id=\"bandwidth-chart\"></canvas>');" +
        "if ($(\"#time-table tr\").length <= 2) {$(\"#c-4\").hide();}" + PageScript();
    EXPECT_EQ(build("page=1" + kRange + "&time=0"), expected);
}

TEST(Statistics, TimeBuckets) {
    const std::vector<std::string> days = {"2014-10-01", "2014-10-02", "2014-10-03"};
    // time=0, an unknown time=9 and no time at all each bucket by day.
    EXPECT_EQ(firstColumn(timeTableOf(build("page=1" + kRange + "&time=0"))), days);
    EXPECT_EQ(firstColumn(timeTableOf(build("page=1" + kRange + "&time=9"))), days);
    EXPECT_EQ(firstColumn(timeTableOf(build("page=1" + kRange))), days);
    // time=1 groups by hour of day, so only the hours that have requests appear.
    EXPECT_EQ(firstColumn(timeTableOf(build("page=1" + kRange + "&time=1"))),
              (std::vector<std::string>{"00", "08", "09", "13"}));
    // Seven- and thirty-day buckets start at midnight on a multiple of their length.
    for (const auto& [time, seconds] : {std::pair{"2", 604800}, std::pair{"3", 2592000}}) {
        const auto labels = firstColumn(timeTableOf(build("page=1" + kRange + "&time=" + time)));
        ASSERT_FALSE(labels.empty()) << time;
        EXPECT_LE(labels.size(), 2u) << time;
        for (const auto& l : labels) {
            ASSERT_EQ(l.size(), 10u) << l;  // a date alone: midnight
            std::tm tm{};
            std::istringstream(l) >> std::get_time(&tm, "%Y-%m-%d");
            // timegm reads the label as UTC midnight. For example, a seven-day label must be a
            // whole number of 604800-second weeks since the epoch.
            EXPECT_EQ(timegm(&tm) % seconds, 0) << l;
        }
    }
}

TEST(Statistics, TablePageWithAFilter) {
    const std::string expected =
        kHeader + kBasicMenu + "$(\"#content-title\").html(\"Urls\");" +
        "$(\"#main-content\").append('<div id=\"c-1\" class=\"col-lg-12\"><div class=\"panel panel-default\"><div "
        "class=\"panel-heading\">Requests by Url - Table</div><div id=\"mc-1\" "
        "class=\"panel-body\"></div></div></div>');" +
        "$(\"#main-content\").append('<div id=\"c-2\" class=\"col-lg-12\"><div class=\"panel panel-default\"><div "
        "class=\"panel-heading\">Requests by Url - Chart</div><div id=\"mc-2\" "
        "class=\"panel-body\"></div></div></div>');" +
        "$(\"#mc-1\").html('" +
        table("stat-table",
              withFirst("Url", {"Total Hits", "Complete Transfers", "Partial Transfers", "Cache Transfers", "Not Found",
                                "MBytes Sent"}),
              "") +
        "');" +
        "window.reportStatData = {\"links\":true,\"types\":[\"string\",\"num\",\"num\",\"num\",\"num\",\"num\",\"num\"],"
        "\"rows\":[" +
        dataRow({"/a+b.html", "1", "1", "0", "0", "0", "1"}) + "]};" +
        "$(\"#mc-2\").html('<canvas id=\"stat-chart\"></canvas>');" + PageScript();
    // The link shows "/a b.html"; the page sends it back encoded.
    EXPECT_EQ(build("page=2" + kRange + "&url=%2Fa%20b.html"), expected);
}

// A table page of more rows than its first screen ends with the statement that
// hands over the rest; a host finds where it starts, and all before it draws the page.
TEST(Statistics, RowsAfterTheFirstScreenComeLast) {
    // Stems /u0 to /u99 get three hits each and /u100 to /u129 one each, plus one line with a
    // hostile stem. The hit order puts the three-hit stems first.
    const test::TempDir dir("vantorial-later-rows");
    const std::string log = dir / "combined.log";
    {
        std::ofstream out(log, std::ios::binary);
        out << "#Version: 1.0\r\n#Fields: date time c-ip cs-method cs-uri-stem sc-status sc-bytes\r\n";
        for (int i = 0; i < 130; ++i)
            for (int n = i < 100 ? 3 : 1; n > 0; --n) out << "2014-10-01 10:00:00 10.0.0.1 GET /u" << i << " 200 1\r\n";
        // The stem holds a single quote, a backslash, a double quote and U+2028, which the source
        // writes as UTF-8.
        out << "2014-10-01 10:00:00 10.0.0.1 GET /it's\\\"\u2028x'); 200 1\r\n";
        ASSERT_TRUE(out.flush());
    }
    const std::string script = build("page=2" + kRange, log);
    const std::size_t at = LaterRowsAt(script);
    ASSERT_NE(at, std::string::npos);
    const std::string head = script.substr(0, at), later = script.substr(at);
    // The first part ends with the page script, and the later rows follow it.
    EXPECT_TRUE(head.size() > PageScript().size() &&
                head.compare(head.size() - PageScript().size(), std::string::npos, PageScript()) == 0);
    EXPECT_NE(head.find(",\"later\":true};"), std::string::npos);
    // The 100 stems of three hits make up the first screen, so the later rows start at /u100.
    EXPECT_EQ(firstValues(head).size(), kFirstRows);
    EXPECT_EQ(later.rfind("\nreportLaterRows('[[\"/u100\",1,", 0), 0u) << later.substr(0, 80);
    // A value with a quote, a backslash and a line separator stays inside the string.
    EXPECT_NE(later.find("[\"/it\\'s\\\\\\\\\\\\\"\\\\u2028x\\');\",1,"), std::string::npos)
        << later.substr(later.size() - 120);
    EXPECT_EQ(later.substr(later.size() - 5), "]]');");
    // Pages that fit their first screen, the summary and a call not last have none.
    EXPECT_EQ(LaterRowsAt(build("page=2" + kRange)), std::string::npos);
    EXPECT_EQ(LaterRowsAt(build("page=1" + kRange, log)), std::string::npos);
    EXPECT_EQ(LaterRowsAt("a;\nreportLaterRows('[]');\nb;"), std::string::npos);
}

TEST(Statistics, PagesAndFilters) {
    // Cuts the data object from its opening through the closing "};", or returns empty when the
    // page has none.
    const auto cells = [](const std::string& s) {
        const std::string open = "window.reportStatData = {";
        const auto a = s.find(open);
        return a == std::string::npos ? std::string() : s.substr(a, s.find("};", a) - a + 2);
    };
    // Statuses below 200 and requests without a status count nowhere.
    const std::string visitors = build("page=6" + kRange);
    auto ips = firstValues(visitors);
    ASSERT_EQ(ips.size(), 3u);
    std::sort(ips.begin(), ips.begin() + 2);  // two hits each: the engine's order
    EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
    EXPECT_NE(cells(visitors).find(dataRow({"10.0.0.3", "1", "1"})), std::string::npos);
    // Countries as the log writes them (the page shows "+" as a space); a space in the filter value means "+".
    EXPECT_EQ(firstValues(build("page=7" + kRange + "&country=United%20States")),
              (std::vector<std::string>{"United+States"}));
    // The user-agent filter, spaces included, narrows the countries to the one of that request.
    EXPECT_EQ(firstValues(build("page=7" + kRange + "&agent=Mozilla%2F5.0%20(Windows%20NT%206.1)")),
              (std::vector<std::string>{"United+States"}));
    // Operating systems have no links; the os filter keeps the requests of that class.
    const std::string os = cells(build("page=9" + kRange));
    EXPECT_NE(os.find("\"links\":false"), std::string::npos) << os;
    EXPECT_NE(os.find(dataRow({"Windows 7", "3", "1"})), std::string::npos) << os;
    EXPECT_NE(os.find(dataRow({"Linux", "1", "0"})), std::string::npos) << os;
    EXPECT_NE(os.find(dataRow({"Not Specified", "0", "0"})), std::string::npos) << os;  // no user agent
    // The os filter keeps only the requests of that class. Combined with a status filter, only
    // /index.html is left.
    EXPECT_EQ(firstValues(build("page=2" + kRange + "&os=Linux")), std::vector<std::string>{"/style.css"});
    EXPECT_EQ(firstValues(build("page=2" + kRange + "&os=Windows%207&status=304")),
              std::vector<std::string>{"/index.html"});
    // Two filters in either order.
    EXPECT_EQ(build("page=2" + kRange + "&method=GET&visitor=10.0.0.2"),
              build("page=2" + kRange + "&visitor=10.0.0.2&method=GET"));
}

TEST(Statistics, S3ConditionOnlyForS3AccessLogs) {
    const std::string log = kFixtures + "s3.log";
    const std::string params = "page=2&d1=2014-10-01&d2=2014-10-01";
    const auto urls = [&](StatType statType) { return firstValues(build(params, log, statType)); };
    // Only for S3 access logs are the /bucket, /own.html and /web.html requests of s3.log left
    // out. The other two types keep all four stems.
    EXPECT_EQ(urls(StatType::S3Access), std::vector<std::string>{"/ok.html"});
    for (StatType statType : {StatType::Other, StatType::CloudFront}) {
        auto u = urls(statType);
        std::sort(u.begin(), u.end());
        EXPECT_EQ(u, (std::vector<std::string>{"/bucket", "/ok.html", "/own.html", "/web.html"}))
            << static_cast<int>(statType);
    }
}

TEST(Statistics, LogPathWithAQuote) {
    // The folder name holds two single quotes, so the quoted path in each query needs its quotes
    // doubled.
    const auto dir = std::filesystem::temp_directory_path() / "report_o'brien's logs";
    std::filesystem::create_directories(dir);
    const std::string log = (dir / "combined.log").string();
    std::filesystem::copy_file(kBasic, log, std::filesystem::copy_options::overwrite_existing);
    // Gives the text of the first record, or empty when the query returns no rows.
    const auto firstRow = [](const std::string& q) {
        auto rs = query::LogQuery::Execute(q, query::InputFormat::W3C);
        std::string d = rs->atEnd() ? "" : rs->getRecord().toString();
        rs->close();
        return d;
    };
    EXPECT_EQ(firstRow(FirstDayQuery(log)), "2014-09-30");
    EXPECT_EQ(firstRow(LastDayQuery(log)), "2014-10-03");
    // The summary of the copy gives the same totals row as basic.log.
    EXPECT_NE(build("page=1" + kRange, log).find(row({"5", "2", "1", "1", "1", "2"})), std::string::npos);
    std::filesystem::remove_all(dir);
}

TEST(Statistics, CancelLeftOverFromAnEarlierOperationIsCleared) {
    RecordingHost host;
    host.cancel = true;
    // The cancel flag is set before the call, yet the page is built whole and the flag ends up
    // cleared.
    const std::string s = GetStatistics("Log Files/site", kBasic, "page=1" + kRange, StatType::Other, host);
    EXPECT_NE(s.find(row({"5", "2", "1", "1", "1", "2"})), std::string::npos);
    EXPECT_FALSE(host.cancel);
}

TEST(Statistics, Errors) {
    RecordingHost host;
    EXPECT_THROW(GetStatistics("a/b", kFixtures + "missing.log", "page=1" + kRange, StatType::Other, host), IoError);
    try {
        // The message of the I/O error names the log that could not be opened.
        GetStatistics("a/b", kFixtures + "missing.log", "page=1", StatType::Other, host);
    } catch (const IoError& e) {
        EXPECT_NE(std::string(e.what()).find("missing.log"), std::string::npos);
    }
    // A page whose column the log lacks fails in the engine; the cursor is restored.
    RecordingHost failing;
    // hostile.log's fields line has no country, so the country page fails in the engine. The
    // cursor still goes busy and then back.
    EXPECT_THROW(GetStatistics("a/b", kHostile, "page=7" + kRange, StatType::Other, failing), Error);
    EXPECT_EQ(failing.cursor, (std::vector<bool>{true, false}));
}

// The values of hostile.log as the page shows them: the log's "+" as a space.
const std::string kStem = "/x'</table><script>alert(1)</script>\\%0A<img src=x onerror=window.pwned=1>&amp;\"q\"";

TEST(Statistics, HostileValuesStayText) {
    struct Case {
        std::string page, shown;
    };
    // Each case gives a page whose first column takes a hostile value from the log, and the value
    // as the page shows it.
    const Case cases[] = {
        {"2", kStem},
        {"4", "q='\\%0A</td>"},
        {"5", "http://evil.example/'</table><script>\\%0A<img src=x onerror=window.pwned=3>"},
        {"8", "Evil/1.0 (</table><script>alert('ua')</script>; \\; %0A) <img src=x onerror=window.pwned=2>"
              "\xE2\x80\xA8"
              "end\xE2\x80\xA9"},
        {"13", "o'neil\\"},
    };
    for (const Case& c : cases) {
        // The hostile value has two hits, so it is the first row. Its "+" signs are turned back
        // into spaces before the comparison.
        const std::string s = build("page=" + c.page + "&d1=2014-10-01&d2=2014-10-02", kHostile);
        // The first row (two hits) is the hostile value, whole, in a script string.
        auto first = firstValues(s);
        ASSERT_FALSE(first.empty()) << c.page;
        std::replace(first[0].begin(), first[0].end(), '+', ' ');
        EXPECT_EQ(first[0], c.shown) << c.page;
        // No quote, line break or markup of a value reaches the script text.
        const std::string statements = s.substr(0, s.size() - PageScript().size());
        EXPECT_EQ(statements.find('\n'), std::string::npos) << c.page;
        EXPECT_EQ(statements.find("<script"), std::string::npos) << c.page;
        EXPECT_EQ(statements.find("<img"), std::string::npos) << c.page;
        EXPECT_EQ(statements.find("\xE2\x80\xA8"), std::string::npos) << c.page;
    }
    // A value read back from the page and sent encoded finds its requests again.
    std::string encoded;
    // Letters, digits and "-_.!~*'()" are kept, and every other byte becomes %XX in capitals. For
    // example, "/" becomes %2F and a space becomes %20.
    for (unsigned char ch : kStem) {
        if (std::isalnum(ch) || std::string_view("-_.!~*'()").find(static_cast<char>(ch)) != std::string_view::npos) {
            encoded.push_back(static_cast<char>(ch));
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", ch);
            encoded += buf;
        }
    }
    // Filtering by the encoded stem finds exactly that stem again.
    const std::string filtered = build("page=2&d1=2014-10-01&d2=2014-10-02&url=" + encoded, kHostile);
    auto found = firstValues(filtered);
    for (auto& v : found) std::replace(v.begin(), v.end(), '+', ' ');
    EXPECT_EQ(found, std::vector<std::string>{kStem});
}

// Values longer than a storage block, up to lines near the 64 KiB a log line
// may take, are shown whole on the URL, referrer and user-agent pages.
TEST(Statistics, LongValuesAreShownWhole) {
    const test::TempDir dir("vantorial-long-values");
    struct Case {
        std::size_t length;
        std::string page;  // its first column: the stem, the referrer, the user agent
    } cases[] = {{4106, "2"}, {5000, "5"}, {60000, "8"}, {65000, "2"}, {65400, "5"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes on page " + c.page);
        std::string value(c.length, 'a');
        for (std::size_t i = 0; i < value.size(); ++i)
            value[i] = "abcdefghijklmnopqrstuvwxyz0123456789/._-"[i * 7919 % 40];
        value[0] = '/';
        auto line = [&](const std::string& v) {
            // The value goes into the page's column, and the other columns get fixed short text.
            // The order matches the fields line: stem, status, bytes, agent, referrer.
            const std::string stem = c.page == "2" ? v : "/s", referrer = c.page == "5" ? v : "-";
            const std::string agent = c.page == "8" ? v : "ua";
            return "2014-10-01 10:00:00 10.0.0.1 GET " + stem + " 200 1 " + agent + " " + referrer + "\r\n";
        };
        const std::string log = dir / ("long" + std::to_string(c.length) + ".log");
        {
            std::ofstream out(log, std::ios::binary);
            out << "#Version: 1.0\r\n#Fields: date time c-ip cs-method cs-uri-stem sc-status sc-bytes cs(User-Agent) "
                   "cs(Referrer)\r\n"
                << line("/short") << line(value) << line(value);
            ASSERT_TRUE(out.flush());
        }
        const auto first = firstValues(build("page=" + c.page + kRange, log));
        ASSERT_EQ(first.size(), 2u);
        EXPECT_EQ(first[0], value);
    }
}

TEST(Statistics, PageScriptIsTheEmbeddedFileLineByLine) {
    std::ifstream in(VANTORIAL_PAGE_SCRIPT_JS, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string joined;
    std::string line;
    std::istringstream lines(ss.str());
    // getline drops each "\n", and a trailing "\r" is removed too. Every line, the last included,
    // then gets CR LF, whether the file ends its lines with LF or CR LF.
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        joined += line + "\r\n";
    }
    EXPECT_EQ(PageScript(), joined);
    EXPECT_FALSE(PageScript().empty());
}

}  // namespace
