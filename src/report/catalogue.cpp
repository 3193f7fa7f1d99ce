#include "report/catalogue.hpp"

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

constexpr std::string_view kUrlsHead =
    "SELECT cs-uri-stem AS [Url], COUNT(*) AS [Total Hits], "
    "SUM(CASE sc-status WHEN 200 THEN 1 ELSE 0 END) AS [Complete Transfers], "
    "SUM(CASE sc-status WHEN 206 THEN 1 ELSE 0 END) AS [Partial Transfers], "
    "SUM(CASE sc-status WHEN 304 THEN 1 ELSE 0 END) AS [Cache Transfers], "
    "SUM(CASE sc-status WHEN 404 THEN 1 ELSE 0 END) AS [Not Found], "
    "DIV(DIV(SUM(CASE sc-bytes WHEN null THEN 0 ELSE TO_INT(sc-bytes) END), 1024), 1024) AS [MBytes Sent]"
    "\tFROM '";

constexpr std::string_view kMBytesSent =
    "DIV(DIV(SUM(CASE sc-bytes WHEN null THEN 0 ELSE TO_INT(sc-bytes) END), 1024), 1024) AS [MBytes Sent]";

struct GroupedPage {
    int page;
    std::string_view expression;
    std::string_view alias;
    bool tabBeforeFrom;  // the Visitors and User Agents heads have a tab there
};

constexpr std::array<GroupedPage, 11> kGroupedPages{{
    {3, "EXTRACT_EXTENSION(cs-uri-stem)", "File Type", false},
    {4, "cs-uri-query", "Url Query", false},
    {5, "cs(Referrer)", "Referrer", false},
    {6, "c-ip", "Visitor IP", true},
    {7, "c-country", "Country", false},
    {8, "cs(User-Agent)", "User Agent", true},
    {11, "cs-method", "HTTP Method", false},
    {12, "sc-status", "Status Code", false},
    {13, "cs-username", "User", false},
    {14, "x-edge-location", "Edge Location", false},
    {15, "x-edge-result-type", "Edge Result Type", false},
}};

struct Rule {
    std::string_view token;
    bool upToThree;  // accepts one to three occurrences; otherwise exactly one
    std::string_view label;
};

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

template <std::size_t N>
std::string classification(const std::array<Rule, N>& rules) {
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

std::string PageQuery(int page, std::string_view LogFile, std::string_view filterClause) {
    if (page == 2) return frame(kUrlsHead, LogFile, filterClause, " GROUP BY [Url] ORDER BY [Total Hits] DESC");
    if (page == 9) return classificationQuery(OperatingSystemExpression(), "Operating System", LogFile, filterClause);
    if (page == 10) return classificationQuery(BrowserExpression(), "Browser", LogFile, filterClause);
    for (const GroupedPage& g : kGroupedPages) {
        if (g.page != page) continue;
        std::string head = "SELECT ";
        head += g.expression;
        head += " AS [";
        head += g.alias;
        head += "], COUNT(*) AS [Total Hits], ";
        head += kMBytesSent;
        head += g.tabBeforeFrom ? "\tFROM '" : " FROM '";
        std::string tail = " GROUP BY [";
        tail += g.alias;
        tail += "] ORDER BY [Total Hits] DESC";
        return frame(head, LogFile, filterClause, tail);
    }
    return {};
}

const std::string& OperatingSystemExpression() {
    static const std::string e = classification(kOperatingSystemRules);
    return e;
}

const std::string& BrowserExpression() {
    static const std::string e = classification(kBrowserRules);
    return e;
}

std::string FirstDayQuery(std::string_view LogFile) { return dayQuery(LogFile, "ASC"); }
std::string LastDayQuery(std::string_view LogFile) { return dayQuery(LogFile, "DESC"); }

}  // namespace vantorial::report
