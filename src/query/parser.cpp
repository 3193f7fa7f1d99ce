/*
 * Parses the query dialect into a Query by recursive descent, with one token of lookahead in tok_.
 * parse reads the clauses in a fixed order: SELECT, optional TOP, the select list or *, FROM,
 * WHERE, GROUP BY, HAVING, ORDER BY. Expressions run parseOr, parseAnd, parseNot, parsePredicate,
 * parsePrimary, so OR binds loosest and a comparison takes one primary on each side. FROM is read
 * from the raw text rather than from tokens, and the lexer restarts after it. prevEnd_ keeps the
 * end of the last consumed token, which gives select items their source text as names.
 */
#include "query/parser.hpp"

#include "query/lexer.hpp"

#include "logs/ascii.hpp"

#include <cctype>

namespace vantorial::query {
namespace {

using logs::EqualsNoCase;

// These words can be neither bare field names nor unbracketed aliases, whatever their case.
const char* const kReserved[] = {"SELECT", "TOP", "FROM", "WHERE", "GROUP", "BY", "ORDER", "HAVING", "ASC", "DESC",
                                 "AND", "OR", "NOT", "LIKE", "CASE", "WHEN", "THEN", "ELSE", "END", "AS", "IS",
                                 "NULL", "DISTINCT"};

bool isReserved(std::string_view w) {
    for (auto* r : kReserved)
        if (EqualsNoCase(w, r)) return true;
    return false;
}

class Parser {
public:
    // The first token is lexed at offset 0, so tok_ is current before parse starts.
    explicit Parser(std::string_view src) : lex_(src), src_(src) { tok_ = lex_.next(0); }

    Query parse() {
        Query q;
        expectKeyword("SELECT");
        if (isKeyword("TOP")) {
            advance();
            // Digits only, at most 18 of them, so the value always fits stoull's range; "TOP 1.5"
            // and "TOP -1" fail.
            if (tok_.kind != Tok::Number || tok_.text.find_first_not_of("0123456789") != std::string::npos ||
                tok_.text.size() > 18)
                fail("TOP needs a whole number");
            q.top = std::stoull(tok_.text);
            advance();
        }
        if (isSymbol("*")) {
            q.star = true;
            advance();
        } else {
            for (;;) {
                SelectItem item;
                std::size_t start = tok_.pos;
                item.expr = parseExpr();
                // An unaliased item is named by its source text, from its first token's start to
                // its last token's end. Inner spacing is kept as written, and the spaces around
                // the item are not.
                std::size_t end = prevEnd_;
                if (isKeyword("AS")) {
                    advance();
                    // An alias is a bracketed name, a quoted string or a non-reserved identifier,
                    // so "AS FROM" fails.
                    if (tok_.kind == Tok::Bracketed || (tok_.kind == Tok::Ident && !isReserved(tok_.text)) ||
                        tok_.kind == Tok::String)
                        item.name = tok_.text;
                    else
                        fail("an alias must follow AS");
                    advance();
                } else {
                    item.name = std::string(src_.substr(start, end - start));
                }
                q.select.push_back(std::move(item));
                if (!isSymbol(",")) break;
                advance();
            }
        }
        expectKeyword("FROM");
        parseFrom(q);
        if (isKeyword("WHERE")) {
            advance();
            q.where = parseExpr();
        }
        if (isKeyword("GROUP")) {
            advance();
            expectKeyword("BY");
            for (;;) {
                q.groupBy.push_back(parseExpr());
                if (!isSymbol(",")) break;
                advance();
            }
        }
        if (isKeyword("HAVING")) {
            advance();
            q.having = parseExpr();
        }
        if (isKeyword("ORDER")) {
            advance();
            expectKeyword("BY");
            for (;;) {
                OrderItem o;
                o.expr = parseExpr();
                if (isKeyword("ASC")) {
                    advance();
                } else if (isKeyword("DESC")) {
                    o.desc = true;
                    advance();
                }
                q.orderBy.push_back(std::move(o));
                if (!isSymbol(",")) break;
                advance();
            }
        }
        // Any token left after the last clause is a syntax error.
        if (tok_.kind != Tok::End) fail();
        return q;
    }

private:
    Lexer lex_;
    std::string_view src_;
    Token tok_;
    std::size_t prevEnd_ = 0;

