//! Aggregate state: what each aggregate reads (its plan) and the per-group counters one thread fills (a partial), laid
//! out group-major.
#pragma once

#include "query/functions.hpp"

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vantorial::query {

//! How one aggregate of the query gets its values.
struct AggregatePlan {
    const Node* node = nullptr;
    AggregateKind kind = AggregateKind::Count;
    //! COUNT(*); an argument of one column (read through its per-value result);
    //! an argument of no column; anything else, evaluated per row.
    enum Source { Star, Codes, Constant, Generic } source = Star;
    CodeView codes;
    std::shared_ptr<const PerValueResult> perValue;
    const PerValueResult::Numeric* numeric = nullptr;
    const std::uint8_t* nonNull = nullptr;
    Cell constant;
    int histogram = -1;  // counted in a value histogram instead of per row
    // SUM/AVG of a whole-number column itself (a missing value counting 0 or
    // nothing): added from the column's per-row values, read in row order.
    const std::int32_t* rowNumbers = nullptr;
    bool nullCounts = false;  // a missing value counts as a present 0
    // SUM/AVG whose whole-number total could leave 64 bits (rows times the
    // largest magnitude does not fit): added per row into 128 bits (a sum
    // and the multiples of 2^64 carried out of it), so the total is exact.
    bool checked = false;

    bool isSumOrAverage() const { return kind == AggregateKind::Sum || kind == AggregateKind::Avg; }
    bool isMinOrMax() const { return kind == AggregateKind::Min || kind == AggregateKind::Max; }
};

//! Adds `v` to the whole-number sum `high` * 2^64 + `low` (`low` wraps and
//! `high` counts the multiples of 2^64 carried out of it): exact, whatever the
//! order of the values, as long as fewer than 2^63 carries are made.
inline void addWide(std::int64_t& low, std::int64_t& high, std::int64_t v) {
    std::int64_t r;
    if (__builtin_add_overflow(low, v, &r)) [[unlikely]]
        high += v < 0 ? -1 : 1;
    low = r;
}

//! The sum `high` * 2^64 + `low` of addWide.
inline __int128 wideSum(std::int64_t low, std::int64_t high) {
    return static_cast<__int128>(static_cast<unsigned __int128>(static_cast<__int128>(high)) << 64) + low;
}

//! Rows counted per group and value of one column; aggregates of that column
//! (the status CASE sums, the byte sum) are then computed per value, not per row.
struct HistogramPlan {
    int column;
    CodeView codes;
    std::uint32_t width;  // dictionary size
};

//! One counter of every group inside a partial's group-major buffer: the
//! counters of a group share cache lines, so a row or an output group touches few.
template <class T>
struct Lane {
    T* base = nullptr;
    std::size_t stride = 0;
    T& operator[](std::size_t g) const { return base[g * stride]; }
    bool empty() const { return base == nullptr; }
};

//! The counters of one aggregate, per group.
struct AggregateState {
    Lane<std::int64_t> count, intSum;
    Lane<std::int64_t> intHigh;  // checked sums: the multiples of 2^64 carried out of intSum (addWide)
    Lane<double> realSum;
    Lane<std::int64_t> bestRank;  // MIN/MAX over codes: rank + 1, 0 = none
    std::vector<Cell> best;       // MIN/MAX evaluated per row
    bool anyReal = false;         // a value with a fraction was added: the sum is a real number
};

constexpr std::uint32_t kNoGroup = ~std::uint32_t(0);
constexpr std::int64_t kNoRow = INT64_MAX;

//! The groups one thread met, numbered in order of appearance, with their counters.
struct GroupPartial {
    Lane<std::int64_t> rows, firstRow;
    std::vector<AggregateState> aggregates;
    std::vector<std::uint32_t> slot;                       // dense key -> group (kNoGroup when absent)
    std::vector<std::uint32_t> denseKey;                   // group -> dense key
    std::unordered_map<std::string, std::uint32_t> index;  // hashed keys
    std::vector<std::vector<Cell>> keyValues;              // group -> hashed key values
    Scratch owned;                                         // texts of hashed keys and MIN/MAX values
    std::size_t capacity = 0;
    std::vector<std::uint32_t> histogramWidth;
    std::vector<std::vector<std::uint32_t>> histograms;  // [group * width + code]

    //! Makes room for `needed` groups; the buffers grow geometrically.
    void grow(std::size_t needed, const std::vector<AggregatePlan>& plans);

private:
    std::vector<std::int64_t> intBuffer_;
    std::vector<double> realBuffer_;
    std::size_t intStride_ = 0, realStride_ = 1;
    std::vector<std::size_t> countAt_, intSumAt_, intHighAt_, realSumAt_, bestRankAt_;

    void layout(const std::vector<AggregatePlan>& plans);
};

//! One GROUP BY key read through a per-value result: its result id is a digit
//! of the group's dense key.
struct DenseKeyPart {
    CodeView codes;
    std::shared_ptr<const PerValueResult> perValue;
    std::uint32_t radix;
    CodeView nullIf;  // rows whose code here is 0 get the id radix - 1 (null)
};

}  // namespace vantorial::query
