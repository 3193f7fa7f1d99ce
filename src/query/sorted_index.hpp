// Range lookups through a sorted index: "SELECT TOP n ... WHERE f < v ORDER BY
// f DESC" (and the other comparison and order directions) over a column,
// answered by binary search in the column's rows sorted by value. This is the
// country lookup's query shape; the answer is the one the full scan gives.
#pragma once

#include "query/executor.hpp"

#include <optional>

namespace vantorial::query {

//! The result when the query has the shape, else nothing.
std::optional<ResultSet> trySortedIndex(const BoundQuery& bound);

}  // namespace vantorial::query
