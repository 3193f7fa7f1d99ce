// Binding: field names to the table's columns (any case), function names to
// functions, GROUP BY / ORDER BY aliases to their SELECT expressions, and the
// checks that a grouped query only shows keys and aggregates.
#pragma once

#include "query/ast.hpp"
#include "query/table.hpp"

namespace vantorial::query {

struct BoundQuery {
    Query q;
    std::shared_ptr<const Table> table;
    bool aggregated = false;  // GROUP BY or an aggregate anywhere
};

//! Throws QueryError naming an unknown field or function, or a misplaced aggregate.
BoundQuery bindQuery(Query q, std::shared_ptr<const Table> table);

//! Columns an expression reads (sorted, unique); sets `hasAggregate`.
std::vector<int> columnsOf(const Node& n, bool& hasAggregate);

}  // namespace vantorial::query
