/*
 * Resolves a parsed query against one table. Binder walks each clause's expression tree, setting
 * the column of every field and the function of every call, and refuses aggregates where a clause
 * forbids them or inside another aggregate. bindQuery expands SELECT *, binds SELECT first, then
 * WHERE, GROUP BY, HAVING and ORDER BY, replacing a GROUP BY or ORDER BY alias with a copy of its
 * bound SELECT expression. A grouped query then has every shown expression checked against the
 * GROUP BY keys by canonical text.
 */
#include "query/binder.hpp"
#include "logs/ascii.hpp"

#include "query/functions.hpp"

#include <algorithm>
#include <functional>

namespace vantorial::query {
namespace {

class Binder {
public:
    explicit Binder(const Table& t) : t_(t) {}

    // `clause` names the clause in messages; `allowAggregate` permits aggregates there, and
    // `insideAggregate`, set below an aggregate, forbids nesting one.
    void bind(Node& n, const char* clause, bool allowAggregate, bool insideAggregate = false) {
        switch (n.kind) {
        case NodeKind::Field: {
            n.column = t_.find(n.name);
            // A field the table lists as pending raises PendingFieldsError rather than QueryError,
            // so a caller can tell it from an unknown name.
            if (n.column < 0 && HasName(t_.pending, n.name))
                throw PendingFieldsError("field '" + n.name + "' of '" + t_.path + "' is not read yet");
            if (n.column < 0) {
                std::string msg = "unknown field '" + n.name + "' in '" + t_.path + "'";
                if (!t_.sawHeader)
                    msg += t_.format == InputFormat::W3C ? " (the log has no #Fields line)" : " (the file is empty)";
                throw QueryError(msg);
            }
            return;
        }
        case NodeKind::Call: {
            const FunctionInfo* f = lookupFunction(n.name);
            if (!f) throw QueryError("unknown function '" + n.name + "'");
            int argc = int(n.args.size());
            // Example: a function taking 1 or 2 arguments called with 3 gives "function F takes 1
            // or 2 arguments, not 3".
            if (argc < f->minArgs || argc > f->maxArgs)
                throw QueryError("function " + n.name + " takes " + std::to_string(f->minArgs) +
                                 (f->maxArgs != f->minArgs ? " or " + std::to_string(f->maxArgs) : std::string()) +
                                 (f->maxArgs == 1 ? " argument" : " arguments") + ", not " + std::to_string(argc));
            n.function = f->function;
            // break, not return, so the arguments are bound after the switch.
            break;
        }
        case NodeKind::Aggregate:
            if (!allowAggregate) throw QueryError("aggregate function " + n.name + " is not allowed in " + clause);
            if (insideAggregate) throw QueryError("aggregate function " + n.name + " inside another aggregate");
            if (n.args.size() != 1) throw QueryError("function " + n.name + " takes 1 argument");
            // The argument is bound with insideAggregate set, so an aggregate anywhere beneath it,
            // even inside a call, is refused.
            for (auto& a : n.args) bind(*a, clause, allowAggregate, true);
            return;
        default: break;
        }
        for (auto& a : n.args) bind(*a, clause, allowAggregate, insideAggregate);
    }

private:
    const Table& t_;
};

bool hasAggregate(const Node& n) {
    if (n.kind == NodeKind::Aggregate) return true;
    for (auto& a : n.args)
        if (hasAggregate(*a)) return true;
    return false;
}

// A GROUP BY / ORDER BY item written as a SELECT alias stands for that expression.
NodePtr resolveAlias(NodePtr n, const Query& q) {
    // Only a bare name can be an alias; a matching alias wins over a column of the same name, and
    // its expression is cloned because the SELECT item keeps its own.
    if (n->kind != NodeKind::Field) return n;
    for (auto& item : q.select)
        if (logs::EqualsNoCase(item.name, n->name)) return item.expr->clone();
    return n;
}

void checkGrouped(const Node& n, const std::vector<std::string>& keys, const char* clause) {
    // Any subtree whose key equals a GROUP BY key passes whole; otherwise the check descends until
    // a field, which fails. Example: with GROUP BY date, a call on date passes, as its field keys
    // to the same column.
    if (n.kind == NodeKind::Aggregate || n.kind == NodeKind::Literal) return;
    if (std::find(keys.begin(), keys.end(), n.key()) != keys.end()) return;
    if (n.kind == NodeKind::Field)
        throw QueryError("field '" + n.name + "' in " + clause + " is neither in GROUP BY nor inside an aggregate");
    for (auto& a : n.args) checkGrouped(*a, keys, clause);
}

}  // namespace

// `agg` is only ever set true, never cleared, so the caller must start it false.
std::vector<int> columnsOf(const Node& n, bool& agg) {
    std::vector<int> cols;
    std::function<void(const Node&)> walk = [&](const Node& x) {
        if (x.kind == NodeKind::Aggregate) agg = true;
        if (x.kind == NodeKind::Field && x.column >= 0) cols.push_back(x.column);
        for (auto& a : x.args) walk(*a);
    };
    walk(n);
    std::sort(cols.begin(), cols.end());
    cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
    return cols;
}

BoundQuery bindQuery(Query q, std::shared_ptr<const Table> table) {
    Binder b(*table);
    // SELECT * needs every column, so a table with fields still pending cannot be expanded.
    if (q.star && table->partial())
        throw PendingFieldsError("the fields of '" + table->path + "' are not all read yet");
    if (q.star) {
        // Each column becomes a field node named as the column, appended to q.select and bound
        // below with the other items.
        for (std::size_t c = 0; c < table->columns.size(); ++c) {
            auto n = std::make_unique<Node>();
            n->kind = NodeKind::Field;
            n->name = table->columns[c].name;
            q.select.push_back({std::move(n), table->columns[c].name});
        }
    }
    // SELECT is bound first so that aliases resolved below clone already bound expressions.
    for (auto& item : q.select) b.bind(*item.expr, "SELECT", true);
    if (q.where) b.bind(*q.where, "WHERE", false);
    for (auto& g : q.groupBy) {
        g = resolveAlias(std::move(g), q);
        // A cloned alias that is a bound field keeps its column and skips rebinding; anything else
        // is bound here, where aggregates are refused.
        if (g->column < 0 || g->kind != NodeKind::Field) b.bind(*g, "GROUP BY", false);
        if (hasAggregate(*g)) throw QueryError("aggregate functions are not allowed in GROUP BY");
    }
    if (q.having) b.bind(*q.having, "HAVING", true);
    for (auto& o : q.orderBy) {
        o.expr = resolveAlias(std::move(o.expr), q);
        // Aggregates are allowed here, and an alias may stand for one.
        b.bind(*o.expr, "ORDER BY", true);
    }
    BoundQuery bound;
    // The unique_ptr tests as true when HAVING is present, so HAVING alone makes the query
    // grouped.
    bound.aggregated = !q.groupBy.empty() || q.having;
    for (auto& item : q.select) bound.aggregated = bound.aggregated || hasAggregate(*item.expr);
    for (auto& o : q.orderBy) bound.aggregated = bound.aggregated || hasAggregate(*o.expr);
    if (bound.aggregated) {
        std::vector<std::string> keys;
        // Keys come from bound GROUP BY expressions, so they compare by column and match
        // expressions whatever the letter case of their field names.
        for (auto& g : q.groupBy) keys.push_back(g->key());
        for (auto& item : q.select) checkGrouped(*item.expr, keys, "SELECT");
        for (auto& o : q.orderBy) checkGrouped(*o.expr, keys, "ORDER BY");
        if (q.having) checkGrouped(*q.having, keys, "HAVING");
    }
    bound.q = std::move(q);
    bound.table = std::move(table);
    return bound;
}

}  // namespace vantorial::query
