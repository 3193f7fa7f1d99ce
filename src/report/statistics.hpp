// The report page builder: one report URL's query part becomes the script that
// fills the template page — the endpoint title, the menu entries the log has
// columns for, the page title, the panels, the tables and chart canvases, and
// last the page script.
#pragma once

#include "report/report_host.hpp"
#include "report/stat_type.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace vantorial::report {

//! Builds the script for one page. `EndpointName` is "provider/endpoint",
//! `LogFile` the endpoint's combined log, `UrlParams` the URL's query part
//! without "?", `statType` the kind of log. Clears the host's cancel flag when
//! it starts. Throws IoError when the log cannot be opened and passes engine
//! errors through.
std::string GetStatistics(std::string_view EndpointName, std::string_view LogFile, std::string_view UrlParams,
                          StatType statType, ReportHost& host);

//! Where, in a script of GetStatistics, the statement starts that hands a table
//! page the rows after its first screen (the last statement of such a page);
//! npos when the script has none. All before it draws the page, so a host may
//! run that first and the rest once it has run; the page waits for the rows
//! either way ("data-rows" on the table says "all" once they are in).
std::size_t LaterRowsAt(std::string_view script);

//! The page script appended to pages 1 to 15: the embedded text, each line
//! ended by CR LF.
const std::string& PageScript();

//! The second line of `path` (its "#Fields:" line) into `line`; false when the
//! file has fewer than two lines. Throws IoError when it cannot be read.
bool ReadFieldsLine(const std::string& path, std::string& line);

}  // namespace vantorial::report
