/*
 * Implements the Table members declared out of line (name lookup, memory accounting and the
 * side-result cache) and the lazily filled views of PerValueResult. keptOrBuilt looks a key up
 * under the mutex, builds outside it, then inserts, wiping the whole cache when it holds 512
 * entries or the new entry would pass the byte budget. Each PerValueResult view is filled once
 * through std::call_once from map and values, so both must be complete before the first call.
 */
#include "query/table.hpp"

#include "logs/ascii.hpp"

#include <algorithm>
#include <numeric>

namespace vantorial::query {

int Table::find(std::string_view name) const {
    // byName holds lower-cased names, so the name is lowered before the lookup.
    auto it = byName.find(logs::LowerAscii(name));
    return it == byName.end() ? -1 : it->second;
}

std::shared_ptr<const SideResult> Table::keptOrBuilt(
    SideKey key, const std::function<std::shared_ptr<const SideResult>()>& build) const {
    {
        std::lock_guard lock(sideMutex_);
        auto it = sideResults_.find(key);
        if (it != sideResults_.end()) return it->second;
    }
    // Building runs without the lock, so a slow build does not hold up other lookups; two threads
    // missing the same key may both build, and try_emplace keeps whichever was inserted first and
    // returns it to both.
    std::shared_ptr<const SideResult> made = build();
    std::lock_guard lock(sideMutex_);
    // Every filter value clicked makes an entry (a map over its column's values);
    // the cache starts afresh past a count or a size, running queries keep theirs.
    std::size_t bytes = made->memoryBytes() + sideKeyBytes(key);
    // Clearing drops only the cache's shared pointers, so results callers still hold stay alive.
    // The check comes before insertion, so an entry larger than the budget is still kept, alone.
    if (sideResults_.size() >= 512 || sideBytes_ + bytes > kSideResultBudget) {
        sideResults_.clear();
        sideBytes_ = 0;
    }
    auto [it, added] = sideResults_.try_emplace(std::move(key), made);
    // A result built by a racing thread and not inserted is dropped and not counted.
    if (added) sideBytes_ += bytes;
    return it->second;
}

std::size_t Table::memoryBytes() const {
    std::size_t n = 0;
    for (auto& c : columns) n += c.codes.memoryBytes() + c.dict.memoryBytes();
    return n;
}

std::size_t Table::sideResultBytes() const {
    std::lock_guard lock(sideMutex_);
    std::size_t n = 0;
    // Summed from the entries rather than read from sideBytes_, so it includes the views
    // PerValueResult fills after insertion.
    for (auto& [key, kept] : sideResults_) n += sideKeyBytes(key) + kept->memoryBytes();
    return n;
}

std::size_t PerValueResult::memoryBytes() const {
    // Counts capacities, and includes the lazy views, so the figure grows after the first calls to
    // numeric(), truth(), nonNull() or rank().
    return map.capacity() * 4 + values.capacity() * sizeof(Cell) + arena.bytes() + numeric_.ints.capacity() * 8 +
           numeric_.reals.capacity() * 8 + numeric_.present.capacity() + truth_.capacity() + nonNull_.capacity() +
           rank_.capacity() * 4;
}

const PerValueResult::Numeric& PerValueResult::numeric() const {
    std::call_once(numericOnce_, [this] {
        // One entry per column code; a code's result is values[map[c]].
        std::size_t n = map.size();
        numeric_.ints.assign(n, 0);
        numeric_.reals.assign(n, 0);
        numeric_.present.assign(n, 0);
        for (std::size_t c = 0; c < n; ++c) {
            Cell v;
            if (!numericOf(values[map[c]], v)) continue;
            numeric_.present[c] = 1;
            if (v.type == CellType::Int) {
                numeric_.ints[c] = v.i;
                numeric_.reals[c] = double(v.i);
                // The magnitude is taken in unsigned arithmetic so that the most negative 64-bit
                // value gives 2^63 instead of overflowing.
                const std::uint64_t mag = v.i < 0 ? 0 - std::uint64_t(v.i) : std::uint64_t(v.i);
                numeric_.maxAbs = std::max(numeric_.maxAbs, mag);
            } else {
                numeric_.allInt = false;
                numeric_.reals[c] = v.d;
                // Only a real within 64 bits has a whole-number part to keep.
                if (v.d > -9.2e18 && v.d < 9.2e18) numeric_.ints[c] = static_cast<std::int64_t>(v.d);
            }
        }
    });
    return numeric_;
}

const std::vector<std::uint8_t>& PerValueResult::truth() const {
    std::call_once(truthOnce_, [this] {
        truth_.resize(map.size());
        for (std::size_t c = 0; c < map.size(); ++c) {
            const Cell& v = values[map[c]];
            // Text never counts as true here, even text that reads as a non-zero number.
            truth_[c] = (v.type == CellType::Int && v.i != 0) || (v.type == CellType::Real && v.d != 0);
        }
    });
    return truth_;
}

const std::vector<std::uint8_t>& PerValueResult::nonNull() const {
    std::call_once(nonNullOnce_, [this] {
        nonNull_.resize(map.size());
        for (std::size_t c = 0; c < map.size(); ++c) nonNull_[c] = !values[map[c]].isNull();
    });
    return nonNull_;
}

const std::vector<std::uint32_t>& PerValueResult::rank() const {
    std::call_once(rankOnce_, [this] {
        // Indexed by result id, not column code: values [7, 3, 7] get ranks [1, 0, 1].
        std::vector<std::uint32_t> order(values.size());
        std::iota(order.begin(), order.end(), 0u);
        std::stable_sort(order.begin(), order.end(),
                         [this](std::uint32_t a, std::uint32_t b) { return compareCells(values[a], values[b]) < 0; });
        rank_.assign(values.size(), 0);
        std::uint32_t r = 0;
        for (std::size_t k = 0; k < order.size(); ++k) {
            if (k && compareCells(values[order[k - 1]], values[order[k]]) != 0) ++r;
            rank_[order[k]] = r;
        }
    });
    return rank_;
}

}  // namespace vantorial::query
