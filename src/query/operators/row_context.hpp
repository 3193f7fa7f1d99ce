//! Shared by the operators: the batch size, and a row's fields and per-value results for expressions evaluated row by
//! row.
#pragma once

#include "query/derive.hpp"
#include "query/functions.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace vantorial::query {

//! Rows handled together by every operator (a selection vector's length, a
//! batch zone's extent, the unit dealt out to the cores).
constexpr std::size_t kBatch = 1024;
//! Rows from which grouping is split over the cores.
constexpr std::uint64_t kParallelRows = 200000;

//! Maximal sub-expressions of one column, evaluated per value (bare fields excluded).
using PerValueByNode = std::unordered_map<const Node*, std::shared_ptr<const PerValueResult>>;

//! Adds to `out` every maximal sub-expression of `node` that reads one column
//! and no aggregate, evaluated per value of that column.
void collectPerValue(const Table& table, const Node& node, PerValueByNode& out);

//! Evaluates over the row `row`: a field is the row's cell, a sub-expression
//! found in the per-value results is read through its map.
class RowContext : public EvaluationContext {
public:
    RowContext(const Table& table, const PerValueByNode& perValue) : table_(table), perValue_(perValue) {}
    std::size_t row = 0;
    Cell field(const Node& node) override {
        const Column& column = table_.columns[std::size_t(node.column)];
        return column.dict.val(column.codes[row]);
    }
    bool known(const Node& node, Cell& out) override {
        if (perValue_.empty()) return false;
        auto it = perValue_.find(&node);
        if (it == perValue_.end()) return false;
        const PerValueResult& result = *it->second;
        out = result.values[result.map[table_.columns[std::size_t(result.column)].codes[row]]];
        return true;
    }

private:
    const Table& table_;
    const PerValueByNode& perValue_;
};

}  // namespace vantorial::query
