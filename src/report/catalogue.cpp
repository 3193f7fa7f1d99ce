#include "report/catalogue.hpp"

#include "report/html_text.hpp"

#include <array>

namespace vantorial::report {
namespace {

constexpr std::string_view kWhere = "' WHERE sc-status >= 200 ";

constexpr std::string_view kStatusColumns =
    "COUNT(*) AS [Total Hits],"
    "SUM(CASE sc-status WHEN 200 THEN 1 ELSE 0 END) AS [Complete Transfers],"
    "SUM(CASE sc-status WHEN 206 THEN 1 ELSE 0 END) AS [Partial Transfers],"
    "SUM(CASE sc-status WHEN 304 THEN 1 ELSE 0 END) AS [Cache Transfers],"
    "SUM(CASE sc-status WHEN 404 THEN 1 ELSE 0 END) AS [Not Found],"
    "DIV(DIV(SUM(CASE sc-bytes WHEN null THEN 0 ELSE TO_INT(sc-bytes) END), 1024), 1024) AS [MBytes Sent]"
    "FROM '";

// The Urls page's columns after its first, separated by ", ".
constexpr std::string_view kUrlsColumns =
    "COUNT(*) AS [Total Hits], "
    "SUM(CASE sc-status WHEN 200 THEN 1 ELSE 0 END) AS [Complete Transfers], "
    "SUM(CASE sc-status WHEN 206 THEN 1 ELSE 0 END) AS [Partial Transfers], "
    "SUM(CASE sc-status WHEN 304 THEN 1 ELSE 0 END) AS [Cache Transfers], "
    "SUM(CASE sc-status WHEN 404 THEN 1 ELSE 0 END) AS [Not Found], "
    "DIV(DIV(SUM(CASE sc-bytes WHEN null THEN 0 ELSE TO_INT(sc-bytes) END), 1024), 1024) AS [MBytes Sent]";

// The grouped pages' columns after their first.
constexpr std::string_view kGroupedColumns =
    "COUNT(*) AS [Total Hits], "
    "DIV(DIV(SUM(CASE sc-bytes WHEN null THEN 0 ELSE TO_INT(sc-bytes) END), 1024), 1024) AS [MBytes Sent]";

constexpr std::string_view kMBytesSent =
    "DIV(DIV(SUM(CASE sc-bytes WHEN null THEN 0 ELSE TO_INT(sc-bytes) END), 1024), 1024) AS [MBytes Sent]";

constexpr std::array<Rule, 24> kOperatingSystemRules{{
    {"windows+95", false, "Windows 95"},
    {"windows+98", false, "Windows 98"},
    {"windows+2000", false, "Windows 2000"},
    {"windows+me", false, "Windows ME"},
    {"windows+xp", false, "Windows XP"},
    {"windows+nt+4.0", false, "Windows NT 4.0"},
    {"windows+nt+5.0", false, "Windows 2000"},
    {"windows+nt+5.1", false, "Windows XP"},
    {"windows+nt+5.2", false, "Windows Server 2003"},
    {"windows+nt+6.0", false, "Windows Vista"},
    {"windows+nt+6.1", false, "Windows 7"},
    {"windows+nt+6.2", false, "Windows 8"},
    {"windows+nt+6.3", false, "Windows 8.1"},
    {"windows+nt+6.4", false, "Windows 9"},
    {"windows", true, "Windows Other"},
    {"mac", true, "Mac OS"},
    {"linux", true, "Linux"},
    {"x11", true, "Linux"},
    {"android", true, "Android"},
    {"symbian", true, "Symbian"},
    {"blackberry", true, "BlackBerry"},
    {"slurp", true, "Bot/Spider"},
    {"bot", true, "Bot/Spider"},
    {"spider", true, "Bot/Spider"},
}};

constexpr std::array<Rule, 19> kBrowserRules{{
    {"firefox/", false, "Firefox"},
    {"chromium/", false, "Chromium"},
    {"chrome/", false, "Chrome"},
    {"safari/", false, "Safari"},
    {"opr/", false, "Opera"},
    {"opera/", false, "Opera"},
    {";+rv:12", true, "IE 12"},
    {";+rv:11", true, "IE 11"},
    {";+msie+10", true, "IE 10"},
    {";+msie+9", true, "IE 9"},
    {";+msie+8", true, "IE 8"},
    {";+msie+7", true, "IE 7"},
    {";+msie+6", true, "IE 6"},
    {";+msie+5", true, "IE 5"},
    {";+msie+1", true, "IE Other"},
    {"ucbrowser", true, "UCBrowser"},
    {"slurp", true, "Bot"},
    {"bot", true, "Bot"},
    {"spider", true, "Bot"},
}};

constexpr ReportPage kPages[] = {
    // number, title, subject, form, expression, alias, tab before FROM, rules, links, chart,
    // menu group, icon, menu id, shows with
    {1,
     "Summary",
     "",
     QueryForm::Summary,
     "",
     "",
     false,
     {},
     false,
     ChartKind::Time,
     "Report",
     "fa-gauge-high",
     "menu-page-1",
     ""},
    {2,
     "Urls",
     "Url",
     QueryForm::Urls,
     "cs-uri-stem",
     "Url",
     true,
     {},
     true,
     ChartKind::Bar,
     "Content",
     "fa-link",
     "menu-page-2",
     ""},
    {3,
     "File Types",
     "File Type",
     QueryForm::Grouped,
     "EXTRACT_EXTENSION(cs-uri-stem)",
     "File Type",
     false,
     {},
     true,
     ChartKind::Bar,
     "Content",
     "fa-file",
     "menu-page-3",
     ""},
    {4,
     "Url Queries",
     "Query",
     QueryForm::Grouped,
     "cs-uri-query",
     "Url Query",
     false,
     {},
     true,
     ChartKind::Bar,
     "Content",
     "fa-question",
     "menu-page-4",
     ""},
    {5,
     "Referrers",
     "Referrer",
     QueryForm::Grouped,
     "cs(Referrer)",
     "Referrer",
     false,
     {},
     true,
     ChartKind::Bar,
     "Content",
     "fa-share",
     "ref-li",
     "cs(Referrer)"},
    {6,
     "Visitors",
     "Visitor",
     QueryForm::Grouped,
     "c-ip",
     "Visitor IP",
     true,
     {},
     true,
     ChartKind::Bar,
     "Visitors",
     "fa-users",
     "menu-page-6",
     ""},
    {7,
     "Countries",
     "Country",
     QueryForm::Grouped,
     "c-country",
     "Country",
     false,
     {},
     true,
     ChartKind::Bar,
     "Visitors",
     "fa-earth-europe",
     "cou-li",
     "c-country"},
    {8,
     "User Agents",
     "User Agent",
     QueryForm::Grouped,
     "cs(User-Agent)",
     "User Agent",
     true,
     {},
     true,
     ChartKind::Bar,
     "Visitors",
     "fa-id-card",
     "menu-page-8",
     ""},
    {9, "Operating Systems", "Operating System", QueryForm::Classification, "", "Operating System", false,
     kOperatingSystemRules, false, ChartKind::Bar, "Visitors", "fa-desktop", "menu-page-9", ""},
    {10, "Browsers", "Browser", QueryForm::Classification, "", "Browser", false, kBrowserRules, false, ChartKind::Bar,
     "Visitors", "fa-window-maximize", "menu-page-10", ""},
    {13,
     "Users",
     "User",
     QueryForm::Grouped,
     "cs-username",
     "User",
     false,
     {},
     true,
     ChartKind::Bar,
     "Visitors",
     "fa-user",
     "use-li",
     "cs-username"},
    {11,
     "HTTP Methods",
     "HTTP Method",
     QueryForm::Grouped,
     "cs-method",
     "HTTP Method",
     false,
     {},
     true,
     ChartKind::Pie,
     "Requests",
     "fa-code-branch",
     "menu-page-11",
     ""},
    {12,
     "HTTP Status Codes",
     "Status Code",
     QueryForm::Grouped,
     "sc-status",
     "Status Code",
     false,
     {},
     true,
     ChartKind::Pie,
     "Requests",
     "fa-circle-check",
     "menu-page-12",
     ""},
    {14,
     "Edge Locations",
     "Edge Location",
     QueryForm::Grouped,
     "x-edge-location",
     "Edge Location",
     false,
     {},
     true,
     ChartKind::Pie,
     "Requests",
     "fa-location-dot",
     "edl-li",
     "x-edge-location"},
    {15,
     "Edge Result Types",
     "Edge Result Type",
     QueryForm::Grouped,
     "x-edge-result-type",
     "Edge Result Type",
     false,
     {},
     true,
     ChartKind::Pie,
     "Requests",
     "fa-bolt",
     "edr-li",
     "x-edge-result-type"},
};

// The builder's show statements come in this order.
constexpr int kShownMenuOrder[] = {5, 13, 14, 15, 7};

constexpr FilterParam kFilterParams[] = {
    {"url", "Url", 2},
    {"filetype", "File Type", 3},
    {"query", "Query", 4},
    {"referrer", "Referrer", 5},
    {"visitor", "IP", 6},
    {"country", "Country", 7},
    {"os", "OS", 9},
    {"agent", "User Agent", 8},
    {"method", "Method", 11},
    {"status", "Status", 12},
    {"user", "User", 13},
    {"edgeloc", "Edge Location", 14},
    {"edgeres", "Edge Result Type", 15},
};

constexpr TimeBucket kTimeBuckets[] = {
    {"0", " Day ", 86400},
    {"1", " Hour ", kHourOfDay},
    {"2", " Week ", 604800},
    {"3", " Month ", 2592000},
};

constexpr std::string_view kCountColumns[] = {"Total Hits",      "Complete Transfers", "Partial Transfers",
                                              "Cache Transfers", "Not Found",          "MBytes Sent"};

std::string classification(std::span<const Rule> rules) {
    const std::size_t N = rules.size();
    std::string e;
    for (std::size_t i = 0; i < N; ++i) {
        const Rule& r = rules[i];
        if (i) e += " ELSE ";
        e += "CASE STRCNT(TO_LOWERCASE(cs(user-agent)),'";
        e += r.token;
        e += "') WHEN 1 THEN '";
        e += r.label;
        e += "'";
        if (r.upToThree) {
            e += " WHEN 2 THEN '";
            e += r.label;
            e += "' WHEN 3 THEN '";
            e += r.label;
            e += "'";
        }
    }
    e += " ELSE 'Not Specified'";
    for (std::size_t i = 0; i < N; ++i) e += " End";
    return e;
}

std::string frame(std::string_view head, std::string_view LogFile, std::string_view filterClause,
                  std::string_view tail) {
    std::string q;
    q.reserve(head.size() + LogFile.size() + filterClause.size() + tail.size() + 32);
    q += head;
    q += DoubleQuotes(LogFile);
    q += kWhere;
    q += filterClause;
    q += tail;
    return q;
}

std::string classificationQuery(const std::string& expression, std::string_view alias, std::string_view LogFile,
                                std::string_view filterClause) {
    std::string head = "SELECT ";
    head += expression;
    head += " AS [";
    head += alias;
    head += "], COUNT(TO_LOWERCASE(cs(user-agent))) AS [Total Hits], ";
    head += kMBytesSent;
    head += " FROM '";
    std::string tail = " GROUP BY [";
    tail += alias;
    tail += "] ORDER BY [Total Hits] DESC";
    return frame(head, LogFile, filterClause, tail);
}

std::string dayQuery(std::string_view LogFile, std::string_view order) {
    std::string q = "SELECT TOP 1 date FROM '";
    q += DoubleQuotes(LogFile);
    q += "' ORDER BY date ";
    q += order;
    return q;
}

// The classification of a Classification page, built once per page.
const std::string& classificationOf(const ReportPage& page) {
    static const std::array<std::string, 16> built = [] {
        std::array<std::string, 16> b;
        for (const ReportPage& p : kPages)
            if (p.form == QueryForm::Classification) b[static_cast<std::size_t>(p.number)] = classification(p.rules);
        return b;
    }();
    return built[static_cast<std::size_t>(page.number)];
}

}  // namespace

std::string DoubleQuotes(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    for (char c : text) {
        out.push_back(c);
        if (c == '\'') out.push_back('\'');
    }
    return out;
}

std::string QuoteLiteral(std::string_view text) {
    return "'" + DoubleQuotes(text) + "'";
}

std::string SummaryQuery(std::string_view LogFile, std::string_view filterClause) {
    std::string head = "SELECT ";
    head += kStatusColumns;
    return frame(head, LogFile, filterClause, " ORDER BY [Total Hits] DESC ");
}

std::string TimeQuery(std::string_view LogFile, std::string_view filterClause, int bucketSeconds) {
    std::string head = "SELECT ";
    if (bucketSeconds == kHourOfDay) {
        head += "TO_STRING(time, 'hh') as [Hour],";
    } else {
        head += "QUANTIZE(TO_TIMESTAMP(date, time), ";
        head += std::to_string(bucketSeconds);
        head += ") AS [Hour],";
    }
    head += kStatusColumns;
    return frame(head, LogFile, filterClause, " GROUP BY [Hour]  ORDER BY [Hour] ASC ");
}

std::string PageQuery(int number, std::string_view LogFile, std::string_view filterClause) {
    const ReportPage* page = FindPage(number);
    if (!page || page->form == QueryForm::Summary) return {};
    const std::string_view beforeFrom = page->tabBeforeFrom ? "\tFROM '" : " FROM '";
    if (page->form == QueryForm::Classification)
        return classificationQuery(classificationOf(*page), page->alias, LogFile, filterClause);
    std::string head = "SELECT ";
    head += page->expression;
    head += " AS [";
    head += page->alias;
    head += "], ";
    head += page->form == QueryForm::Urls ? kUrlsColumns : kGroupedColumns;
    head += beforeFrom;
    std::string tail = " GROUP BY [";
    tail += page->alias;
    tail += "] ORDER BY [Total Hits] DESC";
    return frame(head, LogFile, filterClause, tail);
}

const std::string& OperatingSystemExpression() { return classificationOf(*FindPage(9)); }
const std::string& BrowserExpression() { return classificationOf(*FindPage(10)); }

std::string ClassificationExpression(std::span<const Rule> rules) { return classification(rules); }

std::span<const ReportPage> ReportPages() { return kPages; }

const ReportPage* FindPage(int number) {
    for (const ReportPage& p : kPages)
        if (p.number == number) return &p;
    return nullptr;
}

std::span<const int> ShownMenuOrder() { return kShownMenuOrder; }

std::span<const FilterParam> FilterParams() { return kFilterParams; }

std::string FilterExpression(const ReportPage& page) {
    return page.form == QueryForm::Classification ? classificationOf(page) : std::string(page.expression);
}

std::string_view LinkFilter(const ReportPage& page) {
    if (!page.links) return {};
    for (const FilterParam& f : kFilterParams)
        if (f.page == page.number) return f.key;
    return {};
}

std::span<const TimeBucket> TimeBuckets() { return kTimeBuckets; }

int TimeBucketSeconds(std::string_view time) {
    for (const TimeBucket& b : kTimeBuckets)
        if (b.value == time) return b.seconds;
    return kTimeBuckets[0].seconds;
}

std::vector<std::string> PageColumns(const ReportPage& page) {
    std::vector<std::string> columns;
    if (page.form != QueryForm::Summary) columns.emplace_back(page.alias);
    if (page.form == QueryForm::Grouped || page.form == QueryForm::Classification) {
        columns.emplace_back(kCountColumns[0]);
        columns.emplace_back(kCountColumns[5]);
    } else {
        columns.insert(columns.end(), std::begin(kCountColumns), std::end(kCountColumns));
    }
    return columns;
}

std::vector<std::string> TimeColumns() {
    std::vector<std::string> columns{"Hour"};
    columns.insert(columns.end(), std::begin(kCountColumns), std::end(kCountColumns));
    return columns;
}

namespace {

void jsonStrings(std::string& out, const std::vector<std::string>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        AppendJsonString(out, items[i]);
    }
    out += ']';
}

std::string_view chartName(ChartKind k) {
    switch (k) {
        case ChartKind::Time: return "time";
        case ChartKind::Bar: return "bar";
        case ChartKind::Pie: return "pie";
    }
    return "bar";
}

}  // namespace

