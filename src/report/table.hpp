// Result tables: a query result as the HTML table the report page shows and
// its charts read back (columns by position). The table text goes into a
// single-quoted script string, so every cell is escaped (html_text.hpp); a
// table page's rows go as data (WriteTableData).
#pragma once

#include "query/log_query.hpp"
#include "report/report_host.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace vantorial::report {

//! Renders `result` as a table with id `TableID`; with `Filter` the first
//! column's cells are links of class "url-click". Stops early, still well
//! formed, when the host is cancelled: rows written so far are kept, a row cut
//! short is dropped. Does not close `result`.
std::string WriteTable(query::RecordSet& result, std::string_view TableID, bool Filter, ReportHost& host);

//! A table for the page's table plugin: `table` has the header row and an
//! empty body; `rows` is a script object expression
//!   {"links": Filter, "types": ["num" | "string" per column], "rows": [...], "later": true}
//! "rows" holds the first kFirstRows rows (the first screen, whatever page
//! length is chosen); when there are more, "later" says so and `later` holds
//! the rest as JSON text in a single-quoted script string, which the page
//! script is handed after the page is drawn (reportLaterRows) and parses once
//! the first screen is on screen. A row is an array of the cells' values: null, a whole number within
//! 2^53, else a string of the value's text ("+" not yet shown as a space). A
//! row whose first value is not UTF-8 has, with `Filter`, one more element:
//! that value's exact bytes percent-encoded, for its link. A column is "num"
//! when all its values are numbers. The page script makes the cells' markup,
//! escaped, for the rows it shows only, so a result of tens of thousands of
//! rows is never made into markup as a whole.
inline constexpr std::size_t kFirstRows = 100;
struct TableData {
    std::string table;
    std::string rows;
    std::string later;  // empty when all rows are in `rows`
};
TableData WriteTableData(query::RecordSet& result, std::string_view TableID, bool Filter, ReportHost& host);
TableData GetTableData(std::string_view Query, std::string_view TableID, bool Filter, ReportHost& host);

//! Runs `Query` through the host's query runner and renders its result with WriteTable. Engine
//! errors pass through; no partial table is returned then.
std::string GetTable(std::string_view Query, std::string_view TableID, bool Filter, ReportHost& host);

}  // namespace vantorial::report
