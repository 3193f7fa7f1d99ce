// The report's query catalogue: every query text a report page runs over an
// endpoint's combined log, and the two date-range queries of the analysis run.
// The texts are part of the system's vocabulary (their aliases become table
// headers and the charts read columns by position), so they are spelled here
// once and nowhere else.
//
// Every page query has the frame  head + quoted log path + "' WHERE sc-status >= 200 "
// + filter clause + tail; the filter clause comes from url_params.hpp.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorial::report {

//! Bucket length for the hour-of-day form of the time query.
inline constexpr int kHourOfDay = 0;

// ------------------------------------------------------------- the page table
//
// What every report page is, in one place: the page builder, the menu and the
// page script's data (js/pages.js, written at build time by vantorial-page-table),
// the browser tests' fixture server and the engine's tests all read it. A new
// page is one row here and, when it needs a new form, its query.

//! How a page's query is made (see PageQuery).
enum class QueryForm {
    Summary,         // page 1: the totals, with the time query beside it
    Urls,            // the grouped column with every status count
    Grouped,         // the grouped column, Total Hits and MBytes Sent
    Classification,  // the user agent classified by a rule list
};

//! What the page's chart panel draws from its table.
enum class ChartKind { Time, Bar, Pie };

//! One rule of a user-agent classification: the label of the first rule whose
//! token occurs in the lower-cased user agent a number of times it accepts.
struct Rule {
    std::string_view token;
    bool upToThree;  // accepts one to three occurrences; otherwise exactly one
    std::string_view label;
};

struct ReportPage {
    int number;
    std::string_view title;    // page title and menu entry
    std::string_view subject;  // panel headings "Requests by <subject> - Table"; empty on the summary
    QueryForm form;
    std::string_view expression;  // the grouped column (Urls, Grouped)
    std::string_view alias;       // the first column's header
    bool tabBeforeFrom;           // a tab, not a space, before FROM in the head
    std::span<const Rule> rules;  // Classification: the rule list
    bool links;                   // the first column's cells are filter links
    ChartKind chart;
    std::string_view menuGroup;  // heading the menu entry stands under
    std::string_view icon;       // the menu entry's Font Awesome icon
    std::string_view menuId;     // id of the menu entry's list item
    std::string_view showsWith;  // non-empty: the entry is hidden until the log's fields line holds this
};

//! Pages 1 to 15, in menu order (which is number order).
std::span<const ReportPage> ReportPages();

//! The page of `number`, or nullptr.
const ReportPage* FindPage(int number);

//! The menu entries the builder shows, in the order of its statements: pages
//! whose entry waits for a column of the log.
std::span<const int> ShownMenuOrder();

//! A filter parameter: a table link on `page` sets it, and the filter clause
//! compares the page's grouped column (or classification) with its value.
struct FilterParam {
    std::string_view key;    // the URL parameter
    std::string_view label;  // the filter tag's label
    int page;                // the page whose first column it filters on
};

//! In the order of the conditions in the clause and of the filter tags.
std::span<const FilterParam> FilterParams();

//! The page's grouped expression as the filter clause compares it: the grouped
//! column, or the classification built from the rules.
std::string FilterExpression(const ReportPage& page);

//! The filter parameter a link on `page` sets; empty when its cells are no links.
std::string_view LinkFilter(const ReportPage& page);

//! A value of the time parameter: the summary's time buckets.
struct TimeBucket {
    std::string_view value;    // the time parameter
    std::string_view caption;  // the date button, with its surrounding spaces
    int seconds;               // bucket length, or kHourOfDay
};

//! Day, Hour, Week, Month; any other time value reads as the first.
std::span<const TimeBucket> TimeBuckets();

//! The bucket length for a time parameter value.
int TimeBucketSeconds(std::string_view time);

//! The result columns of a page's query (page 1: the summary table), and of the time query.
std::vector<std::string> PageColumns(const ReportPage& page);
std::vector<std::string> TimeColumns();

//! The page table as JSON for the page script and the tests.
std::string PageTableJson();

// ------------------------------------------------------------- query texts

//! `text` with every single quote doubled, ready to stand between single quotes.
std::string DoubleQuotes(std::string_view text);

//! `text` enclosed in single quotes, a quote inside doubled.
std::string QuoteLiteral(std::string_view text);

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

//! The classification built from a rule list.
std::string ClassificationExpression(std::span<const Rule> rules);

//! First and last day of a combined log: one row, one column `date`.
std::string FirstDayQuery(std::string_view LogFile);
std::string LastDayQuery(std::string_view LogFile);

}  // namespace vantorial::report
