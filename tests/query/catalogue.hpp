// The report's query texts for the engine's tests and benchmark, taken from the
// report's page table (report/catalogue.hpp): the engine must answer exactly the
// texts the report runs.
#pragma once

#include "report/catalogue.hpp"

#include <span>
#include <string>

namespace vantorial::query::catalogue {

//! " AND date >= 'd1' AND date <= 'd2' " plus extra conditions.
inline std::string filterClause(const std::string& d1, const std::string& d2, const std::string& extra = "") {
    return " AND date >= '" + d1 + "' AND date <= '" + d2 + "' " + extra;
}

inline std::string summary(const std::string& log, const std::string& filter) {
    return report::SummaryQuery(log, filter);
}

//! time "1" gives the hour-of-day form; otherwise buckets of `seconds`.
inline std::string timeQuery(const std::string& log, const std::string& filter, int seconds, bool hourOfDay) {
    return report::TimeQuery(log, filter, hourOfDay ? report::kHourOfDay : seconds);
}

//! The query of table page `number` (2 to 15).
inline std::string page(int number, const std::string& log, const std::string& filter) {
    return report::PageQuery(number, log, filter);
}

inline std::string urls(const std::string& log, const std::string& filter) { return page(2, log, filter); }

//! The classification pages: operating systems (9) or browsers (10).
inline std::string classificationPage(bool os, const std::string& log, const std::string& filter) {
    return page(os ? 9 : 10, log, filter);
}

using Rule = report::Rule;

//! The rule list of a classification page.
inline std::span<const Rule> rules(bool os) { return report::FindPage(os ? 9 : 10)->rules; }

inline std::string dateQuery(const std::string& log, bool asc) {
    return asc ? report::FirstDayQuery(log) : report::LastDayQuery(log);
}

}  // namespace vantorial::query::catalogue
