/*
 * Answers a non-aggregated TOP n query ordered by one numeric field, optionally filtered by a
 * single range comparison of that same field against a number literal, without scanning every row.
 * Once per column, it builds the row numbers sorted by value and keeps them among the table's side
 * results; later queries reuse them. A query narrows that list by binary search to the range the
 * comparison allows, then takes n rows from the low end or, for a descending order, from the high
 * end. The picked rows go through projectRows, and any other query shape gets an empty optional.
 */
#include "query/sorted_index.hpp"

#include "query/operators/project.hpp"

#include <algorithm>
#include <numeric>

namespace vantorial::query {

std::optional<ResultSet> trySortedIndex(const BoundQuery& bound) {
    const Query& q = bound.q;
    const Table& t = *bound.table;
    // Only a single ordering key that is a plain field qualifies; an aggregated query or one
    // without TOP gets nothing.
    if (bound.aggregated || !q.top || q.orderBy.size() != 1 || q.orderBy[0].expr->kind != NodeKind::Field) return {};
    const int col = q.orderBy[0].expr->column;
    const Node* literal = nullptr;
    CompareOp op = CompareOp::Lt;
    if (q.where) {
        const Node& w = *q.where;
        // Eq and Ne are refused here because the switch below handles only the four range
        // operators, and the field must stand on the left.
        if (w.kind != NodeKind::Compare || w.op == CompareOp::Eq || w.op == CompareOp::Ne) return {};
        if (w.args[0]->kind != NodeKind::Field || w.args[0]->column != col) return {};
        if (w.args[1]->kind != NodeKind::Literal) return {};
        CellType lt = w.args[1]->literal.type;
        if (lt != CellType::Int && lt != CellType::Real) return {};
        literal = w.args[1].get();
        op = w.op;
    }
    const Column& c = t.columns[std::size_t(col)];
    if (c.kind != ColumnKind::Number) return {};
    // The rows sorted by value, ties in file order.
    auto index = t.sideResult(RowsByValueKey{col}, [&] {
        auto d = std::make_shared<RowsByValue>();
        // Dictionary codes ranked by value so that codes compareCells finds equal share a rank:
        // values [null, 7, 3, 7.0] at codes 0..3 sort to 0, 2, 1, 3 and get ranks 0, 2, 1, 2.
        std::vector<std::uint32_t> codeRank(c.dict.size());
        {
            std::vector<std::uint32_t> order(c.dict.size());
            std::iota(order.begin(), order.end(), 0u);
            std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
                return compareCells(c.dict.val(a), c.dict.val(b)) < 0;
            });
            std::uint32_t r = 0;
            for (std::size_t k = 0; k < order.size(); ++k) {
                if (k && compareCells(c.dict.val(order[k - 1]), c.dict.val(order[k])) != 0) ++r;
                codeRank[order[k]] = r;
            }
        }
        // A stable sort on the code ranks keeps rows of equal value in file order; visit hands the
        // codes over at their stored width.
        d->rows.resize(t.rows);
        std::iota(d->rows.begin(), d->rows.end(), 0u);
        c.codes.visit([&](auto codes) {
            std::stable_sort(d->rows.begin(), d->rows.end(),
                             [&](std::uint32_t a, std::uint32_t b) { return codeRank[codes[a]] < codeRank[codes[b]]; });
        });
        return d;
    });
    const auto& rows = index->rows;
    auto valueAt = [&](std::uint32_t row) -> const Cell& { return c.dict.val(c.codes[row]); };
    std::size_t lo = 0, hi = rows.size();
    if (literal) {
        const Cell& v = literal->literal;
        // partition_point is valid because rows ascend by value. With values 1, 3, 3, 5 and v = 3,
        // below(false) is 1 and below(true) is 3: Lt sets hi = 1, Le sets hi = 3, Gt sets lo = 3
        // and Ge sets lo = 1.
        auto below = [&](bool orEqual) {
            return std::size_t(std::partition_point(rows.begin(), rows.end(),
                                                    [&](std::uint32_t r) {
                                                        int cmp = compareCells(valueAt(r), v);
                                                        return orEqual ? cmp <= 0 : cmp < 0;
                                                    }) -
                               rows.begin());
        };
        switch (op) {
            case CompareOp::Lt: hi = below(false); break;
            case CompareOp::Le: hi = below(true); break;
            case CompareOp::Gt: lo = below(true); break;
            case CompareOp::Ge: lo = below(false); break;
            default: return {};
        }
    }
    std::vector<std::uint32_t> picked;
    const std::size_t want = std::size_t(*q.top);
    if (!q.orderBy[0].desc) {
        for (std::size_t k = lo; k < hi && picked.size() < want; ++k) picked.push_back(rows[k]);
    } else {
        // Descending values; rows of equal value keep file order.
        std::size_t end = hi;
        while (end > lo && picked.size() < want) {
            std::size_t start = end - 1;
            while (start > lo && compareCells(valueAt(rows[start - 1]), valueAt(rows[end - 1])) == 0) --start;
            for (std::size_t k = start; k < end && picked.size() < want; ++k) picked.push_back(rows[k]);
            end = start;
        }
    }
    PerValueByNode none;
    RowContext context(t, none);
    ResultSet rs = projectRows(q, picked, context);
    // The count of skipped lines comes from the table, as a scan's result would carry it.
    rs.skipped = t.skipped;
    return rs;
}

}  // namespace vantorial::query
