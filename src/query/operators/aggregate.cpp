// Running the group/aggregate operator: each thread scans its share of the
// batches into a partial, partials are merged, value histograms turned into
// the aggregates, and the groups read through GroupOutput.
#include "query/operators/aggregate.hpp"

#include "logs/parallel.hpp"
#include "query/log_query.hpp"
#include "query/operators/scan.hpp"

#include <bit>
#include <numeric>

namespace vantorial::query {
namespace {

void addNumber(AggregateState& state, std::uint32_t g, const Cell& number) {
    ++state.count[g];
    if (number.type == CellType::Int) {
        if (state.intHigh.empty())
            state.intSum[g] += number.i;  // the plan proved the total stays in 64 bits
        else
            addWide(state.intSum[g], state.intHigh[g], number.i);
    } else {
        state.realSum[g] += number.d;
        state.anyReal = true;
    }
}

// An expression as a message shows it: fields, literals and calls as written,
// anything else shortened.
std::string written(const Node& n) {
    switch (n.kind) {
        case NodeKind::Field: return n.bracketed ? "[" + n.name + "]" : n.name;
        case NodeKind::Star: return "*";
        case NodeKind::Literal:
            return n.literal.type == CellType::Text ? "'" + n.literalText + "'" : renderCell(n.literal);
        case NodeKind::Call:
        case NodeKind::Aggregate: {
            std::string text = n.name + "(";
            for (std::size_t i = 0; i < n.args.size(); ++i) text += (i ? ", " : "") + written(*n.args[i]);
            return text + ")";
        }
        case NodeKind::Case: return "CASE ... END";
        default: return "...";
    }
}

void applyCount(const AggregatePlan& plan, AggregateState& state, std::size_t g, std::uint32_t code,
                std::int64_t rows) {
    const auto& numeric = *plan.numeric;
    switch (plan.kind) {
        case AggregateKind::Count: state.count[g] += rows * plan.nonNull[code]; break;
        case AggregateKind::Sum:
        case AggregateKind::Avg:
            if (!numeric.present[code]) break;
            state.count[g] += rows;
            if (numeric.allInt)
                state.intSum[g] += rows * numeric.ints[code];
            else
                state.realSum[g] += double(rows) * numeric.reals[code];
            break;
        case AggregateKind::Min:
        case AggregateKind::Max: {
            if (!plan.nonNull[code]) break;
            std::int64_t rank = std::int64_t(plan.perValue->rank()[plan.perValue->map[code]]) + 1;
            std::int64_t& best = state.bestRank[g];
            if (!best || (plan.kind == AggregateKind::Max ? rank > best : rank < best)) best = rank;
            state.count[g] += rows;
            break;
        }
    }
}

}  // namespace

GroupPartial GroupAggregate::run() {
    const unsigned threads = table_.rows >= kParallelRows ? std::min(logs::hardwareThreads(), kMaxGroupingThreads) : 1;
    std::vector<GroupPartial> parts(threads);
    for (auto& part : parts)
        for (auto& histogram : histograms_) part.histogramWidth.push_back(histogram.width);
    logs::parallelFor(threads, threads, [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k) scanPart(unsigned(k), threads, parts[k]);
    });
    GroupPartial& total = parts[0];
    for (unsigned k = 1; k < threads; ++k) merge(total, parts[k]);
    applyHistograms(total);
    refuseWideSums(total);
    return std::move(total);
}