    void advance() {
        // prevEnd_ must be saved before tok_ is replaced. The lexer resumes at the end of the
        // current token, so restoring a saved tok_ also rewinds lexing.
        prevEnd_ = tok_.end;
        tok_ = lex_.next(tok_.end);
    }
    [[noreturn]] void fail(std::string_view detail = {}) { throwSyntax(src_, tok_, detail); }
    bool isKeyword(std::string_view k) const { return tok_.kind == Tok::Ident && EqualsNoCase(tok_.text, k); }
    bool isSymbol(std::string_view s) const { return tok_.kind == Tok::Symbol && tok_.text == s; }
    void expectKeyword(std::string_view k) {
        if (!isKeyword(k)) fail("expected " + std::string(k));
        advance();
    }
    void expectSymbol(std::string_view s) {
        if (!isSymbol(s)) fail("expected '" + std::string(s) + "'");
        advance();
    }

    // True when the text from `at` on is the end or begins with a clause keyword.
    bool clauseFollows(std::size_t at) const {
        while (at < src_.size() && std::isspace(static_cast<unsigned char>(src_[at]))) ++at;
        // The end of the text counts as a clause following.
        if (at == src_.size()) return true;
        for (std::string_view k : {"WHERE", "GROUP", "ORDER", "HAVING"}) {
            // The keyword must end at the end of the text or before a non-alphanumeric byte, so
            // "WHEREVER" does not count.
            if (at + k.size() <= src_.size() && EqualsNoCase(src_.substr(at, k.size()), k) &&
                (at + k.size() == src_.size() || !std::isalnum(static_cast<unsigned char>(src_[at + k.size()]))))
                return true;
        }
        return false;
    }

    // The path between single quotes. Paths are pasted in unaltered by some
    // callers, so a quote inside one may be single: when the doubled-quote
    // reading does not end before a clause, the text up to the last quote that
    // does is taken as it stands.
    void parseFrom(Query& q) {
        // The path is taken from the source at the token's position, and fromPos records where it
        // starts.
        std::size_t at = tok_.pos;
        q.fromPos = at;
        if (tok_.kind == Tok::End) fail("a file name must follow FROM");
        // An unquoted path runs to the next whitespace, even over characters the lexer would
        // split. Lexing restarts there.
        if (src_[at] != '\'') {
            std::size_t e = at;
            while (e < src_.size() && !std::isspace(static_cast<unsigned char>(src_[e]))) ++e;
            q.from = std::string(src_.substr(at, e - at));
            prevEnd_ = e;
            tok_ = lex_.next(e);
            return;
        }
        // A string the lexer read whole and that a clause or the end follows is taken as the lexer
        // gave it.
        if (tok_.kind == Tok::String && clauseFollows(tok_.end)) {
            q.from = tok_.text;
            advance();
            return;
        }
        // Otherwise each later quote is tried in turn, and the first one followed by a clause or
        // the end closes the path. In FROM 'C:\it's.log' WHERE x, the quote after "it" is followed
        // by "s.log'", so it is skipped; the one after ".log" is followed by WHERE, giving
        // C:\it's.log.
        for (std::size_t qpos = src_.find('\'', at + 1); qpos != std::string_view::npos;
             qpos = src_.find('\'', qpos + 1)) {
            if (clauseFollows(qpos + 1)) {
                q.from = std::string(src_.substr(at + 1, qpos - at - 1));
                prevEnd_ = qpos + 1;
                tok_ = lex_.next(qpos + 1);
                return;
            }
        }
        // When a string was lexed but no quote ends before a clause, the error points at the token
        // after that string.
        if (tok_.kind == Tok::String) {
            advance();
            fail();
        }
        fail("unterminated file name");
    }

