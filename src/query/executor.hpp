// Runs a bound query over its table by wiring the operators of operators/:
// scan and filter (WHERE as a selection of rows), then either group/aggregate,
// HAVING, order/top and project over the groups, or order/top and project over
// the rows.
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

ResultSet executeQuery(const BoundQuery& bound);

}  // namespace vantorial::query
