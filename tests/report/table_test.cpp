// Result tables from given rows: layout, links, cell text and its escaping,
// cancellation.
#include "report/html_text.hpp"
#include "report/table.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

using namespace vantorial;
using namespace vantorial::report;
using query::Value;

namespace {

// Builds a text Value; the other fields keep their defaults, and the integer and real helpers
// below work the same way for their own types.
Value text(std::string s) {
    Value v;
    v.type = Value::Type::Text;
    v.text = std::move(s);
    return v;
}
Value integer(std::int64_t i) {
    Value v;
    v.type = Value::Type::Integer;
    v.integer = i;
    return v;
}

Value real(double d) {
    Value v;
    v.type = Value::Type::Real;
    v.real = d;
    return v;
}

// In-memory RecordSet over the given names and rows, read with a cursor starting at row 0. Reading
// it advances the cursor, so each WriteTable or WriteTableData call needs a fresh one. getRecord
// uses at(), so reading past the last row throws std::out_of_range instead of returning a record.
class RowsResult : public query::RecordSet {
public:
    RowsResult(std::vector<std::string> names, std::vector<std::vector<Value>> rows)
        : names_(std::move(names)), rows_(std::move(rows)) {}
    // With no rows the cursor already equals the row count, so the set is at its end before the
    // first read.
    bool atEnd() const override { return at_ >= rows_.size(); }
    query::Record getRecord() const override { return query::Record(rows_.at(at_)); }
    void moveNext() override { ++at_; }
    void close() override {}
    std::size_t getColumnCount() const override { return names_.size(); }
    std::string getColumnName(std::size_t i) const override { return names_.at(i); }
    std::uint64_t skippedLines() const override { return 0; }

private:
    std::vector<std::string> names_;
    std::vector<std::vector<Value>> rows_;
    std::size_t at_ = 0;
};

// Sets the cancel flag at the n-th pump (1-based).
class CountingHost : public ReportHost {
public:
    bool cancelled() const override { return cancel; }
    void clearCancel() override { cancel = false; }
    // The count goes up before the compare, so the first pump is number 1. The default
    // cancelAtPump of -1 never matches, so that host never cancels. clearCancel resets only the
    // flag, not the count.
    void pump() override {
        if (++pumps == cancelAtPump) cancel = true;
    }
    bool cancel = false;
    int pumps = 0;
    int cancelAtPump = -1;
};

// The opening tag WriteTable emits for the id "stat-table"; expected outputs below start with it.
const std::string kOpen =
    "<table id=\"stat-table\" class=\"table table-striped table-bordered\" cellspacing=\"0\" width=\"100%\">";

// Returns a new set on each call because a written set is used up.
RowsResult twoRows() {
    return RowsResult({"Url", "Total Hits"}, {{text("/a"), integer(3)}, {text("/b"), integer(1)}});
}

TEST(Table, LayoutAndLinks) {
    CountingHost host;
    RowsResult r = twoRows();
    EXPECT_EQ(WriteTable(r, "stat-table", false, host),
              kOpen + "<thead><tr><th>Url</th><th>Total Hits</th></tr></thead><tbody>"
                      "<tr><td>/a</td><td>3</td></tr><tr><td>/b</td><td>1</td></tr></tbody></table>");
    // With links, only the Url column becomes an anchor, and its data-value is percent-encoded, so
    // "/a" gives "%2Fa". The shared host counts pumps across both calls: 2 rows times (1 row pump
    // plus 2 cell pumps) makes 6 per table, and 12 for the two tables.
    RowsResult l = twoRows();
    EXPECT_EQ(WriteTable(l, "stat-table", true, host),
              kOpen + "<thead><tr><th>Url</th><th>Total Hits</th></tr></thead><tbody>"
                      "<tr><td><a href=\"#\" class=\"url-click\" data-value=\"%2Fa\">/a</a></td><td>3</td></tr>"
                      "<tr><td><a href=\"#\" class=\"url-click\" data-value=\"%2Fb\">/b</a></td><td>1</td></tr></tbody></table>");
    // Pumped before every row and every cell.
    EXPECT_EQ(host.pumps, 2 * 3 * 2);

    // An empty result still writes the header row and an empty tbody, and the id comes from the
    // argument.
    RowsResult empty({"Hour", "Total Hits"}, {});
    EXPECT_EQ(WriteTable(empty, "time-table", true, host),
              "<table id=\"time-table\" class=\"table table-striped table-bordered\" cellspacing=\"0\" "
              "width=\"100%\"><thead><tr><th>Hour</th><th>Total Hits</th></tr></thead><tbody></tbody></table>");
}

TEST(Table, CellText) {
    struct Case {
        Value value;
        std::string cell;
    };
    const Case cases[] = {
        {text("Mozilla/5.0+(Windows+NT+6.1)"), "Mozilla/5.0 (Windows NT 6.1)"},
        {Value{}, ""},
        {integer(-42), "-42"},
        {text("it's"), "it&#39;s"},
        {text("</table><script>alert(1)</script>"), "&lt;/table&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
        {text("a&b \"c\""), "a&amp;b &quot;c&quot;"},
        {text("back\\slash"), "back\\\\slash"},
        {text("x\r\ny"), "x\\r\\ny"},
        {text("x\ty\x01"), "x\\x09y\\x01"},
        {text("a\xE2\x80\xA8" "b\xE2\x80\xA9" "c"), "a\\u2028b\\u2029c"},
        {text("caf\xC3\xA9 \xE2\x82\xAC"), "caf\xC3\xA9 \xE2\x82\xAC"},  // other UTF-8 untouched
        {text("%0A"), "%0A"},
    };
    // A fresh host per case keeps pump counts apart. Streaming value.text labels a failing text
    // case.
    for (const Case& c : cases) {
        CountingHost host;
        RowsResult r({"V"}, {{c.value}});
        EXPECT_EQ(WriteTable(r, "stat-table", false, host),
                  kOpen + "<thead><tr><th>V</th></tr></thead><tbody><tr><td>" + c.cell + "</td></tr></tbody></table>")
            << c.value.text;
    }
}

// A table page's rows as values: each a script string (and JSON string) that
// holds the value's exact text, the exact bytes beside a first value that is not
// UTF-8, numbers as numbers while the page's numbers hold them exactly.
TEST(Table, RowsAsData) {
    CountingHost host;
    RowsResult r({"Url", "Total Hits"}, {
                                            {text("/a+b"), integer(3)},
                                            {Value{}, Value{}},
                                            {text("it's \"q\" \\ </script>\r\n\t\x01\x7F"), integer(9007199254740993)},
                                            {text("bad\xFF"
                                                  "byte \xE2\x80"),
                                             real(1.5)},
                                            {text("a\xE2\x80\xA8"
                                                  "b\xE2\x80\xA9"
                                                  "c caf\xC3\xA9 \xF0\x9F\x98\x80"),
                                             integer(-7)},
                                            {text(std::string("nul\0", 4)), integer(0)},
                                        });
    const TableData d = WriteTableData(r, "stat-table", true, host);
    EXPECT_EQ(d.table, kOpen + "<thead><tr><th>Url</th><th>Total Hits</th></tr></thead><tbody></tbody></table>");
    EXPECT_EQ(d.rows,
              "{\"links\":true,\"types\":[\"string\",\"num\"],\"rows\":["
              "[\"/a+b\",3],"
              "[null,null],"
              "[\"it's \\\"q\\\" \\\\ \\u003C/script>\\r\\n\\t\\u0001\\u007F\",\"9007199254740993\"],"
              "[\"bad\\ufffdbyte \\ufffd\\ufffd\",\"1.5\",\"bad%FFbyte%20%E2%80\"],"
              "[\"a\\u2028b\\u2029c caf\xC3\xA9 \xF0\x9F\x98\x80\",-7],"
              "[\"nul\\u0000\",0]]}");
    // Without links no exact bytes; a column of text is no number column.
    RowsResult plain({"OS", "Total Hits"}, {{text("bad\xFF"), integer(1)}, {text("Linux"), text("x")}});
    // The second column holds a text value, so its type is "string", yet the integer 1 is still
    // written as a number.
    EXPECT_EQ(WriteTableData(plain, "stat-table", false, host).rows,
              "{\"links\":false,\"types\":[\"string\",\"string\"],\"rows\":[[\"bad\\ufffd\",1],[\"Linux\",\"x\"]]}");
}

// The first screen of rows as an array, the rest as JSON text in a quoted script string.
TEST(Table, RowsAfterTheFirstScreenAsText) {
    CountingHost host;
    std::vector<std::vector<Value>> rows;
    std::string first;
    // Builds kFirstRows rows and, alongside them, the JSON expected for them in the first array.
    for (std::size_t i = 0; i < kFirstRows; ++i) {
        rows.push_back({text("/" + std::to_string(i)), integer(1000 - static_cast<std::int64_t>(i))});
        first += (i ? ",[\"/" : "[\"/") + std::to_string(i) + "\"," + std::to_string(1000 - i) + "]";
    }
    // Rows past the first screen go to d.later. There the JSON text is escaped again for a
    // single-quoted script string: the quote becomes \', and each backslash of the JSON escapes is
    // doubled.
    rows.push_back({text("it's \\ \"x\"\n"), integer(2)});
    rows.push_back({text("/last"), integer(1)});
    RowsResult r({"Url", "Total Hits"}, rows);
    const TableData d = WriteTableData(r, "stat-table", false, host);
    // The marker "later":true appears only when some rows are left over.
    EXPECT_EQ(d.rows, "{\"links\":false,\"types\":[\"string\",\"num\"],\"rows\":[" + first + "],\"later\":true}");
    EXPECT_EQ(d.later, "'[[\"it\\'s \\\\\\\\ \\\\\"x\\\\\"\\\\n\",2],[\"/last\",1]]'");
    // No more rows than the first screen: nothing later.
    rows.resize(kFirstRows);
    RowsResult screen({"Url", "Total Hits"}, rows);
    const TableData all = WriteTableData(screen, "stat-table", false, host);
    EXPECT_EQ(all.rows, "{\"links\":false,\"types\":[\"string\",\"num\"],\"rows\":[" + first + "]}");
    EXPECT_EQ(all.later, "");
}

TEST(Table, CancelEndsTheRowsWellFormed) {
    // Keeps only the text from "rows": on, so the links and types prefix does not matter.
    const auto rowsOf = [](const std::string& data) { return data.substr(data.find("\"rows\":")); };
    struct Case {
        int cancelAtPump;  // one pump before each row: a cancel drops the row it comes before
        std::string rows;
    };
    // WriteTableData pumps once per row and not per cell. A cancel at pump 3, after both rows,
    // keeps both, and every output still closes the array and the object.
    const Case cases[] = {
        {1, ""},
        {2, "[\"/a\",3]"},
        {3, "[\"/a\",3],[\"/b\",1]"},
    };
    for (const Case& c : cases) {
        CountingHost host;
        host.cancelAtPump = c.cancelAtPump;
        RowsResult r = twoRows();
        EXPECT_EQ(rowsOf(WriteTableData(r, "stat-table", false, host).rows), "\"rows\":[" + c.rows + "]}")
            << c.cancelAtPump;
    }
}

// Unlike table cell text, ScriptHtml leaves "+" as it is, while still escaping HTML, backslash and
// newline.
TEST(Table, ScriptHtmlKeepsPlusSigns) {
    EXPECT_EQ(ScriptHtml("a+b's <\"x\"> \\ \n"), "a+b&#39;s &lt;&quot;x&quot;&gt; \\\\ \\n");
}

TEST(Table, CancelEndsTheTableWellFormed) {
    const std::string head = kOpen + "<thead><tr><th>Url</th><th>Total Hits</th></tr></thead><tbody>";
    struct Case {
        int cancelAtPump;  // pumps: row 1 = 1, cells 2 and 3; row 2 = 4, cells 5 and 6
        std::string body;
    };
    // A row that a cancel interrupts before its last cell is left out entirely, so the body never
    // holds a partial tr.
    const Case cases[] = {
        {1, ""},                                    // the row was taken, none of its cells written
        {2, ""},                                    // cut short after its first cell: dropped
        {3, "<tr><td>/a</td><td>3</td></tr>"},      // set while the last cell is written: the row completes
        {4, "<tr><td>/a</td><td>3</td></tr>"},
        {5, "<tr><td>/a</td><td>3</td></tr>"},
        {6, "<tr><td>/a</td><td>3</td></tr><tr><td>/b</td><td>1</td></tr>"},
    };
    for (const Case& c : cases) {
        CountingHost host;
        host.cancelAtPump = c.cancelAtPump;
        RowsResult r = twoRows();
        EXPECT_EQ(WriteTable(r, "stat-table", false, host), head + c.body + "</tbody></table>") << c.cancelAtPump;
    }
    // A flag already set stops before the first row.
    std::atomic<bool> cancel{true};
    // FlagHost reads the external atomic, which is already true, so only the head and the closing
    // tags are written.
    FlagHost flag(cancel);
    RowsResult r = twoRows();
    EXPECT_EQ(WriteTable(r, "stat-table", false, flag), head + "</tbody></table>");
}

}  // namespace