    NodePtr node(NodeKind k, std::size_t pos) {
        auto n = std::make_unique<Node>();
        n->kind = k;
        n->pos = pos;
        return n;
    }

    NodePtr parseExpr() { return parseOr(); }

    NodePtr parseOr() {
        auto left = parseAnd();
        // A chain folds to the left: a OR b OR c becomes Or(Or(a, b), c). parseAnd does the same
        // for AND.
        while (isKeyword("OR")) {
            auto n = node(NodeKind::Or, tok_.pos);
            advance();
            n->args.push_back(std::move(left));
            n->args.push_back(parseAnd());
            left = std::move(n);
        }
        return left;
    }

    NodePtr parseAnd() {
        auto left = parseNot();
        while (isKeyword("AND")) {
            auto n = node(NodeKind::And, tok_.pos);
            advance();
            n->args.push_back(std::move(left));
            n->args.push_back(parseNot());
            left = std::move(n);
        }
        return left;
    }

    // Nesting is bounded so that a hostile query cannot exhaust the stack.
    struct Depth {
        Parser& p;
        explicit Depth(Parser& parser) : p(parser) {
            if (++p.depth_ > 256) p.fail("expression nested too deeply");
        }
        ~Depth() { --p.depth_; }
    };
    int depth_ = 0;

    NodePtr parseNot() {
        Depth guard(*this);
        if (isKeyword("NOT")) {
            auto n = node(NodeKind::Not, tok_.pos);
            advance();
            n->args.push_back(parseNot());
            return n;
        }
        return parsePredicate();
    }

    NodePtr parsePredicate() {
        auto left = parsePrimary();
        // After a primary, a symbol is either a comparison or something that ends the predicate,
        // such as ',' or ')'.
        if (tok_.kind == Tok::Symbol) {
            static const std::pair<const char*, CompareOp> kOps[] = {
                {"=", CompareOp::Eq}, {"<>", CompareOp::Ne}, {"!=", CompareOp::Ne}, {"<", CompareOp::Lt},
                {">", CompareOp::Gt}, {"<=", CompareOp::Le}, {">=", CompareOp::Ge}};
            for (auto& [text, op] : kOps) {
                if (tok_.text == text) {
                    auto n = node(NodeKind::Compare, tok_.pos);
                    n->op = op;
                    advance();
                    n->args.push_back(std::move(left));
                    // The right side is one primary, so a = b AND c groups as (a = b) AND c.
                    // Comparisons do not chain: in a = b = c the second = is left over and parse
                    // fails at it.
                    n->args.push_back(parsePrimary());
                    return n;
                }
            }
            return left;
        }
        bool negated = false;
        // A NOT LIKE node is placed at the NOT.
        std::size_t at = tok_.pos;
        // NOT after an operand belongs here only if LIKE follows. Otherwise tok_ and prevEnd_ are
        // restored, and the NOT is read again by whoever called.
        if (isKeyword("NOT")) {
            Token save = tok_;
            std::size_t savePrev = prevEnd_;
            advance();
            if (!isKeyword("LIKE")) {
                tok_ = save;
                prevEnd_ = savePrev;
                return left;
            }
            negated = true;
        }
        if (isKeyword("LIKE")) {
            auto n = node(NodeKind::Like, at);
            n->negated = negated;
            advance();
            n->args.push_back(std::move(left));
            n->args.push_back(parsePrimary());
            return n;
        }
        if (isKeyword("IS")) {
            // The operand is read before IS [NOT] NULL, so x IS NOT NULL gives IsNull(x) with
            // negated set.
            auto n = node(NodeKind::IsNull, tok_.pos);
            advance();
            if (isKeyword("NOT")) {
                n->negated = true;
                advance();
            }
            expectKeyword("NULL");
            n->args.push_back(std::move(left));
            return n;
        }
        return left;
    }

