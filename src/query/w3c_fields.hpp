// How the W3C reader types a field: by its name (lower-case), and whether a
// value fits that type. Shared with anything that must accept and refuse the
// same record lines as the reader does.
#pragma once

#include "query/table.hpp"
#include "query/value.hpp"

#include <string_view>

namespace vantorial::query {

//! date, time, the numeric fields (sc-status, sc-bytes, time-taken, ...) or text.
ColumnKind W3CFieldKind(std::string_view lowerName);

//! Reads `text` (not "-") as a value of `kind`; false when it is no such value,
//! which makes the reader skip the line.
bool W3CTypedValue(ColumnKind kind, std::string_view text, Cell& out);

}  // namespace vantorial::query
