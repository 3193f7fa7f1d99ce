#include "report/table.hpp"

#include "report/html_text.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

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

// A cell of an HTML table.
void appendCellMarkup(std::string& t, const query::Value& v, bool link) {
    t += "<td>";
    if (link) {
        // The link carries the value's exact bytes for the filter; the text shows it.
        t += "<a href=\"#\" class=\"url-click\" data-value=\"";
        if (v.type == query::Value::Type::Text)
            AppendPercentEncoded(t, v.text);
        else if (v.type != query::Value::Type::Null)
            AppendPercentEncoded(t, v.toString());
        t += "\">";
        appendValue(t, v);
        t += "</a>";
    } else {
        appendValue(t, v);
    }
    t += "</td>";
}

// A cell of a data row: null, a whole number the page's numbers hold exactly,
// or a string of the value's text. Returns false when a text is not UTF-8 (its
// string cannot hold the exact bytes).
bool appendCellData(std::string& t, const query::Value& v) {
    using T = query::Value::Type;
    constexpr std::int64_t kExact = std::int64_t{1} << 53;
    switch (v.type) {
        case T::Null: t += "null"; return true;
        case T::Integer:
            if (v.integer > -kExact && v.integer < kExact) {
                char buf[24];
                auto r = std::to_chars(buf, buf + sizeof buf, v.integer);
                t.append(buf, r.ptr);
                return true;
            }
            return AppendJsonString(t, v.toString());
        case T::Text: return AppendJsonString(t, v.text);
        default: return AppendJsonString(t, v.toString());
    }
}

// Writes the result's rows, each through `row` (the record, the row's output);
// a row cut short by a cancel is taken back.
template <typename WriteRow>
void writeRows(std::string& t, query::RecordSet& result, ReportHost& host, WriteRow row) {
    while (!result.atEnd() && !host.cancelled()) {
        host.pump();
        const query::Record record = result.getRecord();
        const std::size_t rowStart = t.size();
        if (!row(record)) {
            // A row with missing cells would upset the table plugin and the charts.
            t.resize(rowStart);
            break;
        }
        result.moveNext();
    }
}

}  // namespace

std::string WriteTable(query::RecordSet& result, std::string_view TableID, bool Filter, ReportHost& host) {
    std::string t = tableHead(result, TableID);
    const std::size_t columns = result.getColumnCount();
    writeRows(t, result, host, [&](const query::Record& record) {
        t += "<tr>";
        for (std::size_t c = 0; c < columns; ++c) {
            if (host.cancelled()) return false;
            host.pump();
            appendCellMarkup(t, record.getValue(c), c == 0 && Filter);
        }
        t += "</tr>";
        return true;
    });
    t += "</tbody></table>";
    return t;
}

TableData WriteTableData(query::RecordSet& result, std::string_view TableID, bool Filter, ReportHost& host) {
    using T = query::Value::Type;
    TableData d;
    d.table = tableHead(result, TableID) + "</tbody></table>";
    const std::size_t columns = result.getColumnCount();
    std::vector<bool> numeric(columns, true);
    // The first rows as a script array, the rest as JSON text (see table.hpp).
    std::string first = "[";
    std::string more = "[";
    std::size_t count = 0;
    std::string* t = &first;
    writeRows(*t, result, host, [&](const query::Record& record) {
        // A row of values is short: the host is offered a pump before each
        // row (writeRows), not before each cell, and a cancel takes effect
        // before the next row is begun.
        if (host.cancelled()) return false;
        if (count == kFirstRows) t = &more;
        if (count != 0 && count != kFirstRows) *t += ',';
        *t += '[';
        bool exact = true;
        for (std::size_t c = 0; c < columns; ++c) {
            if (c > 0) *t += ',';
            const query::Value& v = record.getValue(c);
            if (v.type != T::Null && v.type != T::Integer && v.type != T::Real) numeric[c] = false;
            const bool whole = appendCellData(*t, v);
            if (c == 0) exact = whole;
        }
        if (!exact && Filter) {
            // The first value's exact bytes, for its filter link, after the cells.
            const query::Value& v = record.getValue(0);
            *t += ",\"";
            AppendPercentEncoded(*t, v.type == T::Text ? std::string_view(v.text) : v.toString());
            *t += '"';
        }
        *t += ']';
        ++count;
        return true;
    });
    first += ']';
    more += ']';
    std::string& out = d.rows;
    out = "{\"links\":";
    out += Filter ? "true" : "false";
    out += ",\"types\":[";
    for (std::size_t c = 0; c < columns; ++c) out += c == 0 ? "\"" : ",\"", out += numeric[c] ? "num\"" : "string\"";
    out += "],\"rows\":";
    out += first;
    if (count > kFirstRows) {
        out += ",\"later\":true";
        // JSON text in a single-quoted script string: it holds no line break
        // (escaped in the JSON already), so only backslash and quote need a backslash.
        std::string& later = d.later;
        later.reserve(more.size() + more.size() / 8 + 8);
        later += '\'';
        std::size_t run = 0;
        for (std::size_t i = 0; i < more.size(); ++i) {
            if (more[i] != '\\' && more[i] != '\'') continue;
            later.append(more, run, i - run);
            later += '\\';
            run = i;
        }
        later.append(more, run);
        later += '\'';
    }
    out += '}';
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
