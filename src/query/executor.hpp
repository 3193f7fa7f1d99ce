// Runs a bound query over its table: WHERE as a selection of rows, then either
// grouping with aggregates (dense arrays indexed by per-value result ids where
// the keys allow, a hash of the key values otherwise; rows split over the
// cores) or a projection with ORDER BY and TOP.
#pragma once

#include "query/binder.hpp"

#include <memory>

namespace vantorial::query {

//! Result rows as one table of values, row after row (names.size() per row):
//! either built row by row in `values` or filled in place in `table`.
struct ResultSet {
    std::vector<std::string> names;
    std::vector<Value> values;
    std::shared_ptr<Value[]> table;
    std::size_t rows = 0;
    std::uint64_t skipped = 0;

    void addRow(std::vector<Value>&& row) {
        for (auto& v : row) values.push_back(std::move(v));
        ++rows;
    }
    //! The values, shared with whoever reads them.
    std::shared_ptr<const Value> share() {
        if (table) return std::shared_ptr<const Value>(table, table.get());
        auto held = std::make_shared<std::vector<Value>>(std::move(values));
        return std::shared_ptr<const Value>(held, held->data());
    }
};

ResultSet executeQuery(const BoundQuery& bq);

}  // namespace vantorial::query
