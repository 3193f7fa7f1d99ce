// What a table keeps beside its columns: results of one-column expressions
// evaluated per distinct value, and summaries of a column that queries reuse
// (batch zones, value counts, per-row numbers, rows in value order). Each is
// named by a typed key compared by value; the key's type fixes the result's.
#pragma once

#include "query/dictionary.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace vantorial::query {

//! Anything kept beside a table; its size counts against the table's budget.
struct SideResult {
    virtual ~SideResult() = default;
    virtual std::size_t memoryBytes() const = 0;
};

//! An expression of one column evaluated per distinct value: `map` takes a
//! column code to a result id, `values` holds the distinct results in order of
//! first appearance. The numeric and truth views are filled on first use.
struct PerValueResult : SideResult {
    int column = -1;
    std::vector<std::uint32_t> map;
    std::vector<Cell> values;
    Arena arena;

    struct Numeric {
        std::vector<std::int64_t> ints;     // per column code; 0 where not numeric
        std::vector<double> reals;          // per column code
        std::vector<std::uint8_t> present;  // per column code: 1 when numeric
        std::uint64_t maxAbs = 0;           // largest magnitude of a whole-number value
        bool allInt = true;
    };
    const Numeric& numeric() const;
    //! Per column code: 1 when the value is a true condition (a non-zero number).
    const std::vector<std::uint8_t>& truth() const;
    //! Per column code: 1 when the value is not null.
    const std::vector<std::uint8_t>& nonNull() const;
    //! Per result id: its position in ascending order (equal values share a rank).
    const std::vector<std::uint32_t>& rank() const;
    std::size_t memoryBytes() const override;

private:
    mutable std::once_flag numericOnce_, truthOnce_, nonNullOnce_, rankOnce_;
    mutable Numeric numeric_;
    mutable std::vector<std::uint8_t> truth_, nonNull_;
    mutable std::vector<std::uint32_t> rank_;
};

//! Per batch of rows of an ordered column, the lowest and highest value rank:
//! `minMax[2 * batch]` and `minMax[2 * batch + 1]`.
struct BatchZones : SideResult {
    std::vector<std::uint32_t> minMax;
    std::size_t memoryBytes() const override { return minMax.capacity() * 4; }
};

//! How many rows hold each dictionary code of a column.
struct ValueCounts : SideResult {
    std::vector<std::uint32_t> rowsPerCode;
    std::size_t memoryBytes() const override { return rowsPerCode.capacity() * 4; }
};

//! Whether an expression is, for every value, its column's own whole number
//! within 32 bits (a missing value skipped or counted as 0): that column, or -1.
struct RowNumbersFit : SideResult {
    int column = -1;
    std::size_t memoryBytes() const override { return sizeof *this; }
};

//! A whole-number column's value per row (0 for a missing value).
struct RowNumbers : SideResult {
    std::vector<std::int32_t> values;
    std::size_t memoryBytes() const override { return values.capacity() * 4; }
};

//! The row numbers in ascending order of a numeric column's value, equal
//! values in file order.
struct RowsByValue : SideResult {
    std::vector<std::uint32_t> rows;
    std::size_t memoryBytes() const override { return rows.capacity() * 4; }
};

//! Keys: an expression by its canonical text (Node::key), a column by its index.
struct PerValueKey {
    using Result = PerValueResult;
    std::string expression;
    bool operator==(const PerValueKey&) const = default;
};
struct BatchZonesKey {
    using Result = BatchZones;
    int column;
    bool operator==(const BatchZonesKey&) const = default;
};
struct ValueCountsKey {
    using Result = ValueCounts;
    int column;
    bool operator==(const ValueCountsKey&) const = default;
};
struct RowNumbersFitKey {
    using Result = RowNumbersFit;
    std::string expression;
    bool operator==(const RowNumbersFitKey&) const = default;
};
struct RowNumbersKey {
    using Result = RowNumbers;
    int column;
    bool operator==(const RowNumbersKey&) const = default;
};
struct RowsByValueKey {
    using Result = RowsByValue;
    int column;
    bool operator==(const RowsByValueKey&) const = default;
};

using SideKey =
    std::variant<PerValueKey, BatchZonesKey, ValueCountsKey, RowNumbersFitKey, RowNumbersKey, RowsByValueKey>;

struct SideKeyHash {
    std::size_t operator()(const SideKey& key) const {
        const std::size_t kind = key.index() * 0x9E3779B97F4A7C15ULL;
        return std::visit(
            [kind](const auto& k) -> std::size_t {
                if constexpr (requires { k.expression; })
                    return kind ^ std::hash<std::string>()(k.expression);
                else
                    return kind ^ std::hash<int>()(k.column);
            },
            key);
    }
};

//! Bytes a key takes in the table's budget.
inline std::size_t sideKeyBytes(const SideKey& key) {
    return std::visit(
        [](const auto& k) -> std::size_t {
            if constexpr (requires { k.expression; })
                return sizeof(SideKey) + k.expression.size();
            else
                return sizeof(SideKey);
        },
        key);
}

}  // namespace vantorial::query