void GroupAggregate::scanPart(unsigned part, unsigned parts, GroupPartial& p) {
    if (denseKeys_) {
        p.slot.assign(denseGroups_, kNoGroup);
        // Room for the groups a table of this many keys will likely meet, so
        // that the counters are not copied again and again as groups appear.
        if (!query_.q.groupBy.empty()) p.grow(std::min<std::size_t>(denseGroups_, kPresizedGroups), aggregates_);
    }
    // When every possible key has room, a key is its own group: no group to
    // look up per row. Groups no row meets stay empty and are never output.
    const bool keyIsGroup = denseKeys_ && !query_.q.groupBy.empty() && denseGroups_ <= kPresizedGroups;
    if (keyIsGroup) {
        std::iota(p.slot.begin(), p.slot.end(), 0u);
        p.denseKey.resize(denseGroups_);
        std::iota(p.denseKey.begin(), p.denseKey.end(), 0u);
    }
    RowContext context(table_, perValue_);
    std::vector<std::uint32_t> groupOf(kBatch);
    std::uint32_t* gid = groupOf.data();
    std::string keyBytes;
    std::vector<Cell> keyValues;
    // Adds rows to their groups' counters (the rows of a group in row order).
    auto addRows = [&](const std::uint32_t* sel, const std::uint32_t* gid, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) {
            std::uint32_t g = gid[k];
            if (!p.rows[g]++) p.firstRow[g] = sel[k];
        }
        for (std::size_t h = 0; h < histograms_.size(); ++h) {
            std::uint32_t* counts = p.histograms[h].data();
            const std::size_t width = histograms_[h].width;
            histograms_[h].codes.visit([&](auto codes) {
                for (std::size_t k = 0; k < n; ++k) ++counts[gid[k] * width + codes[sel[k]]];
            });
        }
        for (std::size_t a = 0; a < aggregates_.size(); ++a)  // COUNT(*) reads the row count
            if (aggregates_[a].histogram < 0 && aggregates_[a].source != AggregatePlan::Star)
                accumulate(aggregates_[a], p.aggregates[a], sel, gid, n, context);
    };
    // Many groups met in no order would have every row wait for its group's
    // counters from memory. Their rows are dealt into buckets by group range
    // instead (a range's counters fit in the core's cache) and added a bucket
    // at a time; a group's rows keep their order, as its range is one bucket.
    struct Bucket {
        std::vector<std::uint32_t> sel, gid;
        std::size_t n = 0;
    };
    std::vector<Bucket> buckets;
    unsigned bucketShift = 0;
    if (denseKeys_ && denseGroups_ > kBucketedGroups) {
        const unsigned bits = unsigned(std::bit_width(denseGroups_ - 1));
        bucketShift = bits > kBucketBits + kGroupsPerBucketBits ? bits - kBucketBits : kGroupsPerBucketBits;
        buckets.resize(((denseGroups_ - 1) >> bucketShift) + 1);
        for (Bucket& b : buckets) {
            b.sel.resize(kBatch);
            b.gid.resize(kBatch);
        }
    }
    scanBatches(table_, filter_, context, part, parts, [&](const std::uint32_t* sel, std::size_t n) {
        if (denseKeys_) {
            std::fill(gid, gid + n, 0u);
            for (const DenseKeyPart& key : dense_) {
                const std::uint32_t* map = key.perValue->map.data();
                const std::uint32_t radix = key.radix;
                key.codes.visit([&](auto codes) {
                    if (key.nullIf) {
                        key.nullIf.visit([&](auto nullIf) {
                            for (std::size_t k = 0; k < n; ++k)
                                gid[k] = gid[k] * radix + (nullIf[sel[k]] ? map[codes[sel[k]]] : radix - 1);
                        });
                    } else {
                        for (std::size_t k = 0; k < n; ++k) gid[k] = gid[k] * radix + map[codes[sel[k]]];
                    }
                });
            }
            // Dense keys to groups in order of appearance: arrays grow with
            // the groups met, not with the number of possible keys.
            for (std::size_t k = 0; k < n && !keyIsGroup; ++k) {
                std::uint32_t& g = p.slot[gid[k]];
                if (g == kNoGroup) {
                    g = std::uint32_t(p.denseKey.size());
                    p.denseKey.push_back(gid[k]);
                    p.grow(p.denseKey.size(), aggregates_);
                }
                gid[k] = g;
            }
        } else {
            for (std::size_t k = 0; k < n; ++k) {
                context.row = sel[k];
                keyBytes.clear();
                keyValues.clear();
                for (auto& key : query_.q.groupBy) {
                    Cell value = evaluate(*key, context);
                    keyValues.push_back(value);
                    keyBytes += char(value.type);
                    if (value.type == CellType::Text) {
                        keyBytes += value.s;
                        keyBytes += '\0';
                    } else {
                        keyBytes.append(reinterpret_cast<const char*>(&value.i), 8);
                    }
                }
                auto [it, added] = p.index.try_emplace(keyBytes, std::uint32_t(p.keyValues.size()));
                if (added) {
                    for (auto& value : keyValues)
                        if (value.type == CellType::Text) value.s = p.owned.keep(std::string(value.s));
                    p.keyValues.push_back(keyValues);
                    p.grow(p.keyValues.size(), aggregates_);
                }
                gid[k] = it->second;
                context.scratch.clear();
            }
        }
        if (buckets.empty()) {
            addRows(sel, gid, n);
            return true;
        }
        // Rows wait in their group range's bucket; a full bucket is added at once.
        for (std::size_t k = 0; k < n; ++k) {
            Bucket& b = buckets[gid[k] >> bucketShift];
            b.sel[b.n] = sel[k];
            b.gid[b.n] = gid[k];
            if (++b.n == kBatch) {
                addRows(b.sel.data(), b.gid.data(), b.n);
                b.n = 0;
            }
        }
        return true;
    });
    for (Bucket& b : buckets)
        if (b.n) addRows(b.sel.data(), b.gid.data(), b.n);
}

