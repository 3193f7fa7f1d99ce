/*
 * Orders the rows or groups a query returns. topRowsByPerValueKey answers a small TOP with one
 * single-column ORDER BY key while scanning, keeping a sorted list of the best rows. orderRows
 * sorts already selected rows by all keys, and orderGroups sorts groups by keys computed from
 * their outputs. Ties fall back to row number, input position or a group's first row respectively.
 */
#include "query/operators/order_top.hpp"

#include "query/operators/scan.hpp"

#include <algorithm>
#include <numeric>

namespace vantorial::query {

std::optional<std::vector<std::uint32_t>> topRowsByPerValueKey(const Table& table, const Query& q,
                                                               const RowFilter& filter, RowContext& context) {
    // Returns nullopt when this path does not apply: no TOP, TOP above 64, not exactly one ORDER
    // BY key, or a key not of exactly one column. The 64 cap bounds the moves each insertion below
    // can cost.
    if (!q.top || *q.top > 64 || q.orderBy.size() != 1) return std::nullopt;
    bool aggregate = false;
    auto columns = columnsOf(*q.orderBy[0].expr, aggregate);
    if (columns.size() != 1) return std::nullopt;
    // The key's per-value result maps a row's code to a value id (map) and that id to its rank, so
    // rows compare by two lookups.
    auto key = evaluatePerValue(table, *q.orderBy[0].expr, columns[0]);
    const CodeView codes = table.columns[std::size_t(columns[0])].codes.view();
    const std::uint32_t* map = key->map.data();
    const std::uint32_t* rank = key->rank().data();
    const bool desc = q.orderBy[0].desc;
    const std::size_t want = std::size_t(*q.top);
    std::vector<std::uint32_t> rows;
    // TOP 0 returns an empty list without scanning.
    if (!want) return rows;
    // Kept best first: higher rank first when descending; ties by row number.
    auto better = [&](std::uint32_t a, std::uint32_t b) {
        std::uint32_t rankA = rank[map[codes[a]]], rankB = rank[map[codes[b]]];
        if (rankA != rankB) return desc ? rankA > rankB : rankA < rankB;
        return a < b;
    };
    scanBatches(table, filter, context, 0, 1, [&](const std::uint32_t* selection, std::size_t count) {
        for (std::size_t k = 0; k < count; ++k) {
            std::uint32_t r = selection[k];
            // When the list is full, a row no better than the current worst is skipped before any
            // insertion.
            if (rows.size() == want && !better(r, rows.back())) continue;
            // upper_bound keeps the list sorted. E.g. a descending TOP 3 holding ranks 9, 7 and 5:
            // a row of rank 8 goes between 9 and 7, and the 5 is dropped.
            rows.insert(std::upper_bound(rows.begin(), rows.end(), r, better), r);
            if (rows.size() > want) rows.pop_back();
        }
        return true;
    });
    return rows;
}

void orderRows(const Table& table, const Query& q, std::vector<std::uint32_t>& rows, PerValueByNode& perValue,
               RowContext& context) {
    if (q.orderBy.empty()) return;
    // Per-value keys sort by rank; others by their values.
    struct Key {
        CodeView codes;
        const std::uint32_t* map = nullptr;
        const std::uint32_t* rank = nullptr;
        std::vector<Cell> values;  // per selected row, for other keys
        bool desc = false;
    };
    std::vector<Key> keys(q.orderBy.size());
    std::vector<std::shared_ptr<const PerValueResult>> keep;
    Scratch texts;
    for (std::size_t j = 0; j < q.orderBy.size(); ++j) {
        const Node& expression = *q.orderBy[j].expr;
        keys[j].desc = q.orderBy[j].desc;
        bool aggregate = false;
        auto columns = columnsOf(expression, aggregate);
        // A key of one column compares by rank; any other key is evaluated once per row here
        // rather than in each comparison.
        if (columns.size() == 1) {
            auto result = evaluatePerValue(table, expression, columns[0]);
            keys[j].codes = table.columns[std::size_t(columns[0])].codes.view();
            keys[j].map = result->map.data();
            keys[j].rank = result->rank().data();
            keep.push_back(result);
        } else {
            collectPerValue(table, expression, perValue);
            keys[j].values.reserve(rows.size());
            for (std::uint32_t r : rows) {
                context.row = r;
                Cell value = evaluate(expression, context);
                // Text values are copied into texts, since context.scratch is cleared after each
                // row.
                if (value.type == CellType::Text) value.s = texts.keep(std::string(value.s));
                keys[j].values.push_back(value);
                context.scratch.clear();
            }
        }
    }
    // Positions are sorted rather than rows, so key.values, filled in the order of rows, can be
    // indexed by them.
    std::vector<std::uint32_t> positions(rows.size());
    std::iota(positions.begin(), positions.end(), 0u);
    auto less = [&](std::uint32_t a, std::uint32_t b) {
        for (auto& key : keys) {
            int c;
            if (key.codes) {
                std::uint32_t rankA = key.rank[key.map[key.codes[rows[a]]]];
                std::uint32_t rankB = key.rank[key.map[key.codes[rows[b]]]];
                c = rankA < rankB ? -1 : rankA > rankB ? 1 : 0;
            } else {
                c = compareCells(key.values[a], key.values[b]);
            }
            if (c) return key.desc ? c > 0 : c < 0;
        }
        // Equal keys keep the rows' incoming order.
        return a < b;
    };
    // With TOP below the row count, only the first TOP positions are fully sorted; e.g. TOP 10 of
    // 1,000 rows sorts ten.
    if (q.top && *q.top < positions.size()) {
        std::partial_sort(positions.begin(), positions.begin() + std::ptrdiff_t(*q.top), positions.end(), less);
        positions.resize(std::size_t(*q.top));
    } else {
        std::sort(positions.begin(), positions.end(), less);
    }
    std::vector<std::uint32_t> ordered;
    ordered.reserve(positions.size());
    for (auto p : positions) ordered.push_back(rows[p]);
    rows.swap(ordered);
}

void orderGroups(const Query& q, const GroupPartial& partial, std::vector<std::uint32_t>& groups, GroupOutput& output) {
    const std::size_t m = q.orderBy.size();
    // Groups with equal keys are ordered by their first row.
    auto first = [&](std::uint32_t g) { return partial.firstRow[g]; };
    if (m == 0) {
        // Without ORDER BY, groups come out in order of their first row.
        std::sort(groups.begin(), groups.end(), [&](std::uint32_t a, std::uint32_t b) { return first(a) < first(b); });
        return;
    }
    std::vector<Cell> keys(groups.size() * m);
    bool allInt = m == 1;
    for (std::size_t k = 0; k < groups.size(); ++k) {
        output.group = groups[k];
        // Prefetches the group eight ahead while this group's keys are computed.
        if (k + 8 < groups.size()) output.prefetch(groups[k + 8]);
        for (std::size_t j = 0; j < m; ++j) {
            Cell value = output.output(*q.orderBy[j].expr);
            // Text keys are copied into output.scratch, and the sort below reads those copies.
            if (value.type == CellType::Text) value.s = output.scratch.keep(std::string(value.s));
            allInt = allInt && value.type == CellType::Int;
            keys[k * m + j] = value;
        }
    }
    if (allInt) {  // one whole-number key (a count or a sum): sorted as plain numbers
        struct Ranked {
            std::int64_t key, first;
            std::uint32_t group;
        };
        std::vector<Ranked> ranked(groups.size());
        // Each record carries its key, first row and group, so the comparator needs no lookups.
        for (std::size_t k = 0; k < groups.size(); ++k) ranked[k] = {keys[k].i, first(groups[k]), groups[k]};
        if (q.orderBy[0].desc)
            std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
                return a.key != b.key ? a.key > b.key : a.first < b.first;
            });
        else
            std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
                return a.key != b.key ? a.key < b.key : a.first < b.first;
            });
        for (std::size_t k = 0; k < groups.size(); ++k) groups[k] = ranked[k].group;
        return;
    }
    std::vector<std::uint32_t> positions(groups.size());
    std::iota(positions.begin(), positions.end(), 0u);
    std::sort(positions.begin(), positions.end(), [&](std::uint32_t a, std::uint32_t b) {
        for (std::size_t j = 0; j < m; ++j) {
            int c = compareCells(keys[a * m + j], keys[b * m + j]);
            if (c) return q.orderBy[j].desc ? c > 0 : c < 0;
        }
        return first(groups[a]) < first(groups[b]);
    });
    std::vector<std::uint32_t> sorted(groups.size());
    for (std::size_t k = 0; k < positions.size(); ++k) sorted[k] = groups[positions[k]];
    groups.swap(sorted);
}

}  // namespace vantorial::query