std::string PageTableJson() {
    std::string out = "{\"pages\":[";
    bool first = true;
    for (const ReportPage& p : kPages) {
        if (!first) out += ',';
        first = false;
        out += "\n{\"number\":" + std::to_string(p.number) + ",\"title\":";
        AppendJsonString(out, p.title);
        out += ",\"subject\":";
        AppendJsonString(out, p.subject);
        out += ",\"columns\":";
        jsonStrings(out, PageColumns(p));
        out += ",\"links\":";
        out += p.links ? "true" : "false";
        out += ",\"filter\":";
        AppendJsonString(out, LinkFilter(p));
        out += ",\"chart\":";
        AppendJsonString(out, chartName(p.chart));
        out += ",\"menuGroup\":";
        AppendJsonString(out, p.menuGroup);
        out += ",\"icon\":";
        AppendJsonString(out, p.icon);
        out += ",\"menuId\":";
        AppendJsonString(out, p.menuId);
        out += ",\"showsWith\":";
        AppendJsonString(out, p.showsWith);
        out += '}';
    }
    out += "],\n\"timeColumns\":";
    jsonStrings(out, TimeColumns());
    out += ",\n\"filters\":[";
    for (std::size_t i = 0; i < std::size(kFilterParams); ++i) {
        const FilterParam& f = kFilterParams[i];
        out += i ? ",\n{\"key\":" : "\n{\"key\":";
        AppendJsonString(out, f.key);
        out += ",\"label\":";
        AppendJsonString(out, f.label);
        out += ",\"page\":" + std::to_string(f.page) + '}';
    }
    out += "],\n\"timeBuckets\":[";
    for (std::size_t i = 0; i < std::size(kTimeBuckets); ++i) {
        const TimeBucket& b = kTimeBuckets[i];
        out += i ? ",\n{\"value\":" : "\n{\"value\":";
        AppendJsonString(out, b.value);
        out += ",\"caption\":";
        AppendJsonString(out, b.caption);
        out += ",\"seconds\":" + std::to_string(b.seconds) + '}';
    }
    out += "]}\n";
    return out;
}

std::string FirstDayQuery(std::string_view LogFile) { return dayQuery(LogFile, "ASC"); }
std::string LastDayQuery(std::string_view LogFile) { return dayQuery(LogFile, "DESC"); }

}  // namespace vantorial::report
