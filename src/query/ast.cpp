/*
 * Builds, copies and names expression nodes. A text literal's Cell views text that the node itself
 * stores in literalText, so makeLiteral and clone both point that view at their own node's copy.
 * key renders a node tree as a canonical string, the form in which expressions are compared.
 */
#include "query/ast.hpp"

namespace vantorial::query {

NodePtr makeLiteral(const Cell& v, std::size_t pos) {
    auto n = std::make_unique<Node>();
    n->kind = NodeKind::Literal;
    n->pos = pos;
    // The node copies v's text into literalText and views that copy, so the literal no longer
    // depends on the storage v viewed.
    if (v.type == CellType::Text) {
        n->literalText = std::string(v.s);
        n->literal = Cell::text(n->literalText);
    } else {
        n->literal = v;
    }
    return n;
}

NodePtr Node::clone() const {
    auto n = std::make_unique<Node>();
    n->kind = kind;
    n->pos = pos;
    n->name = name;
    n->literalText = literalText;
    n->literal = literal;
    n->op = op;
    n->agg = agg;
    n->negated = negated;
    n->bracketed = bracketed;
    n->caseHasSubject = caseHasSubject;
    n->caseHasElse = caseHasElse;
    n->column = column;
    n->function = function;
    // The copied Cell still views the source's literalText; re-pointing it at the clone's copy
    // keeps the clone valid after the source is gone. groupAgg and groupKey are not copied, so a
    // clone starts unresolved at -2.
    if (literal.type == CellType::Text) n->literal = Cell::text(n->literalText);
    for (auto& a : args) n->args.push_back(a->clone());
    return n;
}

std::string Node::key() const {
    std::string k;
    switch (kind) {
    case NodeKind::Literal:
        // The prefix keeps kinds apart: a text literal "5" and a number 5 give different keys.
        k = literal.type == CellType::Text ? "'" : literal.type == CellType::Null ? "null" : "#";
        k += renderCell(literal);
        if (literal.type == CellType::Text) k += "'";
        return k;
    // A bound field keys by column, so spellings that bind to the same column give the same key;
    // an unbound one keys by its name.
    case NodeKind::Field: return column >= 0 ? "$" + std::to_string(column) : "?" + name;
    case NodeKind::Star: return "*";
    case NodeKind::Call: k = name; break;
    case NodeKind::Aggregate: k = "AGG:" + name; break;
    // The flags enter the key because args holds a subject and an else only when present, so equal
    // argument lists could otherwise stand for different CASE forms.
    case NodeKind::Case: k = caseHasSubject ? (caseHasElse ? "CASE+S+E" : "CASE+S") : (caseHasElse ? "CASE+E" : "CASE"); break;
    case NodeKind::Compare: k = "CMP" + std::to_string(int(op)); break;
    case NodeKind::And: k = "AND"; break;
    case NodeKind::Or: k = "OR"; break;
    case NodeKind::Not: k = "NOT"; break;
    case NodeKind::Like: k = negated ? "NOTLIKE" : "LIKE"; break;
    case NodeKind::IsNull: k = negated ? "NOTNULL" : "ISNULL"; break;
    }
    k += '(';
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) k += ',';
        k += args[i]->key();
    }
    k += ')';
    return k;
}

}  // namespace vantorial::query
