//! Group/aggregate: groups the filtered rows by their GROUP BY keys (dense ids from per-value results, hashed values
//! otherwise) and computes the aggregates per group, split over the cores; GroupOutput reads the result.
#pragma once

#include "query/binder.hpp"
#include "query/operators/aggregate_state.hpp"
#include "query/operators/filter.hpp"
#include "query/prefetch.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vantorial::query {

//! Grouping splits the rows over at most this many threads. Every thread fills
//! a partial of its own (a slot table of up to 16 MiB, the value histograms,
//! the counters of every group it meets), and partials are merged one after
//! another: past eight, memory and merging grow with the cores while the scan
//! they split is already short.
constexpr unsigned kMaxGroupingThreads = 8;

//! Grouping by per-value keys makes room for up to this many groups at once.
constexpr std::size_t kPresizedGroups = std::size_t(1) << 16;
//! Past this many possible groups, rows are dealt into buckets of group ranges
//! (at most 2^kBucketBits of them, of at least 2^kGroupsPerBucketBits groups)
//! before their counters are added.
constexpr std::size_t kBucketedGroups = 8192;
constexpr unsigned kBucketBits = 6, kGroupsPerBucketBits = 10;

class GroupAggregate {
public:
    //! Plans the aggregates and keys of `query` (which must outlive this).
    explicit GroupAggregate(const BoundQuery& query);

    //! Scans, groups and aggregates the selected rows; the merged groups.
    GroupPartial run();
    //! Marks what each node of SELECT, ORDER BY and HAVING stands for (an
    //! aggregate, a key or neither), once before the output is read.
    void resolveOutputs() const;
    //! The groups a row is output for, in order of number: those with a selected
    //! row, or the one group of a query without GROUP BY (made when none was met).
    std::vector<std::uint32_t> outputGroups(GroupPartial& partial) const;

    //! The value of aggregate `aggregate` for group `group`.
    Cell finalize(std::size_t aggregate, const GroupPartial& partial, std::size_t group) const;
    //! Marks what one node stands for.
    void resolve(const Node& node) const;
    const BoundQuery& query() const { return query_; }
    bool denseKeys() const { return denseKeys_; }
    const std::vector<DenseKeyPart>& denseParts() const { return dense_; }

private:
    const BoundQuery& query_;
    const Table& table_;
    PerValueByNode perValue_;
    RowFilter filter_;
    std::vector<AggregatePlan> aggregates_;
    std::unordered_map<std::string, std::size_t> aggregateIndex_, keyIndex_;
    std::vector<DenseKeyPart> dense_;  // all keys per-value: group id = mixed radix of result ids
    bool denseKeys_ = false;
    std::size_t denseGroups_ = 1;
    std::vector<HistogramPlan> histograms_;
    Scratch constantTexts_;
    std::vector<std::shared_ptr<const SideResult>> rowNumbersKept_;
    std::vector<Scratch> keepAlive_;  // texts of merged partials' hashed keys
    Scratch ownedTexts_;              // texts of MIN/MAX values evaluated per row; shared by all partials
    std::mutex ownedMutex_;

    // Planning (aggregate_plan.cpp).
    void collectAggregates(const Node& node);
    bool mayOverflow(const AggregatePlan& plan) const;
    void attachRowNumbers(AggregatePlan& plan, int column);
    void planHistograms();
    void planKeys();

    // Running (aggregate.cpp).
    void scanPart(unsigned part, unsigned parts, GroupPartial& partial);
    void accumulate(const AggregatePlan& plan, AggregateState& state, const std::uint32_t* selection,
                    const std::uint32_t* groupOf, std::size_t count, RowContext& context);
    Scratch& ownedTexts();
    void applyHistograms(GroupPartial& partial);
    void merge(GroupPartial& into, GroupPartial& from);
    void mergeGroup(GroupPartial& into, std::size_t g, const GroupPartial& from, std::size_t h) const;
    //! Throws QueryError naming a SUM of whole numbers whose total for some group does not fit in 64 bits.
    void refuseWideSums(const GroupPartial& partial) const;
};

//! Evaluates output expressions over one group of the aggregated result: an
//! aggregate or GROUP BY key is read directly, anything else evaluated.
class GroupOutput : public EvaluationContext {
public:
    GroupOutput(const GroupAggregate& aggregate, const GroupPartial& partial)
        : aggregate_(aggregate), partial_(partial) {}
    std::size_t group = 0;

