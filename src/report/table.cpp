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

}  // namespace

std::string WriteTable(query::RecordSet& result, std::string_view TableID, bool Filter, ReportHost& host) {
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

    while (!result.atEnd() && !host.cancelled()) {
        host.pump();
        const query::Record record = result.getRecord();
        const std::size_t rowStart = t.size();
        t += "<tr>";
        bool complete = true;
        for (std::size_t c = 0; c < columns; ++c) {
            if (host.cancelled()) {
                complete = false;
                break;
            }
            host.pump();
            if (c == 0 && Filter) {
                // The link carries the value's exact bytes for the filter; the
                // text shows it.
                const query::Value& v = record.getValue(c);
                t += "<td><a href=\"#\" class=\"url-click\" data-value=\"";
                if (v.type == query::Value::Type::Text) AppendPercentEncoded(t, v.text);
                else if (v.type != query::Value::Type::Null) AppendPercentEncoded(t, v.toString());
                t += "\">";
                appendValue(t, v);
                t += "</a></td>";
            } else {
                t += "<td>";
                appendValue(t, record.getValue(c));
                t += "</td>";
            }
        }
        if (!complete) {
            // A row with missing cells would upset the table plugin and the charts.
            t.resize(rowStart);
            break;
        }
        t += "</tr>";
        result.moveNext();
    }
    t += "</tbody></table>";
    return t;
}

std::string GetTable(std::string_view Query, std::string_view TableID, bool Filter, ReportHost& host) {
    auto result = query::LogQuery::Execute(Query, query::InputFormat::W3C);
    std::string table = WriteTable(*result, TableID, Filter, host);
    result->close();
    return table;
}

}  // namespace vantorial::report
