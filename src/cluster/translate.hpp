// The report's dialect in ClickHouse SQL: a parsed query (never its text)
// becomes one SELECT over the Distributed records table that gives the
// local engine's answer, ties and NULLs included:
//
// - a missing value is NULL and sorts below every value (ASC NULLS FIRST, DESC
//   NULLS LAST); comparisons follow the engine's total order, so `<>` and `<`
//   hold for a NULL where SQL would say unknown, and `CASE x WHEN null` matches it;
// - text against a number or date is read as one when it can be, at
//   translation time (the literal is known);
// - times are seconds since 1970 as Int64 (a time of day lies on 0000-01-01),
//   buckets and day boundaries use floor division;
// - rows of equal sort keys come in the order the log holds them: every ORDER BY
//   ends with the record's line number (min of it per group);
// - every literal is written by SqlString, so a hostile value stays a value.
//
// What the catalogue does not use and ClickHouse cannot mirror exactly (text
// columns read as numbers per row, a timestamp rendered as text, SELECT *) is
// refused with a QueryError naming it, never answered differently.
#pragma once

#include "query/ast.hpp"

#include <string>
#include <vector>

namespace vantorial::cluster {

enum class OutKind { Null, Int, Real, Text, Time };

struct Translation {
    std::string sql;
    std::vector<OutKind> kinds;      //!< per result column
    std::vector<std::string> names;  //!< per result column, as the engine names them
};

struct TranslateTarget {
    std::string records;               //!< the Distributed table
    std::string visible;               //!< condition selecting the endpoint's loaded rows
    std::vector<std::string> columns;  //!< the log's field names, lower-case
};

//! Throws query::QueryError for an unknown field or function, and for what the
//! cluster cannot answer as the engine would.
Translation TranslateQuery(const query::Query& q, const TranslateTarget& target);

}  // namespace vantorial::cluster
