/*
 * Gives each GroupPartial a group-major layout. layout runs once, on the first grow, and assigns
 * every aggregate its slots within a group's block of intStride_ whole numbers and realStride_
 * reals. grow then enlarges the buffers and re-points each Lane at them. Resizing may move the
 * buffers, so any Lane or pointer taken before a grow that adds room is stale after it.
 */
#include "query/operators/aggregate_state.hpp"

#include <algorithm>

namespace vantorial::query {

void GroupPartial::grow(std::size_t needed, const std::vector<AggregatePlan>& plans) {
    if (needed <= capacity) return;
    // A zero stride means layout has not run yet; layout always yields at least 2 (rows and first
    // row).
    if (!intStride_) layout(plans);
    std::size_t old = capacity;
    capacity = std::max<std::size_t>(needed, capacity * 2);
    intBuffer_.resize(capacity * intStride_, 0);
    realBuffer_.resize(capacity * realStride_, 0);
    for (std::size_t g = old; g < capacity; ++g) intBuffer_[g * intStride_ + 1] = kNoRow;
    histograms.resize(histogramWidth.size());
    for (std::size_t h = 0; h < histogramWidth.size(); ++h) histograms[h].resize(capacity * histogramWidth[h], 0);
    rows = {intBuffer_.data(), intStride_};
    firstRow = {intBuffer_.data() + 1, intStride_};
    for (std::size_t a = 0; a < plans.size(); ++a) {
        auto& state = aggregates[a];
        state.count = {intBuffer_.data() + countAt_[a], intStride_};
        if (intSumAt_[a]) state.intSum = {intBuffer_.data() + intSumAt_[a], intStride_};
        if (intHighAt_[a]) state.intHigh = {intBuffer_.data() + intHighAt_[a], intStride_};
        // realSumAt_ marks absence with ~0, since real index 0 is a valid slot; the integer
        // offsets use 0 instead, which is always the rows slot and never an aggregate's.
        if (realSumAt_[a] != ~std::size_t(0)) state.realSum = {realBuffer_.data() + realSumAt_[a], realStride_};
        if (bestRankAt_[a]) state.bestRank = {intBuffer_.data() + bestRankAt_[a], intStride_};
        if (plans[a].isMinOrMax() && plans[a].source != AggregatePlan::Codes) state.best.resize(capacity);
    }
}

// Lanes a row updates come first (after the row count and first row), so a
// row's updates fall in the front of its group; lanes filled afterwards from
// the value histograms follow.
void GroupPartial::layout(const std::vector<AggregatePlan>& plans) {
    std::size_t i = 2, d = 0;  // slots 0 and 1: rows, first row
    aggregates.resize(plans.size());
    countAt_.assign(plans.size(), 0);
    intSumAt_.assign(plans.size(), 0);
    intHighAt_.assign(plans.size(), 0);
    realSumAt_.assign(plans.size(), ~std::size_t(0));
    bestRankAt_.assign(plans.size(), 0);
    for (int pass = 0; pass < 2; ++pass)
        for (std::size_t a = 0; a < plans.size(); ++a) {
            // Pass 0 places aggregates updated per row (no histogram, not COUNT(*)), and pass 1
            // places the rest. E.g. a checked per-row SUM(x) and COUNT(*): SUM gets count 2,
            // intSum 3, intHigh 4 and real 0; COUNT(*) gets count 5; intStride_ is 6.
            bool perRow = plans[a].histogram < 0 && plans[a].source != AggregatePlan::Star;
            if (perRow != (pass == 0)) continue;
            countAt_[a] = i++;
            if (plans[a].isSumOrAverage()) {
                intSumAt_[a] = i++;
                if (plans[a].checked) intHighAt_[a] = i++;
                realSumAt_[a] = d++;
            }
            if (plans[a].isMinOrMax() && plans[a].source == AggregatePlan::Codes) bestRankAt_[a] = i++;
        }
    intStride_ = i;
    realStride_ = std::max<std::size_t>(d, 1);
}

}  // namespace vantorial::query
