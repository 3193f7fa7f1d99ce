// Runs a bound query over its table: WHERE as a selection of rows, then either
// grouping with aggregates (dense arrays indexed by per-value result ids where
// the keys allow, a hash of the key values otherwise; rows split over the
// cores) or a projection with ORDER BY and TOP.
#pragma once

#include "query/binder.hpp"

namespace vantorial::query {

struct ResultSet {
    std::vector<std::string> names;
    std::vector<std::vector<Value>> rows;
    std::uint64_t skipped = 0;
};

ResultSet executeQuery(const BoundQuery& bq);

}  // namespace vantorial::query
