#include "report/statistics.hpp"

#include "logs/error.hpp"
#include "logs/text_lines.hpp"
#include "report/catalogue.hpp"
#include "report/html_text.hpp"
#include "report/table.hpp"
#include "report/url_params.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

namespace vantorial::report {

namespace detail {
// Generated at build time from page_script.js.
extern const char kPageScript[];
extern const std::size_t kPageScriptSize;
}  // namespace detail

namespace {

// The page a page value names, written exactly ("02" and "+2" are no pages); nullptr otherwise.
const ReportPage* pageNamed(std::string_view value) {
    if (value.empty() || value.size() > 2 || value[0] == '0') return nullptr;
    int n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return nullptr;
        n = n * 10 + (c - '0');
    }
    return FindPage(n);
}

// Starts the statement that hands the page the rows after its first screen:
// a line of its own, whose string argument holds no line break.
constexpr std::string_view kLaterRowsCall = "\nreportLaterRows(";

void appendPanels(std::string& out, std::string_view tableHeading, std::string_view chartHeading) {
    out += "$(\"#main-content\").append('<div id=\"c-1\" class=\"col-lg-12\"><div class=\"panel panel-default\">"
           "<div class=\"panel-heading\">";
    out += tableHeading;
    out += "</div><div id=\"mc-1\" class=\"panel-body\"></div></div></div>');";
    out += "$(\"#main-content\").append('<div id=\"c-2\" class=\"col-lg-12\"><div class=\"panel panel-default\">"
           "<div class=\"panel-heading\">";
    out += chartHeading;
    out += "</div><div id=\"mc-2\" class=\"panel-body\"></div></div></div>');";
}

void appendHtmlCall(std::string& out, std::string_view element, const std::string& table) {
    out += "$(\"#";
    out += element;
    out += "\").html('";
    out += table;
    out += "');";
}

void buildTablePage(std::string& out, const ReportPage& p, std::string_view LogFile, const std::string& filter,
                    ReportHost& host) {
    out += "$(\"#content-title\").html(\"";
    out += p.title;
    out += "\");";
    appendPanels(out, "Requests by " + std::string(p.subject) + " - Table",
                 "Requests by " + std::string(p.subject) + " - Chart");
    const TableData data = GetTableData(PageQuery(p.number, LogFile, filter), "stat-table", p.links, host);
    appendHtmlCall(out, "mc-1", data.table);
    // The rows as data beside the empty table: the page script gives them to
    // the table plugin (drawStatTable), which makes the markup of the rows shown.
    out += "window.reportStatData = ";
    out += data.rows;
    out += ";";
    out += "$(\"#mc-2\").html('<canvas id=\"stat-chart\"></canvas>');";
    out += PageScript();
    if (!data.later.empty()) {
        // Last, so that a host can run the page before it (LaterRowsAt).
        out += kLaterRowsCall;
        out += data.later;
        out += ");";
    }
}

void buildSummaryPage(std::string& out, const ReportPage& p, std::string_view LogFile, const std::string& filter,
                      std::string_view time, ReportHost& host) {
    out += "$(\"#content-title\").html(\"";
    out += p.title;
    out += "\");";
    out += "$(\"#main-content\").append('<div id=\"mc-3\" style=\"display: none;\"></div>');";
    out += "$(\"#main-content\").append('<div id=\"c-4\" class=\"col-lg-12\"><div class=\"panel panel-default\">"
           "<div class=\"panel-heading\"><span>Requests - Time Chart</span><span id=\"date-buttons\"></span></div>"
           "<div id=\"mc-4\" class=\"panel-body\"></div></div></div>');";
    out += "$(\"#mc-4\").append('<ul class=\"nav nav-tabs\"><li class=\"active\"><a href=\"#tab1\" "
           "data-toggle=\"tab\">Requests</a></li><li><a href=\"#tab2\" data-toggle=\"tab\">Bandwidth</a></li></ul>');";
    out += "$(\"#mc-4\").append('<div class=\"tab-content\"><div class=\"tab-pane active\" id=\"tab1\"></div>"
           "<div class=\"tab-pane\" id=\"tab2\"></div></div>');";
    appendPanels(out, "Requests - Table", "Requests - Chart");
    const std::string summary = GetTable(SummaryQuery(LogFile, filter), "stat-table", false, host);
    const std::string times = GetTable(TimeQuery(LogFile, filter, TimeBucketSeconds(time)), "time-table", true, host);
    appendHtmlCall(out, "mc-1", summary);
    out += "$(\"#mc-2\").html('<canvas id=\"stat-chart\"></canvas>');";
    appendHtmlCall(out, "mc-3", times);
    out += "$(\"#tab1\").html('<canvas id=\"time-chart\"></canvas>');";
    out += "$(\"#tab2\").html('<canvas id=\"bandwidth-chart\"></canvas>');";
    out += "if ($(\"#time-table tr\").length <= 2) {$(\"#c-4\").hide();}";
    out += PageScript();
}

// Restores the cursor however the build ends.
class BusyCursor {
public:
    explicit BusyCursor(ReportHost& host) : host_(host) { host_.setBusyCursor(true); }
    ~BusyCursor() { host_.setBusyCursor(false); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;

private:
    ReportHost& host_;
};

}  // namespace

bool ReadFieldsLine(const std::string& path, std::string& line) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) throw IoError(path + ": " + std::strerror(errno));
    line.clear();
    enum { First, AfterCR, Second } state = First;
    char buf[65536];
    while (true) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
        if (n == 0) {
            if (std::ferror(f.get())) throw IoError(path + ": " + std::strerror(errno));
            // A line break at the very end starts no further line.
            return state == Second && !line.empty();
        }
        for (std::size_t i = 0; i < n; ++i) {
            const char c = buf[i];
            switch (state) {
            case First:
                if (c == '\r') state = AfterCR;
                else if (c == '\n') state = Second;
                break;
            case AfterCR:
                state = Second;
                if (c == '\n') break;
                [[fallthrough]];
            case Second:
                if (c == '\r' || c == '\n') return true;
                line.push_back(c);
                break;
            }
        }
    }
}

