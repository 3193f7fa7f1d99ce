//! Project: the SELECT expressions evaluated for each output row or group, into the result set.
#pragma once

#include "query/executor.hpp"
#include "query/operators/aggregate.hpp"
#include "query/operators/row_context.hpp"

#include <cstdint>
#include <vector>

namespace vantorial::query {

//! One result row per group of `groups`, in that order; the rows are built on
//! the cores, each value where it stays.
ResultSet projectGroups(const Query& query, const GroupAggregate& aggregate, const GroupPartial& partial,
                        const std::vector<std::uint32_t>& groups);

//! One result row per table row of `rows`, in that order.
ResultSet projectRows(const Query& query, const std::vector<std::uint32_t>& rows, RowContext& context);

}  // namespace vantorial::query