    NodePtr parseCase() {
        // The args are laid out as an optional subject, then WHEN/THEN pairs, then an optional
        // ELSE, and the two flags say which ends are there. CASE x WHEN 1 THEN 'a' ELSE 'b' END
        // gives args [x, 1, 'a', 'b'] with both flags set.
        auto n = node(NodeKind::Case, tok_.pos);
        advance();
        if (!isKeyword("WHEN")) {
            n->caseHasSubject = true;
            n->args.push_back(parseExpr());
        }
        // At least one WHEN is required, with or without a subject.
        if (!isKeyword("WHEN")) fail("expected WHEN");
        while (isKeyword("WHEN")) {
            advance();
            n->args.push_back(parseExpr());
            expectKeyword("THEN");
            n->args.push_back(parseExpr());
        }
        if (isKeyword("ELSE")) {
            advance();
            n->caseHasElse = true;
            n->args.push_back(parseExpr());
        }
        expectKeyword("END");
        return n;
    }

    NodePtr parsePrimary() {
        std::size_t at = tok_.pos;
        switch (tok_.kind) {
        case Tok::String: {
            auto n = makeLiteral(Cell::text(tok_.text), at);
            advance();
            return n;
        }
        case Tok::Number: {
            Cell v;
            if (!parseNumber(tok_.text, v)) fail("not a number");
            auto n = makeLiteral(v, at);
            advance();
            return n;
        }
        case Tok::Bracketed: {
            auto n = node(NodeKind::Field, at);
            n->name = tok_.text;
            n->bracketed = true;
            advance();
            return n;
        }
        case Tok::Symbol:
            // Parentheses return the inner node itself and add no node of their own. Any other
            // symbol at the start of a primary fails.
            if (isSymbol("(")) {
                advance();
                auto inner = parseExpr();
                expectSymbol(")");
                return inner;
            }
            fail();
        case Tok::End: fail();
        case Tok::Ident: break;
        }
        // NULL is reserved, so it is checked before the reserved-word test that would reject it.
        if (isKeyword("NULL")) {
            advance();
            return makeLiteral(Cell::null(), at);
        }
        if (isKeyword("CASE")) return parseCase();
        if (isReserved(tok_.text)) fail();
        std::string word = tok_.text;
        advance();
        // An identifier without a following '(' is a field name.
        if (!isSymbol("(")) {
            auto n = node(NodeKind::Field, at);
            n->name = word;
            return n;
        }
        advance();
        // Function names are upper-cased, so count(*) and COUNT(*) give the same node.
        std::string fname = logs::UpperAscii(word);
        bool aggregate = fname == "COUNT" || fname == "SUM" || fname == "MIN" || fname == "MAX" || fname == "AVG";
        auto n = node(aggregate ? NodeKind::Aggregate : NodeKind::Call, at);
        n->name = fname;
        if (aggregate) {
            n->agg = fname == "COUNT" ? AggregateKind::Count
                     : fname == "SUM" ? AggregateKind::Sum
                     : fname == "MIN" ? AggregateKind::Min
                     : fname == "MAX" ? AggregateKind::Max
                                      : AggregateKind::Avg;
            // Only COUNT accepts *, which it takes as a Star argument. SUM(*) reaches parsePrimary
            // with '*' and fails.
            if (fname == "COUNT" && isSymbol("*")) {
                n->args.push_back(node(NodeKind::Star, tok_.pos));
                advance();
                expectSymbol(")");
                return n;
            }
        }
        // An empty argument list is accepted, for calls and aggregates alike.
        if (!isSymbol(")")) {
            for (;;) {
                n->args.push_back(parseExpr());
                if (!isSymbol(",")) break;
                advance();
            }
        }
        expectSymbol(")");
        return n;
    }
};

}  // namespace

// Each call builds a fresh Parser, so no parser state is kept between queries.
Query parseQuery(std::string_view text) { return Parser(text).parse(); }

}  // namespace vantorial::query
