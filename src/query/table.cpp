#include "query/table.hpp"

#include "logs/ascii.hpp"

#include <algorithm>
#include <numeric>

namespace vantorial::query {

int Table::find(std::string_view name) const {
    auto it = byName.find(logs::LowerAscii(name));
    return it == byName.end() ? -1 : it->second;
}

std::shared_ptr<const Derived> Table::derived(const std::string& key,
                                              const std::function<std::shared_ptr<Derived>()>& build) const {
    {
        std::lock_guard lock(derivedMutex_);
        auto it = derived_.find(key);
        if (it != derived_.end()) return it->second;
    }
    std::shared_ptr<const Derived> made = build();
    std::lock_guard lock(derivedMutex_);
    // Every filter value clicked makes an entry (a map over its column's values);
    // the cache starts afresh past a count or a size, running queries keep theirs.
    std::size_t bytes = made->memoryBytes() + key.size();
    if (derived_.size() >= 512 || derivedSize_ + bytes > kDerivedBudget) {
        derived_.clear();
        derivedSize_ = 0;
    }
    auto [it, added] = derived_.try_emplace(key, made);
    if (added) derivedSize_ += bytes;
    return it->second;
}

std::size_t Table::memoryBytes() const {
    std::size_t n = 0;
    for (auto& c : columns) n += c.codes.capacity() * sizeof(std::uint32_t) + c.dict.memoryBytes();
    return n;
}

std::size_t Table::derivedBytes() const {
    std::lock_guard lock(derivedMutex_);
    std::size_t n = 0;
    for (auto& [key, d] : derived_) n += key.size() + d->memoryBytes();
    return n;
}

std::size_t Derived::memoryBytes() const {
    return map.capacity() * 4 + values.capacity() * sizeof(Val) + arena.bytes() + rowInts.capacity() * 4 +
           numeric_.ints.capacity() * 8 + numeric_.reals.capacity() * 8 + numeric_.present.capacity() +
           truth_.capacity() + nonNull_.capacity() + rank_.capacity() * 4;
}

const Derived::Numeric& Derived::numeric() const {
    std::call_once(numericOnce_, [this] {
        std::size_t n = map.size();
        numeric_.ints.assign(n, 0);
        numeric_.reals.assign(n, 0);
        numeric_.present.assign(n, 0);
        for (std::size_t c = 0; c < n; ++c) {
            Val v;
            if (!numericOf(values[map[c]], v)) continue;
            numeric_.present[c] = 1;
            if (v.t == VT::Int) {
                numeric_.ints[c] = v.i;
                numeric_.reals[c] = double(v.i);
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

const std::vector<std::uint8_t>& Derived::truth() const {
    std::call_once(truthOnce_, [this] {
        truth_.resize(map.size());
        for (std::size_t c = 0; c < map.size(); ++c) {
            const Val& v = values[map[c]];
            truth_[c] = (v.t == VT::Int && v.i != 0) || (v.t == VT::Real && v.d != 0);
        }
    });
    return truth_;
}

const std::vector<std::uint8_t>& Derived::nonNull() const {
    std::call_once(nonNullOnce_, [this] {
        nonNull_.resize(map.size());
        for (std::size_t c = 0; c < map.size(); ++c) nonNull_[c] = !values[map[c]].isNull();
    });
    return nonNull_;
}

const std::vector<std::uint32_t>& Derived::rank() const {
    std::call_once(rankOnce_, [this] {
        std::vector<std::uint32_t> order(values.size());
        std::iota(order.begin(), order.end(), 0u);
        std::stable_sort(order.begin(), order.end(),
                         [this](std::uint32_t a, std::uint32_t b) { return compareVals(values[a], values[b]) < 0; });
        rank_.assign(values.size(), 0);
        std::uint32_t r = 0;
        for (std::size_t k = 0; k < order.size(); ++k) {
            if (k && compareVals(values[order[k - 1]], values[order[k]]) != 0) ++r;
            rank_[order[k]] = r;
        }
    });
    return rank_;
}

}  // namespace vantorial::query
