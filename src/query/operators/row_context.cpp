/*
 * Finds the sub-expressions that can be computed once per distinct value of a column instead of
 * once per row, and stores their results where RowContext::known looks them up.
 */
#include "query/operators/row_context.hpp"

#include "query/binder.hpp"

namespace vantorial::query {

void collectPerValue(const Table& table, const Node& node, PerValueByNode& out) {
    bool aggregate = false;
    auto columns = columnsOf(node, aggregate);
    if (columns.empty()) return;
    // A node reading one column and no aggregate is evaluated whole, and its arguments are not
    // visited. A bare Field is left out, since RowContext::field already reads its cell.
    if (!aggregate && columns.size() == 1 && node.kind != NodeKind::Field) {
        out[&node] = evaluatePerValue(table, node, columns[0]);
        return;
    }
    // For any other node the search goes down into the arguments, so an expression over two
    // columns can still have one-column parts cached.
    for (auto& argument : node.args) collectPerValue(table, *argument, out);
}

}  // namespace vantorial::query
