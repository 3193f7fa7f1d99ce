// The report's query catalogue: every query text a report page runs over an
// endpoint's combined log, and the two date-range queries of the analysis run.
// The texts are part of the system's vocabulary (their aliases become table
// headers and the charts read columns by position), so they are spelled here
// once and nowhere else.
//
// Every page query has the frame  head + quoted log path + "' WHERE sc-status >= 200 "
// + filter clause + tail; the filter clause comes from url_params.hpp.
#pragma once

#include <string>
#include <string_view>

namespace vantorial::report {

//! `text` with every single quote doubled, ready to stand between single quotes.
std::string DoubleQuotes(std::string_view text);

//! `text` enclosed in single quotes, a quote inside doubled.
std::string QuoteLiteral(std::string_view text);

//! Bucket length for the hour-of-day form of the time query.
inline constexpr int kHourOfDay = 0;

//! Page 1, table "stat-table": one row of totals.
std::string SummaryQuery(std::string_view LogFile, std::string_view filterClause);

//! Page 1, table "time-table": one row per hour of the day (`bucketSeconds` ==
//! kHourOfDay) or per bucket of `bucketSeconds` seconds.
std::string TimeQuery(std::string_view LogFile, std::string_view filterClause, int bucketSeconds);

//! Table pages 2 to 15; an empty text for any other page.
std::string PageQuery(int page, std::string_view LogFile, std::string_view filterClause);

//! The classification expressions of pages 9 (operating systems) and 10 (browsers).
const std::string& OperatingSystemExpression();
const std::string& BrowserExpression();

//! First and last day of a combined log: one row, one column `date`.
std::string FirstDayQuery(std::string_view LogFile);
std::string LastDayQuery(std::string_view LogFile);

}  // namespace vantorial::report