void GroupAggregate::accumulate(const AggregatePlan& plan, AggregateState& s, const std::uint32_t* sel,
                                const std::uint32_t* gid, std::size_t n, RowContext& context) {
    switch (plan.source) {
        case AggregatePlan::Star: return;  // counted in the group's rows
        case AggregatePlan::Constant:
            for (std::size_t k = 0; k < n; ++k) {
                if (plan.constant.isNull()) continue;
                if (plan.kind == AggregateKind::Count) {
                    ++s.count[gid[k]];
                } else if (plan.isSumOrAverage()) {
                    Cell number;
                    if (numericOf(plan.constant, number)) addNumber(s, gid[k], number);
                } else {
                    ++s.count[gid[k]];
                    s.best[gid[k]] = plan.constant;
                }
            }
            return;
        case AggregatePlan::Codes: {
            plan.codes.visit([&](auto codes) {
                if (plan.kind == AggregateKind::Count) {
                    for (std::size_t k = 0; k < n; ++k) s.count[gid[k]] += plan.nonNull[codes[sel[k]]];
                } else if (plan.rowNumbers) {
                    const std::int32_t* v = plan.rowNumbers;
                    if (plan.nullCounts) {
                        for (std::size_t k = 0; k < n; ++k) {
                            s.intSum[gid[k]] += v[sel[k]];
                            ++s.count[gid[k]];
                        }
                    } else {
                        for (std::size_t k = 0; k < n; ++k) {
                            s.intSum[gid[k]] += v[sel[k]];
                            s.count[gid[k]] += codes[sel[k]] != 0;
                        }
                    }
                } else if (plan.isSumOrAverage()) {
                    const auto& numeric = *plan.numeric;
                    const std::uint8_t* present = numeric.present.data();
                    if (numeric.allInt && plan.checked) {
                        const std::int64_t* ints = numeric.ints.data();
                        for (std::size_t k = 0; k < n; ++k) {
                            std::uint32_t c = codes[sel[k]];
                            addWide(s.intSum[gid[k]], s.intHigh[gid[k]], ints[c]);
                            s.count[gid[k]] += present[c];
                        }
                    } else if (numeric.allInt) {
                        const std::int64_t* ints = numeric.ints.data();
                        for (std::size_t k = 0; k < n; ++k) {
                            std::uint32_t c = codes[sel[k]];
                            s.intSum[gid[k]] += ints[c];
                            s.count[gid[k]] += present[c];
                        }
                    } else {
                        const double* reals = numeric.reals.data();
                        for (std::size_t k = 0; k < n; ++k) {
                            std::uint32_t c = codes[sel[k]];
                            s.realSum[gid[k]] += reals[c];
                            s.count[gid[k]] += present[c];
                        }
                        s.anyReal = true;
                    }
                } else {
                    const auto& rank = plan.perValue->rank();
                    const std::uint32_t* map = plan.perValue->map.data();
                    bool isMax = plan.kind == AggregateKind::Max;
                    for (std::size_t k = 0; k < n; ++k) {
                        std::uint32_t c = codes[sel[k]];
                        if (!plan.nonNull[c]) continue;
                        std::int64_t r = std::int64_t(rank[map[c]]) + 1;
                        std::int64_t& best = s.bestRank[gid[k]];
                        if (!best || (isMax ? r > best : r < best)) best = r;
                        ++s.count[gid[k]];
                    }
                }
            });
            return;
        }
        case AggregatePlan::Generic:
            for (std::size_t k = 0; k < n; ++k) {
                context.row = sel[k];
                Cell value = evaluate(*plan.node->args[0], context);
                std::uint32_t g = gid[k];
                if (!value.isNull()) {
                    if (plan.kind == AggregateKind::Count) {
                        ++s.count[g];
                    } else if (plan.isSumOrAverage()) {
                        Cell number;
                        if (numericOf(value, number)) addNumber(s, g, number);
                    } else {
                        int c = s.count[g] ? compareCells(value, s.best[g]) : 0;
                        if (!s.count[g] || (plan.kind == AggregateKind::Max ? c > 0 : c < 0)) {
                            if (value.type == CellType::Text) value.s = ownedTexts().keep(std::string(value.s));
                            s.best[g] = value;
                        }
                        ++s.count[g];
                    }
                }
                context.scratch.clear();
            }
            return;
    }
}