    Cell field(const Node&) override { return Cell::null(); }
    bool known(const Node& node, Cell& out) override;
    //! The value of one output expression for `group`.
    Cell output(const Node& node);

    //! Starts loading what the output of group `g` reads: its counters and key value.
    void prefetch(std::size_t g) const {
        if (const Cell* key = keyOf(g)) {
            prefetchForRead(key);
            prefetchForRead(&partial_.rows[g]);
        }
    }
    //! Starts loading the text of group `g`'s key (its value already loaded).
    void prefetchText(std::size_t g) const {
        const Cell* key = keyOf(g);
        if (key && key->type == CellType::Text && !key->s.empty()) prefetchForRead(key->s.data());
    }
    const GroupPartial& partial() const { return partial_; }

private:
    const GroupAggregate& aggregate_;
    const GroupPartial& partial_;

    //! The key value of group `g` when the output has one per-value key.
    const Cell* keyOf(std::size_t g) const {
        const auto& parts = aggregate_.denseParts();
        if (!aggregate_.denseKeys() || parts.size() != 1 || g >= partial_.denseKey.size()) return nullptr;
        const auto& values = parts[0].perValue->values;
        return &values[std::min<std::size_t>(partial_.denseKey[g], values.size() - 1)];
    }
    Cell keyValue(std::size_t key) const;
};

// Read for every value of the output: defined here so that the projection and
// the ordering inline them.

//! The whole-number part of a sum, exact to the double nearest it.
inline double wideTotal(const AggregateState& s, std::size_t g) {
    return s.intHigh.empty() ? double(s.intSum[g]) : double(wideSum(s.intSum[g], s.intHigh[g]));
}

inline Cell GroupAggregate::finalize(std::size_t a, const GroupPartial& p, std::size_t g) const {
    const AggregatePlan& plan = aggregates_[a];
    const AggregateState& s = p.aggregates[a];
    std::int64_t count = plan.source == AggregatePlan::Star ? std::int64_t(p.rows[g]) : s.count[g];
    switch (plan.kind) {
        case AggregateKind::Count: return Cell::integer(count);
        case AggregateKind::Sum:
            if (!count) return Cell::null();
            if (s.anyReal) return Cell::real(wideTotal(s, g) + s.realSum[g]);
            return Cell::integer(s.intSum[g]);  // in 64 bits: run() refused any other
        case AggregateKind::Avg:
            if (!count) return Cell::null();
            return Cell::real((wideTotal(s, g) + s.realSum[g]) / double(count));
        case AggregateKind::Min:
        case AggregateKind::Max:
            if (!count) return Cell::null();
            if (plan.source == AggregatePlan::Codes) {
                const auto& rank = plan.perValue->rank();
                std::uint32_t want = std::uint32_t(s.bestRank[g] - 1);
                for (std::size_t id = 0; id < rank.size(); ++id)
                    if (rank[id] == want && !plan.perValue->values[id].isNull()) return plan.perValue->values[id];
                return Cell::null();
            }
            return s.best[g];
    }
    return Cell::null();
}

inline Cell GroupOutput::keyValue(std::size_t key) const {
    if (!aggregate_.denseKeys()) return partial_.keyValues[group][key];
    const auto& parts = aggregate_.denseParts();
    std::size_t id = partial_.denseKey[group];
    for (std::size_t j = parts.size(); j-- > key + 1;) id /= parts[j].radix;
    id %= parts[key].radix;
    const auto& values = parts[key].perValue->values;
    return id < values.size() ? values[id] : Cell::null();
}

inline bool GroupOutput::known(const Node& node, Cell& out) {
    if (node.groupAgg == -2) aggregate_.resolve(node);
    if (node.groupAgg >= 0) {
        out = aggregate_.finalize(std::size_t(node.groupAgg), partial_, group);
        return true;
    }
    if (node.groupKey >= 0) {
        out = keyValue(std::size_t(node.groupKey));
        return true;
    }
    return false;
}

inline Cell GroupOutput::output(const Node& node) {
    if (node.groupAgg == -2) aggregate_.resolve(node);
    if (node.groupAgg >= 0) return aggregate_.finalize(std::size_t(node.groupAgg), partial_, group);
    if (node.groupKey >= 0) return keyValue(std::size_t(node.groupKey));
    return evaluate(node, *this);
}

}  // namespace vantorial::query
