// Recursive-descent parser of the dialect:
//   SELECT [TOP n] expr [AS alias], ... | *  FROM 'path' [WHERE cond]
//   [GROUP BY expr, ...] [HAVING cond] [ORDER BY expr [ASC|DESC], ...]
#pragma once

#include "query/ast.hpp"

#include <string_view>

namespace vantorial::query {

//! Throws QueryError ("syntax error at column N near 'T'") for text that does not parse.
Query parseQuery(std::string_view text);

}  // namespace vantorial::query