Scratch& GroupAggregate::ownedTexts() {
    std::lock_guard lock(ownedMutex_);
    return ownedTexts_;
}

// Turns the value histograms into the aggregates' sums, counts and extremes:
// one pass over each histogram, its non-zero counts applied to every
// aggregate that reads it.
void GroupAggregate::applyHistograms(GroupPartial& p) {
    const std::size_t groups = denseKeys_ ? p.denseKey.size() : 0;
    if (histograms_.empty() || !groups) return;
    std::vector<std::vector<std::size_t>> users(histograms_.size());
    for (std::size_t a = 0; a < aggregates_.size(); ++a)
        if (aggregates_[a].histogram >= 0) users[std::size_t(aggregates_[a].histogram)].push_back(a);
    logs::parallelFor(groups, groups >= 8192 ? logs::hardwareThreads() : 1, [&](std::size_t from, std::size_t to) {
        for (std::size_t h = 0; h < histograms_.size(); ++h) {
            const std::uint32_t width = histograms_[h].width;
            for (std::size_t g = from; g < to; ++g) {
                const std::uint32_t* row = p.histograms[h].data() + g * width;
                for (std::uint32_t code = 0; code < width; ++code)
                    if (std::int64_t rows = row[code])
                        for (std::size_t a : users[h]) applyCount(aggregates_[a], p.aggregates[a], g, code, rows);
            }
        }
    });
    // A sum of a column with fractions is a real number once any value was added.
    for (std::size_t a = 0; a < aggregates_.size(); ++a) {
        const AggregatePlan& plan = aggregates_[a];
        if (plan.histogram < 0 || plan.numeric->allInt || !plan.isSumOrAverage()) continue;
        for (std::size_t g = 0; g < groups && !p.aggregates[a].anyReal; ++g)
            p.aggregates[a].anyReal = p.aggregates[a].count[g] > 0;
    }
}

// Adds group h of `from` to group g of `into`. Groups are independent: threads
// may merge different groups at once (`into` has room for them all).
void GroupAggregate::mergeGroup(GroupPartial& into, std::size_t g, const GroupPartial& from, std::size_t h) const {
    if (!from.rows[h]) return;
    if (!into.rows[g] || from.firstRow[h] < into.firstRow[g]) into.firstRow[g] = from.firstRow[h];
    into.rows[g] += from.rows[h];
    for (std::size_t x = 0; x < histograms_.size(); ++x) {
        const std::size_t w = histograms_[x].width;
        for (std::size_t c = 0; c < w; ++c) into.histograms[x][g * w + c] += from.histograms[x][h * w + c];
    }
    for (std::size_t a = 0; a < aggregates_.size(); ++a) {
        AggregateState& x = into.aggregates[a];
        const AggregateState& y = from.aggregates[a];
        const AggregatePlan& plan = aggregates_[a];
        if (plan.isMinOrMax() && y.count[h]) {
            bool isMax = plan.kind == AggregateKind::Max;
            if (plan.source == AggregatePlan::Codes) {
                std::int64_t r = y.bestRank[h];
                if (!x.bestRank[g] || (isMax ? r > x.bestRank[g] : r < x.bestRank[g])) x.bestRank[g] = r;
            } else {
                int c = x.count[g] ? compareCells(y.best[h], x.best[g]) : 0;
                if (!x.count[g] || (isMax ? c > 0 : c < 0)) x.best[g] = y.best[h];
            }
        }
        x.count[g] += y.count[h];
        if (!y.intSum.empty()) {
            if (x.intHigh.empty()) {
                x.intSum[g] += y.intSum[h];
            } else {
                addWide(x.intSum[g], x.intHigh[g], y.intSum[h]);
                x.intHigh[g] += y.intHigh[h];
            }
            x.realSum[g] += y.realSum[h];
        }
    }
}

