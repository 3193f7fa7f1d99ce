// Per-value evaluation: an expression that reads one column is evaluated once
// per distinct value of that column (or once per distinct result of its one
// varying operand), giving a code -> result map that row loops use instead of
// evaluating the expression on every row. Results are cached with the table.
#pragma once

#include "query/ast.hpp"
#include "query/table.hpp"

namespace vantorial::query {

//! `n` reads only `column` (and no aggregate).
std::shared_ptr<const PerValueResult> evaluatePerValue(const Table& t, const Node& n, int column);

}  // namespace vantorial::query
