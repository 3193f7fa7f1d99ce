// Result tables: a query result as the HTML table the report page shows and
// its charts read back (columns by position). The table text goes into a
// single-quoted script string, so every cell is escaped (html_text.hpp).
#pragma once

#include "query/log_query.hpp"
#include "report/report_host.hpp"

#include <string>
#include <string_view>

namespace vantorial::report {

//! Renders `result` as a table with id `TableID`; with `Filter` the first
//! column's cells are links of class "url-click". Stops early, still well
//! formed, when the host is cancelled: rows written so far are kept, a row cut
//! short is dropped. Does not close `result`.
std::string WriteTable(query::RecordSet& result, std::string_view TableID, bool Filter, ReportHost& host);

//! A table for the page's table plugin: `table` has the header row and an
//! empty body, `rows` is a script array literal of the rows, each an array of
//! the cells' markup as WriteTable writes them (so each is inert HTML and a
//! valid single-quoted script string). The page hands the array to the plugin,
//! which makes elements only for the rows it shows: a result of tens of
//! thousands of rows is never parsed into the page as a whole.
struct TableData {
    std::string table;
    std::string rows;
};
TableData WriteTableData(query::RecordSet& result, std::string_view TableID, bool Filter, ReportHost& host);
TableData GetTableData(std::string_view Query, std::string_view TableID, bool Filter, ReportHost& host);

//! Runs `Query` through the host's query runner and renders its result with WriteTable. Engine
//! errors pass through; no partial table is returned then.
std::string GetTable(std::string_view Query, std::string_view TableID, bool Filter, ReportHost& host);

}  // namespace vantorial::report
