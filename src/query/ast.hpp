// The parsed query. Expressions are one node type; the binder fills in the
// column a field refers to and the function it calls.
#pragma once

#include "query/value.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantorial::query {

enum class NodeKind { Literal, Field, Star, Call, Aggregate, Case, Compare, And, Or, Not, Like, IsNull };
enum class CompareOp { Eq, Ne, Lt, Gt, Le, Ge };
//! Whether a three-way comparison's result `c` (<0, 0, >0) satisfies `op`.
constexpr bool compareOp(CompareOp op, int c) {
    switch (op) {
        case CompareOp::Eq: return c == 0;
        case CompareOp::Ne: return c != 0;
        case CompareOp::Lt: return c < 0;
        case CompareOp::Gt: return c > 0;
        case CompareOp::Le: return c <= 0;
        case CompareOp::Ge: return c >= 0;
    }
    return false;
}
enum class AggregateKind { Count, Sum, Min, Max, Avg };
enum class Function {
    None,
    Div,
    ToInt,
    ToReal,
    StrCnt,
    StrLen,
    ToLowercase,
    ToUppercase,
    ExtractExtension,
    ToTimestamp,
    Quantize,
    ToString,
    ToDate,
    ToTime
};

struct Node;
using NodePtr = std::unique_ptr<Node>;

struct Node {
    NodeKind kind = NodeKind::Literal;
    std::size_t pos = 0;        // offset in the query, for messages
    std::string name;           // field name as written, function name upper-cased
    std::string literalText;    // storage for a text literal
    Cell literal;               // Literal value (its text views literalText)
    std::vector<NodePtr> args;  // operands; Case: [subject] when then ... [else]
    CompareOp op = CompareOp::Eq;
    AggregateKind agg = AggregateKind::Count;
    bool negated = false;       // NOT LIKE, IS NOT NULL
    bool bracketed = false;     // Field written as [name]
    bool caseHasSubject = false;
    bool caseHasElse = false;
    // Bound by the binder.
    int column = -1;
    Function function = Function::None;
    // Set by the executor for one run: which aggregate or GROUP BY key this
    // node stands for (-1 none, -2 not yet resolved).
    mutable int groupAgg = -2;
    mutable int groupKey = -2;

    NodePtr clone() const;
    //! Canonical text: equal texts mean equal expressions (used to match GROUP BY
    //! keys and to cache per-value results).
    std::string key() const;
};

struct SelectItem {
    NodePtr expr;
    std::string name;  // alias, or the expression as written
};

struct OrderItem {
    NodePtr expr;
    bool desc = false;
};

struct Query {
    std::optional<std::uint64_t> top;
    bool star = false;  // SELECT *
    std::vector<SelectItem> select;
    std::string from;
    std::size_t fromPos = 0;
    NodePtr where;
    std::vector<NodePtr> groupBy;
    NodePtr having;
    std::vector<OrderItem> orderBy;
};

NodePtr makeLiteral(const Cell& v, std::size_t pos);

}  // namespace vantorial::query
