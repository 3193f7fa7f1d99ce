/*
 * Compiles a WHERE clause into a list of conjuncts and runs them over row ranges; it also filters
 * groups by HAVING. The constructor splits the clause at AND and turns each part into a constant,
 * a truth byte per code of one column, or a per-row expression. It then fuses tables of the same
 * column, attaches batch zones and kept-row shares, and orders the list. select narrows a
 * selection vector conjunct by conjunct, reading zones and fused tables that keep_ and fused_ hold
 * alive.
 */
#include "query/operators/filter.hpp"

#include "logs/parallel.hpp"
#include "query/operators/aggregate.hpp"

#include <algorithm>

namespace vantorial::query {
namespace {

// Flattens nested ANDs depth-first, so (a AND b) AND c gives a, b, c in written order.
void splitAnd(const Node& node, std::vector<const Node*>& out) {
    if (node.kind == NodeKind::And) {
        splitAnd(*node.args[0], out);
        splitAnd(*node.args[1], out);
    } else {
        out.push_back(&node);
    }
}

}  // namespace

RowFilter::RowFilter(const BoundQuery& query, PerValueByNode& perValue) : table_(*query.table) {
    // With no WHERE, conjuncts_ stays empty and select passes every row.
    if (!query.q.where) return;
    std::vector<const Node*> parts;
    splitAnd(*query.q.where, parts);
    for (const Node* part : parts) {
        Conjunct conjunct;
        bool aggregate = false;
        auto columns = columnsOf(*part, aggregate);
        if (columns.empty()) {
            RowContext context(table_, perValue);
            // A part of no column has the same value on every row, so it is evaluated once here.
            conjunct.constant = truthy(evaluate(*part, context));
        } else if (columns.size() == 1) {
            auto result = evaluatePerValue(table_, *part, columns[0]);
            keep_.push_back(result);
            conjunct.codes = table_.columns[std::size_t(columns[0])].codes.view();
            conjunct.truth = result->truth().data();
            conjunct.column = columns[0];
        } else {
            collectPerValue(table_, *part, perValue);
            conjunct.generic = part;
        }
        // Constant-true parts are dropped; a constant-false one is kept, and select returns no
        // rows once it reaches it.
        if (conjunct.codes || conjunct.generic || !conjunct.constant) conjuncts_.push_back(conjunct);
    }
    // Tests of one column are fused into one table (date >= a AND date <= b).
    for (std::size_t i = 0; i < conjuncts_.size(); ++i) {
        if (!conjuncts_[i].codes) continue;
        // j is not advanced after an erase, since the next conjunct has moved into slot j.
        for (std::size_t j = i + 1; j < conjuncts_.size();) {
            if (conjuncts_[j].codes != conjuncts_[i].codes) {
                ++j;
                continue;
            }
            std::size_t n = table_.columns[std::size_t(columnOfCodes(conjuncts_[i].codes))].dict.size();
            // The fused table is a copy owned by fused_, so the per-value result the first truth
            // pointed into is left unchanged.
            auto fused = std::make_shared<std::vector<std::uint8_t>>(conjuncts_[i].truth, conjuncts_[i].truth + n);
            for (std::size_t c = 0; c < n; ++c) (*fused)[c] &= conjuncts_[j].truth[c];
            fused_.push_back(fused);
            conjuncts_[i].truth = fused->data();
            conjuncts_.erase(conjuncts_.begin() + std::ptrdiff_t(j));
        }
    }
    // Shares only order code tests of the same kind (with zones or without)
    // among themselves: one of its kind alone needs none, nor the pass over
    // its column that counts its values.
    std::size_t withZone = 0, withoutZone = 0;
    for (auto& conjunct : conjuncts_)
        if (conjunct.codes) {
            attachZone(conjunct);
            ++(conjunct.zone ? withZone : withoutZone);
        }
    for (auto& conjunct : conjuncts_)
        if (conjunct.codes && (conjunct.zone ? withZone : withoutZone) > 1) conjunct.share = shareOf(conjunct);
    // Zone tests first (they drop whole batches), then the code tests that
    // keep the fewest rows, then conditions evaluated per row.
    std::stable_sort(conjuncts_.begin(), conjuncts_.end(), [](const Conjunct& a, const Conjunct& b) {
        // Rank 0 is for a zone, 1 for other code tests, and 2 for per-row and constant-false ones;
        // stable_sort keeps the written order among equal ranks and shares.
        auto rank = [](const Conjunct& c) { return c.zone ? 0 : c.codes ? 1 : 2; };
        if (rank(a) != rank(b)) return rank(a) < rank(b);
        return a.share < b.share;
    });
}

std::size_t RowFilter::select(std::size_t begin, std::size_t end, std::uint32_t* selection, RowContext& context) const {
    std::uint32_t* sel = selection;
    std::size_t n = 0;
    if (conjuncts_.empty()) {
        for (std::size_t i = begin; i < end; ++i) sel[n++] = std::uint32_t(i);
        return n;
    }
    bool first = true;
    // Zones are stored per kBatch rows, so they describe the range only when it starts on a batch
    // boundary.
    const bool aligned = begin % kBatch == 0;
    for (const Conjunct& c : conjuncts_) {
        if (!c.codes && !c.generic) return 0;  // constant false
        if (c.zone && aligned) {
            std::uint32_t low = c.zone[2 * (begin / kBatch)], high = c.zone[2 * (begin / kBatch) + 1];
            // Example: the test accepts ranks 3 to 7. A batch with ranks 0 to 2 has no passing
            // row. A batch with ranks 4 to 6 passes whole, so this conjunct is skipped without
            // touching rows.
            if (high < c.lowRank || low > c.highRank) return 0;
            if (low >= c.lowRank && high <= c.highRank) continue;  // every row of the batch passes
        }
        if (c.codes) {
            const std::uint8_t* truth = c.truth;
            c.codes.visit([&](auto codes) {
                if (first) {
                    for (std::size_t i = begin; i < end; ++i) {
                        // Branch-free: each row index is written, and the count advances only when
                        // the truth byte is 1, so a rejected row is overwritten by the next.
                        sel[n] = std::uint32_t(i);
                        n += truth[codes[i]];
                    }
                } else {
                    // Later conjuncts compact the current selection in place, keeping row order.
                    std::size_t m = 0;
                    for (std::size_t k = 0; k < n; ++k) {
                        std::uint32_t i = sel[k];
                        sel[m] = i;
                        m += truth[codes[i]];
                    }
                    n = m;
                }
            });
        } else {
            std::size_t m = 0;
            // A per-row condition reached first needs the whole range as its selection.
            if (first)
                for (std::size_t i = begin; i < end; ++i) sel[n++] = std::uint32_t(i);
            for (std::size_t k = 0; k < n; ++k) {
                context.row = sel[k];
                if (truthy(evaluate(*c.generic, context))) sel[m++] = sel[k];
                context.scratch.clear();
            }
            n = m;
        }
        first = false;
    }
    // Still true when every conjunct was passed whole by its zone, so the whole range passes.
    if (first)
        for (std::size_t i = begin; i < end; ++i) sel[n++] = std::uint32_t(i);
    return n;
}

// Dates and other ordered columns of a log mostly grow with the row number,
// so a range condition can skip whole batches by their zone.
void RowFilter::attachZone(Conjunct& conjunct) {
    const Column& column = table_.columns[std::size_t(conjunct.column)];
    if (column.kind == ColumnKind::Text) return;
    Node field;
    field.kind = NodeKind::Field;
    field.column = conjunct.column;
    // A bare field's per-value result gives each code the rank of its own value, which is the
    // order the zone ranges use.
    auto identity = evaluatePerValue(table_, field, conjunct.column);
    const auto& rank = identity->rank();  // identity: value id == code
    std::uint32_t low = ~0u, high = 0;
    for (std::uint32_t code = 0; code < column.dict.size(); ++code)
        if (conjunct.truth[code]) {
            low = std::min(low, rank[code]);
            high = std::max(high, rank[code]);
        }
    // No accepted code: low stays above high and no zone is attached.
    if (low > high) return;
    // A zone test needs the accepted codes to be exactly the ranks from low to high. If ranks 2 to
    // 5 are accepted but rank 3 is rejected, a batch with ranks 2 to 5 could not be passed whole.
    for (std::uint32_t code = 0; code < column.dict.size(); ++code)
        if (rank[code] >= low && rank[code] <= high && !conjunct.truth[code]) return;  // not one interval
    auto zones = table_.sideResult(BatchZonesKey{conjunct.column}, [&] {
        auto made = std::make_shared<BatchZones>();
        std::size_t batches = std::size_t((table_.rows + kBatch - 1) / kBatch);
        made->minMax.resize(batches * 2);
        const unsigned threads = table_.rows >= kParallelRows ? logs::hardwareThreads() : 1;
        logs::parallelFor(batches, threads, [&](std::size_t from, std::size_t to) {
            for (std::size_t b = from; b < to; ++b) {
                std::uint32_t lowest = ~0u, highest = 0;
                std::size_t end = std::size_t(std::min<std::uint64_t>((b + 1) * kBatch, table_.rows));
                column.codes.visit([&](auto codes) {
                    for (std::size_t i = b * kBatch; i < end; ++i) {
                        std::uint32_t r = rank[codes[i]];
                        lowest = std::min(lowest, r);
                        highest = std::max(highest, r);
                    }
                });
                made->minMax[2 * b] = lowest;
                made->minMax[2 * b + 1] = highest;
            }
        });
        return made;
    });
    // keep_ holds the zones so the pointer stored in conjunct.zone stays valid.
    keep_.push_back(zones);
    conjunct.zone = zones->minMax.data();
    conjunct.lowRank = low;
    conjunct.highRank = high;
}

// Fraction of rows a code test keeps, from the column's value counts.
double RowFilter::shareOf(const Conjunct& conjunct) {
    const Column& column = table_.columns[std::size_t(conjunct.column)];
    auto counts = table_.sideResult(ValueCountsKey{conjunct.column}, [&] {
        auto made = std::make_shared<ValueCounts>();
        const std::size_t width = column.dict.size(), rows = column.codes.size();
        made->rowsPerCode.assign(width, 0);
        // Each core counts a share of the rows; a column of few values into
        // four sets of counters taken in turn, so that runs of one value do
        // not wait on one counter.
        const unsigned parts = rows >= kParallelRows && width <= (1u << 16) ? logs::hardwareThreads() : 1;
        // Four interleaved counter sets are used only for dictionaries of at most 4096 codes, so
        // each part holds sets * width counters.
        const std::size_t sets = width <= 4096 ? 4 : 1;
        std::vector<std::vector<std::uint32_t>> counts(parts, std::vector<std::uint32_t>(sets * width, 0));
        logs::parallelFor(parts, parts, [&](std::size_t from, std::size_t to) {
            for (std::size_t part = from; part < to; ++part) {
                std::uint32_t* perCode = counts[part].data();
                // Part p of P covers rows [rows*p/P, rows*(p+1)/P), so the parts tile the column
                // without gaps or overlap.
                const std::size_t begin = rows * part / parts, end = rows * (part + 1) / parts;
                column.codes.visit([&](auto codes) {
                    std::size_t i = begin;
                    if (sets == 4)
                        for (; i + 4 <= end; i += 4) {
                            ++perCode[codes[i]];
                            ++perCode[width + codes[i + 1]];
                            ++perCode[2 * width + codes[i + 2]];
                            ++perCode[3 * width + codes[i + 3]];
                        }
                    for (; i < end; ++i) ++perCode[codes[i]];
                });
            }
        });
        for (const auto& part : counts)
            for (std::size_t c = 0; c < part.size(); ++c) made->rowsPerCode[c % width] += part[c];
        return made;
    });
    std::uint64_t kept = 0;
    for (std::uint32_t code = 0; code < column.dict.size(); ++code)
        if (conjunct.truth[code]) kept += counts->rowsPerCode[code];
    // An empty table gives a share of 0.
    return table_.rows ? double(kept) / double(table_.rows) : 0;
}

// Finds, by linear search, the column whose code view equals codes; returns -1 if none does.
int RowFilter::columnOfCodes(CodeView codes) const {
    for (std::size_t c = 0; c < table_.columns.size(); ++c)
        if (table_.columns[c].codes.view() == codes) return int(c);
    return -1;
}

void keepGroupsWhere(const Node& having, GroupOutput& output, std::vector<std::uint32_t>& groups) {
    std::size_t kept = 0;
    for (std::uint32_t g : groups) {
        output.group = g;
        // Kept groups are compacted to the front in their input order, then the tail is cut.
        if (truthy(evaluate(having, output))) groups[kept++] = g;
        output.scratch.clear();
    }
    groups.resize(kept);
}

}  // namespace vantorial::query
