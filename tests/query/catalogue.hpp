// The report's query texts, built as the report builds them, for the engine's
// tests and benchmark (the engine must answer exactly these texts).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vantorial::query::catalogue {

inline const std::string kMBytes =
    "DIV(DIV(SUM(CASE sc-bytes WHEN null THEN 0 ELSE TO_INT(sc-bytes) END), 1024), 1024) AS [MBytes Sent]";
inline const std::string kCounts =
    "COUNT(*) AS [Total Hits],SUM(CASE sc-status WHEN 200 THEN 1 ELSE 0 END) AS [Complete Transfers],"
    "SUM(CASE sc-status WHEN 206 THEN 1 ELSE 0 END) AS [Partial Transfers],SUM(CASE sc-status WHEN 304 THEN 1 ELSE 0 "
    "END) AS [Cache Transfers],SUM(CASE sc-status WHEN 404 THEN 1 ELSE 0 END) AS [Not Found]," + kMBytes;

//! " AND date >= 'd1' AND date <= 'd2' " plus extra conditions.
inline std::string filterClause(const std::string& d1, const std::string& d2, const std::string& extra = "") {
    return " AND date >= '" + d1 + "' AND date <= '" + d2 + "' " + extra;
}

inline std::string frame(const std::string& head, const std::string& log, const std::string& filter,
                         const std::string& tail) {
    return head + log + "' WHERE sc-status >= 200 " + filter + tail;
}

inline std::string summary(const std::string& log, const std::string& filter) {
    return frame("SELECT " + kCounts + "FROM '", log, filter, " ORDER BY [Total Hits] DESC ");
}

//! time "1" gives the hour-of-day form; otherwise buckets of `seconds`.
inline std::string timeQuery(const std::string& log, const std::string& filter, int seconds, bool hourOfDay) {
    std::string first = hourOfDay ? "TO_STRING(time, 'hh') as [Hour]"
                                  : "QUANTIZE(TO_TIMESTAMP(date, time), " + std::to_string(seconds) + ") AS [Hour]";
    return frame("SELECT " + first + "," + kCounts + "FROM '", log, filter, " GROUP BY [Hour]  ORDER BY [Hour] ASC ");
}

inline std::string urls(const std::string& log, const std::string& filter) {
    std::string c = kCounts;
    std::string spaced;
    for (char ch : c) {  // the Urls head separates its items with ", "
        spaced += ch;
        if (ch == ',' && spaced.size() > 1 && spaced[spaced.size() - 2] == ']') spaced += ' ';
    }
    return frame("SELECT cs-uri-stem AS [Url], " + spaced + "\tFROM '", log, filter,
                 " GROUP BY [Url] ORDER BY [Total Hits] DESC");
}

inline std::string grouped(const std::string& expr, const std::string& alias, const std::string& log,
                           const std::string& filter, bool tabBeforeFrom = false) {
    return frame("SELECT " + expr + " AS [" + alias + "], COUNT(*) AS [Total Hits], " + kMBytes +
                     (tabBeforeFrom ? "\tFROM '" : " FROM '"),
                 log, filter, " GROUP BY [" + alias + "] ORDER BY [Total Hits] DESC");
}

struct Rule {
    const char* token;
    bool upToThree;
    const char* label;
};

inline const std::vector<Rule> kOsRules = {
    {"windows+95", false, "Windows 95"},        {"windows+98", false, "Windows 98"},
    {"windows+2000", false, "Windows 2000"},    {"windows+me", false, "Windows ME"},
    {"windows+xp", false, "Windows XP"},        {"windows+nt+4.0", false, "Windows NT 4.0"},
    {"windows+nt+5.0", false, "Windows 2000"},  {"windows+nt+5.1", false, "Windows XP"},
    {"windows+nt+5.2", false, "Windows Server 2003"}, {"windows+nt+6.0", false, "Windows Vista"},
    {"windows+nt+6.1", false, "Windows 7"},     {"windows+nt+6.2", false, "Windows 8"},
    {"windows+nt+6.3", false, "Windows 8.1"},   {"windows+nt+6.4", false, "Windows 9"},
    {"windows", true, "Windows Other"},         {"mac", true, "Mac OS"},
    {"linux", true, "Linux"},                   {"x11", true, "Linux"},
    {"android", true, "Android"},               {"symbian", true, "Symbian"},
    {"blackberry", true, "BlackBerry"},         {"slurp", true, "Bot/Spider"},
    {"bot", true, "Bot/Spider"},                {"spider", true, "Bot/Spider"},
};

inline const std::vector<Rule> kBrowserRules = {
    {"firefox/", false, "Firefox"},  {"chromium/", false, "Chromium"}, {"chrome/", false, "Chrome"},
    {"safari/", false, "Safari"},    {"opr/", false, "Opera"},         {"opera/", false, "Opera"},
    {";+rv:12", true, "IE 12"},      {";+rv:11", true, "IE 11"},       {";+msie+10", true, "IE 10"},
    {";+msie+9", true, "IE 9"},      {";+msie+8", true, "IE 8"},       {";+msie+7", true, "IE 7"},
    {";+msie+6", true, "IE 6"},      {";+msie+5", true, "IE 5"},       {";+msie+1", true, "IE Other"},
    {"ucbrowser", true, "UCBrowser"}, {"slurp", true, "Bot"},          {"bot", true, "Bot"},
    {"spider", true, "Bot"},
};

inline std::string classification(const std::vector<Rule>& rules) {
    std::string e;
    for (std::size_t k = 0; k < rules.size(); ++k) {
        if (k) e += " ELSE ";
        e += "CASE STRCNT(TO_LOWERCASE(cs(user-agent)),'" + std::string(rules[k].token) + "') WHEN 1 THEN '" +
             rules[k].label + "'";
        if (rules[k].upToThree)
            e += " WHEN 2 THEN '" + std::string(rules[k].label) + "' WHEN 3 THEN '" + rules[k].label + "'";
    }
    e += " ELSE 'Not Specified'";
    for (std::size_t k = 0; k < rules.size(); ++k) e += " End";
    return e;
}

inline std::string classificationPage(bool os, const std::string& log, const std::string& filter) {
    std::string alias = os ? "Operating System" : "Browser";
    return frame("SELECT " + classification(os ? kOsRules : kBrowserRules) + " AS [" + alias +
                     "], COUNT(TO_LOWERCASE(cs(user-agent))) AS [Total Hits], " + kMBytes + " FROM '",
                 log, filter, " GROUP BY [" + alias + "] ORDER BY [Total Hits] DESC");
}

inline std::string dateQuery(const std::string& log, bool asc) {
    return "SELECT TOP 1 date FROM '" + log + (asc ? "' ORDER BY date ASC" : "' ORDER BY date DESC");
}

inline std::string countryQuery(const std::string& table, unsigned long long number) {
    std::string quoted;
    for (char c : table) {
        if (c == '\'') quoted += '\'';
        quoted += c;
    }
    return "SELECT TOP 1 Country, IP FROM '" + quoted + "' WHERE IP < " + std::to_string(number) + " ORDER BY IP DESC";
}

}  // namespace vantorial::query::catalogue
