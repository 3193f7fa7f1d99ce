#include "report/table.hpp"

#include "report/html_text.hpp"

#include <charconv>

namespace vantorial::report {
namespace {

void appendValue(std::string& out, const query::Value& v) {
    using T = query::Value::Type;
    switch (v.type) {
    case T::Null: return;
    case T::Integer: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.integer);
        out.append(buf, r.ptr);  // digits and a sign: nothing to escape
        return;
    }
    case T::Text: AppendCellText(out, v.text); return;
    default: AppendCellText(out, v.toString()); return;
    }
}

// The markup around rows and cells: an HTML table body, or a script array of
// the same cell markup (each cell a single-quoted string).
struct RowForm {
    std::string_view rowOpen, rowClose, cellOpen, cellClose;
};
constexpr RowForm kHtmlRows{"<tr>", "</tr>", "<td>", "</td>"};
constexpr RowForm kDataRows{"[", "],", "'", "',"};

std::string tableHead(query::RecordSet& result, std::string_view TableID) {
    std::string t = "<table id=\"";
    AppendScriptHtml(t, TableID);
    t += "\" class=\"table table-striped table-bordered\" cellspacing=\"0\" width=\"100%\"><thead><tr>";
    const std::size_t columns = result.getColumnCount();
    for (std::size_t c = 0; c < columns; ++c) {
        t += "<th>";
        AppendScriptHtml(t, result.getColumnName(c));
        t += "</th>";
    }
    t += "</tr></thead><tbody>";
    return t;
}

void writeRows(std::string& t, query::RecordSet& result, bool Filter, ReportHost& host, const RowForm& form) {
    const std::size_t columns = result.getColumnCount();
    while (!result.atEnd() && !host.cancelled()) {
        host.pump();
        const query::Record record = result.getRecord();
        const std::size_t rowStart = t.size();
        t += form.rowOpen;
        bool complete = true;
        for (std::size_t c = 0; c < columns; ++c) {
            if (host.cancelled()) {
                complete = false;
                break;
            }
            host.pump();
            t += form.cellOpen;
            if (c == 0 && Filter) {
                // The link carries the value's exact bytes for the filter; the
                // text shows it.
                const query::Value& v = record.getValue(c);
                t += "<a href=\"#\" class=\"url-click\" data-value=\"";
                if (v.type == query::Value::Type::Text) AppendPercentEncoded(t, v.text);
                else if (v.type != query::Value::Type::Null) AppendPercentEncoded(t, v.toString());
                t += "\">";
                appendValue(t, v);
                t += "</a>";
            } else {
                appendValue(t, record.getValue(c));
            }
            t += form.cellClose;
        }
        if (!complete) {
            // A row with missing cells would upset the table plugin and the charts.
            t.resize(rowStart);
            break;
        }
        t += form.rowClose;
        result.moveNext();
    }
}

}  // namespace

std::string WriteTable(query::RecordSet& result, std::string_view TableID, bool Filter, ReportHost& host) {
    std::string t = tableHead(result, TableID);
    writeRows(t, result, Filter, host, kHtmlRows);
    t += "</tbody></table>";
    return t;
}

TableData WriteTableData(query::RecordSet& result, std::string_view TableID, bool Filter, ReportHost& host) {
    TableData d;
    d.table = tableHead(result, TableID) + "</tbody></table>";
    d.rows = "[";
    writeRows(d.rows, result, Filter, host, kDataRows);
    d.rows += "]";
    return d;
}

TableData GetTableData(std::string_view Query, std::string_view TableID, bool Filter, ReportHost& host) {
    auto result = host.queryRunner().run(Query);
    TableData data = WriteTableData(*result, TableID, Filter, host);
    result->close();
    return data;
}

std::string GetTable(std::string_view Query, std::string_view TableID, bool Filter, ReportHost& host) {
    auto result = host.queryRunner().run(Query);
    std::string table = WriteTable(*result, TableID, Filter, host);
    result->close();
    return table;
}

}  // namespace vantorial::report