// Gives every group of `from` its group in `into` (adding the new ones), then
// adds the groups' counters on all cores.
void GroupAggregate::merge(GroupPartial& into, GroupPartial& from) {
    const std::size_t count = denseKeys_ ? from.denseKey.size() : from.keyValues.size();
    std::vector<std::uint32_t> to(count);
    if (denseKeys_) {
        for (std::size_t h = 0; h < count; ++h) {
            std::uint32_t& g = into.slot[from.denseKey[h]];
            if (g == kNoGroup) {
                g = std::uint32_t(into.denseKey.size());
                into.denseKey.push_back(from.denseKey[h]);
            }
            to[h] = g;
        }
        into.grow(into.denseKey.size(), aggregates_);
    } else {
        for (auto& [key, h] : from.index) {
            auto [it, added] = into.index.try_emplace(key, std::uint32_t(into.keyValues.size()));
            if (added) into.keyValues.push_back(from.keyValues[h]);
            to[h] = it->second;
        }
        into.grow(into.keyValues.size(), aggregates_);
        keepAlive_.push_back(std::move(from.owned));
    }
    logs::parallelFor(count, count >= 8192 ? logs::hardwareThreads() : 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t h = begin; h < end; ++h) mergeGroup(into, to[h], from, h);
    });
    for (std::size_t a = 0; a < aggregates_.size(); ++a)
        into.aggregates[a].anyReal = into.aggregates[a].anyReal || from.aggregates[a].anyReal;
}

// A SUM of whole numbers is a whole number: one whose exact total lies
// outside 64 bits fails the query, naming the sum, rather than being shown
// rounded or wrapped. (An average of such a total is a real number anyway.)
void GroupAggregate::refuseWideSums(const GroupPartial& p) const {
    const std::size_t groups = denseKeys_ ? p.denseKey.size() : p.keyValues.size();
    for (std::size_t a = 0; a < p.aggregates.size(); ++a) {  // none before the first group is met
        const AggregateState& s = p.aggregates[a];
        if (aggregates_[a].kind != AggregateKind::Sum || s.intHigh.empty() || s.anyReal) continue;
        for (std::size_t g = 0; g < groups; ++g)
            if (s.intHigh[g] != 0)
                throw QueryError(written(*aggregates_[a].node) +
                                 " does not fit in 64 bits: its total lies outside -9223372036854775808.." +
                                 "9223372036854775807");
    }
}

void GroupAggregate::resolve(const Node& node) const {
    node.groupAgg = -1;
    node.groupKey = -1;
    if (node.kind == NodeKind::Literal) return;
    std::string key = node.key();
    if (node.kind == NodeKind::Aggregate)
        node.groupAgg = int(aggregateIndex_.at(key));
    else if (auto it = keyIndex_.find(key); it != keyIndex_.end())
        node.groupKey = int(it->second);
}

void GroupAggregate::resolveOutputs() const {
    // Every node is marked here, so that threads reading the output only read the marks.
    auto resolveTree = [this](const Node& root, auto& self) -> void {
        resolve(root);
        if (root.groupAgg >= 0 || root.groupKey >= 0) return;
        for (auto& argument : root.args) self(*argument, self);
    };
    const Query& q = query_.q;
    for (auto& s : q.select) resolveTree(*s.expr, resolveTree);
    for (auto& o : q.orderBy) resolveTree(*o.expr, resolveTree);
    if (q.having) resolveTree(*q.having, resolveTree);
}

std::vector<std::uint32_t> GroupAggregate::outputGroups(GroupPartial& p) const {
    std::vector<std::uint32_t> groups;
    if (query_.q.groupBy.empty()) {
        if (p.denseKey.empty()) {  // one row even when no row matched
            p.denseKey.push_back(0);
            p.grow(1, aggregates_);
        }
        groups.push_back(0);
        return groups;
    }
    const std::size_t count = denseKeys_ ? p.denseKey.size() : p.keyValues.size();
    groups.reserve(count);
    for (std::size_t g = 0; g < count; ++g)  // a key no selected row has is left out
        if (p.rows[g]) groups.push_back(std::uint32_t(g));
    return groups;
}

}  // namespace vantorial::query
