/*
 * Runs a bound query down one of two pipelines: an aggregated query yields a list of group indices
 * that HAVING narrows and that is then ordered, cut to TOP and projected, while any other query
 * does the same with a list of row indices. Either way the table's skipped count is copied into
 * the result.
 */
#include "query/executor.hpp"

#include "query/operators/aggregate.hpp"
#include "query/operators/filter.hpp"
#include "query/operators/order_top.hpp"
#include "query/operators/project.hpp"
#include "query/operators/scan.hpp"

namespace vantorial::query {
namespace {

// scan → filter → group/aggregate → filter (HAVING) → order/top → project.
ResultSet runGrouped(const BoundQuery& query) {
    const Query& q = query.q;
    GroupAggregate aggregate(query);
    GroupPartial partial = aggregate.run();
    aggregate.resolveOutputs();
    std::vector<std::uint32_t> groups = aggregate.outputGroups(partial);
    GroupOutput output(aggregate, partial);
    if (q.having) keepGroupsWhere(*q.having, output, groups);
    orderGroups(q, partial, groups, output);
    cutToTop(q, groups);
    return projectGroups(q, aggregate, partial, groups);
}

// scan → filter → order/top → project.
ResultSet runRows(const BoundQuery& query) {
    const Table& table = *query.table;
    const Query& q = query.q;
    PerValueByNode perValue;
    RowFilter filter(query, perValue);
    // The selected expressions add their per-value results to the same map the filter filled, so
    // the row context built next sees both.
    for (auto& s : q.select) collectPerValue(table, *s.expr, perValue);
    RowContext context(table, perValue);
    std::vector<std::uint32_t> rows;
    // When this yields rows they are used as they stand; otherwise every kept row is collected and
    // ordered before the cut.
    if (auto top = topRowsByPerValueKey(table, q, filter, context)) {
        rows = std::move(*top);
    } else {
        // Without ORDER BY the scan can stop once TOP n rows are had.
        rows = collectRows(table, filter, context, q.orderBy.empty() ? q.top : std::nullopt);
        orderRows(table, q, rows, perValue, context);
    }
    cutToTop(q, rows);
    return projectRows(q, rows, context);
}

}  // namespace

ResultSet executeQuery(const BoundQuery& query) {
    ResultSet result = query.aggregated ? runGrouped(query) : runRows(query);
    // The count comes from the table, so both pipelines report it alike.
    result.skipped = query.table->skipped;
    return result;
}

}  // namespace vantorial::query