std::size_t LaterRowsAt(std::string_view script) {
    // The argument is a quoted string without line breaks, so the last line
    // break of the script is the call's own.
    const std::size_t at = script.rfind(kLaterRowsCall);
    if (at == std::string_view::npos || script.find('\n', at + 1) != std::string_view::npos)
        return std::string_view::npos;
    return at;
}

const std::string& PageScript() {
    static const std::string script = [] {
        std::string s;
        logs::ForEachLine(std::string_view(detail::kPageScript, detail::kPageScriptSize), [&](std::string_view l) {
            s += l;
            s += "\r\n";
            return true;
        });
        return s;
    }();
    return script;
}

std::string GetStatistics(std::string_view EndpointName, std::string_view LogFile, std::string_view UrlParamsText,
                          StatType statType, ReportHost& host) {
    const UrlParams params(UrlParamsText);
    // The S3 condition is part of the clause, after the filters.
    const std::string filter = FilterClause(params, statType);

    std::string out = "$(\"#header-left\").html(\"";
    AppendScriptHtml(out, EndpointName);
    out += "\");";

    std::string fields;
    const std::optional<std::string> known = host.queryRunner().fieldsLine();
    if (known ? !(fields = *known).empty() : ReadFieldsLine(std::string(LogFile), fields)) {
        for (int number : ShownMenuOrder()) {
            const ReportPage& p = *FindPage(number);
            if (fields.find(p.showsWith) == std::string::npos) continue;
            out += "$(\"#";
            out += p.menuId;
            out += "\").show();";
        }
    }

    BusyCursor busy(host);
    // A cancel left over from an earlier operation must not cut this page's tables short.
    host.clearCancel();
    const std::string_view page = params.get("page");
    if (page == "0") {
        host.loadAboutBlank();
    } else if (const ReportPage* p = pageNamed(page)) {
        if (p->form == QueryForm::Summary)
            buildSummaryPage(out, *p, LogFile, filter, params.get("time"), host);
        else
            buildTablePage(out, *p, LogFile, filter, host);
    }
    return out;
}

}  // namespace vantorial::report
