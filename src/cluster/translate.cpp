// One translator from the parsed query to ClickHouse SQL. It is longer than
// the usual file on purpose: every node kind's mapping and the NULL, tie and
// bucket rules they share sit side by side, so that a rule changed for one
// kind is seen beside the others it must agree with.
#include "cluster/translate.hpp"

#include "cluster/clickhouse.hpp"
#include "cluster/schema.hpp"
#include "query/functions.hpp"
#include "query/log_query.hpp"
#include "query/value.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <functional>

namespace vantorial::cluster {
namespace {

using query::Cell;
using query::CellType;
using query::CompareOp;
using query::Node;
using query::NodeKind;
using query::QueryError;

enum class K { Null, Int, Real, Text, Time, Bool };

// One translated expression.
struct E {
    std::string sql;
    K kind = K::Null;
    bool nullable = false;
    bool timeOfDay = false;  // a Time on 0000-01-01
    bool isLiteral = false;
    std::string literalText;            // a Text literal's bytes
    const LoadedField* date = nullptr;  // the date field itself (for index-friendly filters)
    const LoadedField* time = nullptr;  // the time field itself
    bool nonNegative = false;           // an Int64 never below 0 (loaded dates lie after 1970)
};

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return out;
}

std::string intLiteral(std::int64_t v) { return "toInt64('" + std::to_string(v) + "')"; }

std::string realLiteral(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return std::string("toFloat64('") + buf + "')";
}

// ((x mod 86400) in 0..86399) and friends: floor arithmetic on Int64.
std::string floorMod(const std::string& x, const std::string& n) {
    return "((((" + x + ") % " + n + ") + " + n + ") % " + n + ")";
}

const char* cmpSql(CompareOp op) {
    switch (op) {
        case CompareOp::Eq: return " = ";
        case CompareOp::Ne: return " != ";
        case CompareOp::Lt: return " < ";
        case CompareOp::Gt: return " > ";
        case CompareOp::Le: return " <= ";
        case CompareOp::Ge: return " >= ";
    }
    return " = ";
}

CompareOp mirrored(CompareOp op) {
    switch (op) {
        case CompareOp::Lt: return CompareOp::Gt;
        case CompareOp::Gt: return CompareOp::Lt;
        case CompareOp::Le: return CompareOp::Ge;
        case CompareOp::Ge: return CompareOp::Le;
        default: return op;
    }
}

class Translator {
public:
    Translator(const query::Query& q, const TranslateTarget& t) : q_(q), t_(t) {}

    Translation run() {
        if (q_.star) unsupported("SELECT *", q_.fromPos);
        twoLevel_ = perValueKeys();
        Translation out;
        bool grouped = !q_.groupBy.empty();
        std::vector<E> items;
        for (const auto& item : q_.select) {
            E e = expr(*item.expr);
            if (hasAggregate(*item.expr)) grouped = true;
            items.push_back(std::move(e));
        }
        std::string sql = "SELECT ";
        for (std::size_t i = 0; i < items.size(); ++i) {
            const E& e = items[i];
            if (i) sql += ", ";
            OutKind k = OutKind::Null;
            std::string s = e.sql;
            switch (e.kind) {
                case K::Null: s = "NULL"; break;
                case K::Bool:
                    s = "toInt64(" + e.sql + ")";
                    k = OutKind::Int;
                    break;
                case K::Int: k = OutKind::Int; break;
                case K::Real: k = OutKind::Real; break;
                case K::Text: k = OutKind::Text; break;
                case K::Time: k = OutKind::Time; break;
            }
            sql += s + " AS v" + std::to_string(i);
            out.kinds.push_back(k);
            out.names.push_back(q_.select[i].name);
        }
        std::string keys;
        for (std::size_t i = 0; i < q_.groupBy.size(); ++i) keys += (i ? ", " : "") + keyOf(*q_.groupBy[i]);
        std::string having, order;
        if (q_.having) having = " HAVING " + truth(expr(*q_.having));
        for (const auto& o : q_.orderBy) {
            order += keyOf(*o.expr);
            order += o.desc ? " DESC NULLS LAST, " : " ASC NULLS FIRST, ";
        }
        const std::string where = " WHERE (" + t_.visible + ")" + (q_.where ? " AND " + truth(expr(*q_.where)) : "");
        if (twoLevel_) {
            // Rows are first grouped by the raw text columns the keys are made of
            // (few distinct values: user agents, paths), so the key expressions run
            // once per distinct value; the partial aggregates are then combined.
            std::string inner = "SELECT ";
            for (const auto& c : rawColumns_) inner += c + ", ";
            for (const auto& p : partials_) inner += p + ", ";
            inner += "min(seq) AS s0 FROM " + t_.records + where + " GROUP BY ";
            for (std::size_t i = 0; i < rawColumns_.size(); ++i) inner += (i ? ", " : "") + rawColumns_[i];
            sql += " FROM (" + inner + ") GROUP BY " + keys + having + " ORDER BY " + order + "min(s0) ASC";
        } else {
            sql += " FROM " + t_.records + where;
            if (!keys.empty()) sql += " GROUP BY " + keys;
            sql += having + " ORDER BY " + order + (grouped ? "min(seq) ASC" : "seq ASC");
        }
        if (q_.top) sql += " LIMIT " + std::to_string(*q_.top);
        out.sql = std::move(sql);
        return out;
    }

private:
    [[noreturn]] void unsupported(const std::string& what, std::size_t pos) {
        throw QueryError("the cluster cannot answer " + what + " (column " + std::to_string(pos + 1) +
                         ") as the local engine does");
    }

    // GROUP BY keys that are expressions (not plain fields) of text fields only,
    // and aggregates that combine from partials (no AVG).
    bool perValueKeys() {
        if (q_.groupBy.empty()) return false;
        bool expression = false;
        std::vector<std::string> cols;
        std::function<bool(const Node&)> fieldsOf = [&](const Node& n) {
            if (n.kind == NodeKind::Aggregate || n.kind == NodeKind::Star) return false;
            if (n.kind == NodeKind::Field) {
                const LoadedField* f = FindLoadedField(n.name);
                if (!f || f->kind != query::ColumnKind::Text) return false;
                const std::string c(f->column);
                if (std::find(cols.begin(), cols.end(), c) == cols.end()) cols.push_back(c);
                return true;
            }
            for (const auto& a : n.args)
                if (!fieldsOf(*a)) return false;
            return true;
        };
        for (const auto& k : q_.groupBy) {
            const Node* n = k.get();
            if (n->kind == NodeKind::Field)
                for (const auto& item : q_.select)
                    if (lowerAscii(item.name) == lowerAscii(n->name)) n = item.expr.get();
            if (n->kind != NodeKind::Field) expression = true;
            if (!fieldsOf(*n)) return false;
        }
        std::function<bool(const Node&)> combinable = [&](const Node& n) {
            if (n.kind == NodeKind::Aggregate && n.agg == query::AggregateKind::Avg) return false;
            for (const auto& a : n.args)
                if (!combinable(*a)) return false;
            return true;
        };
        for (const auto& item : q_.select)
            if (!combinable(*item.expr)) return false;
        for (const auto& o : q_.orderBy)
            if (!combinable(*o.expr)) return false;
        if (q_.having && !combinable(*q_.having)) return false;
        if (!expression || cols.empty()) return false;
        rawColumns_ = std::move(cols);
        return true;
    }

    // The exact sum of whole numbers `arg` (Decimal128), in the two-level form
    // the sum of the partials' exact sums.
    std::string exactSum(const std::string& arg) {
        const std::string inner = "sum(toDecimal128(" + arg + ", 0))";
        return twoLevel_ ? "sum(" + partial(inner) + ")" : inner;
    }

    // In the two-level form an aggregate of `arg` is a partial of the inner query
    // (named pN) combined by the outer one.
    std::string partial(const std::string& inner) {
        partials_.push_back(inner + " AS p" + std::to_string(partials_.size()));
        return "p" + std::to_string(partials_.size() - 1);
    }

    static bool hasAggregate(const Node& n) {
        if (n.kind == NodeKind::Aggregate) return true;
        for (const auto& a : n.args)
            if (hasAggregate(*a)) return true;
        return false;
    }

    // A GROUP BY / ORDER BY item: a SELECT alias stands for its column.
    std::string keyOf(const Node& n) {
        if (n.kind == NodeKind::Field)
            for (std::size_t i = 0; i < q_.select.size(); ++i)
                if (lowerAscii(q_.select[i].name) == lowerAscii(n.name)) return "v" + std::to_string(i);
        E e = expr(n);
        if (e.kind == K::Null) return "NULL";
        return e.sql;
    }

    std::string truth(const E& e) {
        switch (e.kind) {
            case K::Bool: return e.sql;
            case K::Null: return "0";
            case K::Int:
            case K::Real: return "ifNull((" + e.sql + ") != 0, 0)";
            default: throw QueryError("the cluster cannot use a text or time value as a condition");
        }
    }

    E field(const Node& n) {
        const std::string l = lowerAscii(n.name);
        if (std::find(t_.columns.begin(), t_.columns.end(), l) == t_.columns.end())
            throw QueryError("unknown field '" + n.name + "' in '" + q_.from + "'");
        const LoadedField* f = FindLoadedField(l);
        if (!f) throw QueryError("field '" + n.name + "' is not held by the cluster table");
        E e;
        e.nullable = true;
        const std::string col(f->column);
        switch (f->kind) {
            case query::ColumnKind::Date:
                e.kind = K::Time;
                e.sql = "(toInt64(toUInt16(" + col + ")) * 86400)";
                e.date = f;
                e.nonNegative = true;
                break;
            case query::ColumnKind::Time:
                e.kind = K::Time;
                e.sql = "(toInt64(" + col + ") + " + intLiteral(query::kTimeOfDayBase) + ")";
                e.timeOfDay = true;
                e.time = f;
                break;
            case query::ColumnKind::Number:
                e.kind = K::Int;
                e.sql = "toInt64(" + col + ")";
                break;
            case query::ColumnKind::Text:
                e.kind = K::Text;
                e.sql = col;
                break;
        }
        return e;
    }

    E literal(const Node& n) {
        E e;
        e.isLiteral = true;
        const Cell& v = n.literal;
        switch (v.type) {
            case CellType::Null:
                e.kind = K::Null;
                e.sql = "NULL";
                e.nullable = true;
                break;
            case CellType::Int:
                e.kind = K::Int;
                e.sql = intLiteral(v.i);
                break;
            case CellType::Real:
                e.kind = K::Real;
                e.sql = realLiteral(v.d);
                break;
            case CellType::Text:
                e.kind = K::Text;
                e.literalText = std::string(v.s);
                e.sql = SqlString(v.s);
                break;
            case CellType::Time:
                e.kind = K::Time;
                e.sql = intLiteral(v.i);
                break;
        }
        return e;
    }

    // The text a value renders as (the engine's string functions read it so).
    E asText(E e, std::size_t pos) {
        if (e.kind == K::Text || e.kind == K::Null) return e;
        if (e.kind == K::Int || e.kind == K::Bool) {
            e.sql = "toString(" + e.sql + ")";
            e.kind = K::Text;
            return e;
        }
        if (e.kind == K::Time && e.date) {
            e.sql = "toString(" + std::string(e.date->column) + ")";
            e.kind = K::Text;
            e.date = nullptr;
            return e;
        }
        if (e.kind == K::Time && e.timeOfDay) {
            const std::string tod = floorMod(e.sql, "86400");
            e.sql = "concat(" + twoDigits("intDiv(" + tod + ", 3600)") + ", ':', " +
                    twoDigits("intDiv(" + tod + " % 3600, 60)") + ", ':', " + twoDigits(tod + " % 60") + ")";
            e.kind = K::Text;
            e.timeOfDay = false;
            return e;
        }
        unsupported("a real number or timestamp read as text", pos);
    }

    static std::string twoDigits(const std::string& x) { return "substring(toString(100 + (" + x + ")), 2, 2)"; }

    // The engine's comparison: NULL below every value, text read as the other
    // side's type when it can be.
    E compare(E a, E b, CompareOp op, std::size_t pos) {
        if (a.kind == K::Bool) a.kind = K::Int;
        if (b.kind == K::Bool) b.kind = K::Int;
        // Put a literal on the right.
        if (a.isLiteral && !b.isLiteral) {
            std::swap(a, b);
            op = mirrored(op);
        }
        E r;
        r.kind = K::Bool;
        if (a.kind == K::Null || b.kind == K::Null) {
            if (a.kind == K::Null && b.kind == K::Null) {
                r.sql = query::compareOp(op, 0) ? "1" : "0";
            } else {
                const E& other = a.kind == K::Null ? b : a;
                const int whenValue = a.kind == K::Null ? -1 : 1;  // null against a value
                if (!other.nullable)
                    r.sql = query::compareOp(op, whenValue) ? "1" : "0";
                else
                    r.sql = "if(isNull(" + other.sql + "), " + (query::compareOp(op, 0) ? "1" : "0") + ", " +
                            (query::compareOp(op, whenValue) ? "1" : "0") + ")";
            }
            return r;
        }
        const bool num = [](K k) { return k == K::Int || k == K::Real; }(a.kind);
        const bool bnum = b.kind == K::Int || b.kind == K::Real;
        std::string lhs = a.sql, rhs = b.sql;
        if ((num && bnum) || (a.kind == b.kind)) {
            // same family: compare as is
        } else if (b.isLiteral && b.kind == K::Text && num) {
            Cell n;
            if (query::parseNumber(b.literalText, n))
                rhs = n.type == CellType::Int ? intLiteral(n.i) : realLiteral(n.d);
            else
                lhs = asText(a, pos).sql;
        } else if (b.isLiteral && b.kind == K::Text && a.kind == K::Time) {
            std::int64_t secs;
            if (query::parseTimestamp(b.literalText, secs)) {
                rhs = intLiteral(secs);
                if (a.date && secs % 86400 == 0 && secs >= 0 && secs / 86400 <= query::daysFromCivil(2105, 12, 31)) {
                    std::int64_t y;
                    unsigned m, d;
                    query::civilFromDays(secs / 86400, y, m, d);
                    char buf[32];
                    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(y), m, d);
                    lhs = std::string(a.date->column);
                    rhs = "toDate('" + std::string(buf) + "')";
                }
            } else if (a.timeOfDay && query::parseTimeOfDay(b.literalText, secs)) {
                rhs = intLiteral(secs + query::kTimeOfDayBase);
            } else {
                lhs = asText(a, pos).sql;
            }
        } else if (a.isLiteral && b.isLiteral) {
            unsupported("a comparison of two literals of different types", pos);
        } else {
            unsupported("a comparison of a text field with a number or time", pos);
        }
        const std::string cmp = lhs + cmpSql(op) + rhs;
        const std::string below = query::compareOp(op, -1) ? "1" : "0", above = query::compareOp(op, 1) ? "1" : "0",
                          same = query::compareOp(op, 0) ? "1" : "0";
        if (a.nullable && b.nullable)
            r.sql = "if(isNull(" + a.sql + "), if(isNull(" + b.sql + "), " + same + ", " + below + "), if(isNull(" +
                    b.sql + "), " + above + ", ifNull(" + cmp + ", 0)))";
        else if (a.nullable)
            r.sql = "ifNull(" + cmp + ", " + below + ")";
        else if (b.nullable)
            r.sql = "ifNull(" + cmp + ", " + above + ")";
        else
            r.sql = "(" + cmp + ")";
        return r;
    }

    E like(const Node& n) {
        E a = asText(expr(*n.args[0]), n.pos), p = asText(expr(*n.args[1]), n.pos);
        E r;
        r.kind = K::Bool;
        std::string pattern;
        if (p.kind == K::Null || a.kind == K::Null) {
            r.sql = n.negated ? "1" : "0";
            return r;
        }
        if (p.isLiteral) {
            // Our patterns have no escape character: a backslash is itself.
            std::string text;
            for (char c : lowerAscii(p.literalText)) {
                if (c == '\\') text += '\\';
                text += c;
            }
            pattern = SqlString(text);
        } else {
            pattern = "replaceAll(lower(" + p.sql + "), '\\\\', '\\\\\\\\')";
        }
        const std::string m = "ifNull(lower(" + a.sql + ") LIKE " + pattern + ", 0)";
        r.sql = n.negated ? "(" + m + " = 0)" : m;
        return r;
    }

    E kase(const Node& n) {
        std::size_t i = 0;
        E subject;
        if (n.caseHasSubject) subject = expr(*n.args[i++]);
        const std::size_t end = n.args.size() - (n.caseHasElse ? 1 : 0);
        std::vector<std::string> conds;
        std::vector<E> results;
        for (; i + 1 < end; i += 2) {
            E w = expr(*n.args[i]);
            conds.push_back(n.caseHasSubject ? compare(subject, w, CompareOp::Eq, n.pos).sql : truth(w));
            results.push_back(expr(*n.args[i + 1]));
        }
        E otherwise;
        otherwise.sql = "NULL";
        otherwise.nullable = true;
        if (n.caseHasElse) otherwise = expr(*n.args.back());
        results.push_back(otherwise);
        E r;
        bool allTod = true;
        for (const E& e : results) {
            if (e.kind == K::Null) continue;
            K k = e.kind == K::Bool ? K::Int : e.kind;
            if (r.kind == K::Null)
                r.kind = k;
            else if (r.kind != k)
                unsupported("a CASE whose results differ in type", n.pos);
            if (e.nullable) r.nullable = true;
            if (e.kind == K::Time && !e.timeOfDay) allTod = false;
        }
        for (const E& e : results)
            if (e.kind == K::Null) r.nullable = true;
        r.timeOfDay = r.kind == K::Time && allTod;
        r.sql = "multiIf(";
        for (std::size_t c = 0; c < conds.size(); ++c) {
            r.sql += conds[c] + ", " + (results[c].kind == K::Null ? "NULL" : results[c].sql) + ", ";
        }
        r.sql += (results.back().kind == K::Null ? std::string("NULL") : results.back().sql) + ")";
        if (conds.empty()) r.sql = results.back().kind == K::Null ? "NULL" : results.back().sql;
        return r;
    }

    E call(const Node& n) {
        const std::string& f = n.name;
        // The engine's own table of functions and their arities.
        const query::FunctionInfo* info = query::lookupFunction(f);
        if (!info) throw QueryError("unknown function " + f + " at column " + std::to_string(n.pos + 1));
        if (n.args.size() < std::size_t(info->minArgs) || n.args.size() > std::size_t(info->maxArgs))
            throw QueryError("wrong number of arguments to " + f + " at column " + std::to_string(n.pos + 1));
        auto nullE = [] {
            E e;
            e.sql = "NULL";
            e.nullable = true;
            return e;
        };
        E r;
        switch (info->function) {
            case query::Function::Div: {
                E a = expr(*n.args[0]), b = expr(*n.args[1]);
                if (a.kind == K::Null || b.kind == K::Null) return nullE();
                if (a.kind == K::Bool) a.kind = K::Int;
                if (b.kind == K::Bool) b.kind = K::Int;
                if ((a.kind != K::Int && a.kind != K::Real) || (b.kind != K::Int && b.kind != K::Real))
                    unsupported("DIV of a value that is not a number", n.pos);
                r.nullable = true;
                if (a.kind == K::Int && b.kind == K::Int) {
                    r.kind = K::Int;
                    if (b.isLiteral && n.args[1]->literal.i > 0) {
                        r.sql = "intDiv(" + a.sql + ", " + b.sql + ")";
                        r.nullable = a.nullable;
                    } else {
                        unsupported("DIV by a value that is not a positive whole-number literal", n.pos);
                    }
                } else {
                    r.kind = K::Real;
                    r.sql = "if((" + b.sql + ") = 0, NULL, toFloat64(" + a.sql + ") / if((" + b.sql + ") = 0, 1, " +
                            b.sql + "))";
                }
                return r;
            }
            case query::Function::ToInt: {
                E a = expr(*n.args[0]);
                if (a.kind == K::Null) return nullE();
                if (a.kind == K::Int || a.kind == K::Bool) {
                    a.kind = K::Int;
                    a.isLiteral = false;
                    return a;
                }
                unsupported("TO_INT of a value that is not a whole number", n.pos);
            }
            case query::Function::ToReal: {
                E a = expr(*n.args[0]);
                if (a.kind == K::Null) return nullE();
                if (a.kind != K::Int && a.kind != K::Real && a.kind != K::Bool) unsupported("TO_REAL of text", n.pos);
                r.kind = K::Real;
                r.nullable = a.nullable;
                r.sql = "toFloat64(" + a.sql + ")";
                return r;
            }
            case query::Function::StrCnt: {
                E a = asText(expr(*n.args[0]), n.pos), t = asText(expr(*n.args[1]), n.pos);
                if (a.kind == K::Null || t.kind == K::Null) return nullE();
                if (!t.isLiteral) unsupported("STRCNT of a token that is not a literal", n.pos);
                r.kind = K::Int;
                r.nullable = a.nullable;
                if (t.literalText.empty())
                    r.sql = "toInt64(length(" + a.sql + ") * 0)";
                else
                    r.sql = "toInt64(intDiv(length(" + a.sql + ") - length(replaceAll(" + a.sql + ", " + t.sql +
                            ", '')), " + std::to_string(t.literalText.size()) + "))";
                return r;
            }
            case query::Function::StrLen: {
                E a = asText(expr(*n.args[0]), n.pos);
                if (a.kind == K::Null) return nullE();
                r.kind = K::Int;
                r.nullable = a.nullable;
                r.sql = "toInt64(length(" + a.sql + "))";
                return r;
            }
            case query::Function::ToLowercase:
            case query::Function::ToUppercase: {
                E a = asText(expr(*n.args[0]), n.pos);
                if (a.kind == K::Null) return nullE();
                r.kind = K::Text;
                r.nullable = a.nullable;
                r.sql = (info->function == query::Function::ToLowercase ? "lower(" : "upper(") + a.sql + ")";
                return r;
            }
            case query::Function::ExtractExtension: {
                E a = asText(expr(*n.args[0]), n.pos);
                if (a.kind == K::Null) return nullE();
                const std::string rev = "reverse(" + a.sql + ")";
                const std::string p1 = "toInt64(position(" + rev + ", '/'))",
                                  p2 = "toInt64(position(" + rev + ", '\\\\'))";
                const std::string len = "multiIf(" + p1 + " = 0 AND " + p2 + " = 0, toInt64(length(" + rev + ")), " +
                                        p1 + " = 0, " + p2 + " - 1, " + p2 + " = 0, " + p1 + " - 1, least(" + p1 +
                                        ", " + p2 + ") - 1)";
                const std::string seg = "substring(" + rev + ", 1, " + len + ")";
                const std::string dot = "position(" + seg + ", '.')";
                r.kind = K::Text;
                r.nullable = true;
                r.sql = "if(" + dot + " <= 1, NULL, reverse(substring(" + seg + ", 1, " + dot + " - 1)))";
                return r;
            }
            case query::Function::ToTimestamp: {
                E a = expr(*n.args[0]), b = expr(*n.args[1]);
                if (a.kind == K::Null || b.kind == K::Null) return nullE();
                if (a.kind != K::Time || b.kind != K::Time) unsupported("TO_TIMESTAMP of text with a format", n.pos);
                r.kind = K::Time;
                r.nullable = a.nullable || b.nullable;
                if (a.date && b.time) {
                    // A loaded date is a whole day after 1970 and a time its seconds of the day.
                    r.sql = "(toInt64(toUInt16(" + std::string(a.date->column) + ")) * 86400 + toInt64(" +
                            std::string(b.time->column) + "))";
                    r.nonNegative = true;
                    return r;
                }
                r.sql = "((" + a.sql + ") - " + floorMod(a.sql, "86400") + " + " + floorMod(b.sql, "86400") + ")";
                return r;
            }
            case query::Function::Quantize: {
                E a = expr(*n.args[0]), q = expr(*n.args[1]);
                if (a.kind == K::Null || q.kind == K::Null) return nullE();
                if (!q.isLiteral || q.kind != K::Int)
                    unsupported("QUANTIZE by a step that is not a whole-number literal", n.pos);
                const std::int64_t step = n.args[1]->literal.i;
                if (step <= 0) return nullE();
                if (a.kind == K::Bool) a.kind = K::Int;
                if (a.kind != K::Time && a.kind != K::Int) unsupported("QUANTIZE of text or a real number", n.pos);
                const std::string s = std::to_string(step);
                r.kind = a.kind;
                r.nullable = a.nullable;
                r.nonNegative = a.nonNegative;
                // Floor division; for a value never below 0 the remainder is already the floor's.
                r.sql = "((" + a.sql + ") - " + (a.nonNegative ? "((" + a.sql + ") % " + s + ")" : floorMod(a.sql, s)) +
                        ")";
                return r;
            }
            case query::Function::ToString: {
                E a = expr(*n.args[0]);
                if (a.kind == K::Null) return nullE();
                if (n.args.size() == 2 && a.kind == K::Time) {
                    E fmt = expr(*n.args[1]);
                    if (!fmt.isLiteral || fmt.kind != K::Text)
                        unsupported("TO_STRING with a format that is not a literal", n.pos);
                    r.kind = K::Text;
                    r.nullable = a.nullable;
                    r.sql = formatTime(a, fmt.literalText, n.pos);
                    return r;
                }
                return asText(a, n.pos);
            }
            case query::Function::ToDate: {
                E a = expr(*n.args[0]);
                if (a.kind != K::Time) return nullE();
                r.kind = K::Time;
                r.nullable = a.nullable;
                r.date = a.date;
                r.sql = "((" + a.sql + ") - " + floorMod(a.sql, "86400") + ")";
                return r;
            }
            case query::Function::ToTime: {
                E a = expr(*n.args[0]);
                if (a.kind != K::Time) return nullE();
                r.kind = K::Time;
                r.nullable = a.nullable;
                r.timeOfDay = true;
                r.sql = "(" + intLiteral(query::kTimeOfDayBase) + " + " + floorMod(a.sql, "86400") + ")";
                return r;
            }
            case query::Function::None: break;
        }
        throw QueryError("unknown function " + f + " at column " + std::to_string(n.pos + 1));
    }

    std::string formatTime(const E& a, std::string_view f, std::size_t pos) {
        const std::string tod = floorMod(a.sql, "86400");
        const std::string dt = "toDateTime(toUInt32(greatest(" + a.sql + ", 0)), 'UTC')";
        std::vector<std::string> parts;
        std::string plain;
        auto flushPlain = [&] {
            if (!plain.empty()) parts.push_back(SqlString(plain));
            plain.clear();
        };
        auto needDate = [&] {
            if (a.timeOfDay) return;
            if (!a.date) unsupported("TO_STRING of a timestamp's date with a format", pos);
        };
        for (std::size_t k = 0; k < f.size();) {
            auto tok = [&](std::string_view t) { return f.substr(k, t.size()) == t; };
            if (tok("yyyy")) {
                flushPlain();
                needDate();
                parts.push_back(a.timeOfDay ? "'0000'" : "toString(toYear(" + dt + "))");
                k += 4;
            } else if (tok("yy")) {
                flushPlain();
                needDate();
                parts.push_back(a.timeOfDay ? "'00'" : twoDigits("toYear(" + dt + ") % 100"));
                k += 2;
            } else if (tok("MM") || tok("dd")) {
                flushPlain();
                needDate();
                parts.push_back(a.timeOfDay ? "'01'"
                                            : twoDigits((f[k] == 'M' ? "toMonth(" : "toDayOfMonth(") + dt + ")"));
                k += 2;
            } else if (tok("hh")) {
                flushPlain();
                parts.push_back(twoDigits("intDiv(" + tod + ", 3600)"));
                k += 2;
            } else if (tok("mm")) {
                flushPlain();
                parts.push_back(twoDigits("intDiv(" + tod + " % 3600, 60)"));
                k += 2;
            } else if (tok("ss")) {
                flushPlain();
                parts.push_back(twoDigits(tod + " % 60"));
                k += 2;
            } else {
                plain += f[k++];
            }
        }
        flushPlain();
        if (parts.empty()) return "if(isNull(" + a.sql + "), NULL, '')";
        std::string s = parts.size() == 1 ? parts[0] : "concat(";
        if (parts.size() > 1) {
            for (std::size_t i = 0; i < parts.size(); ++i) s += (i ? ", " : "") + parts[i];
            s += ")";
        }
        // A NULL time gives NULL, as in the engine.
        return "if(isNull(" + a.sql + "), NULL, " + s + ")";
    }

    E aggregate(const Node& n) {
        E r;
        if (n.agg == query::AggregateKind::Count) {
            r.kind = K::Int;
            std::string counted = "count()";
            if (!n.args.empty() && n.args[0]->kind != NodeKind::Star) {
                E a = expr(*n.args[0]);
                counted = a.kind == K::Null ? "" : "count(" + a.sql + ")";
            }
            if (counted.empty())
                r.sql = "toInt64(0)";
            else
                r.sql = twoLevel_ ? "toInt64(sum(" + partial(counted) + "))" : "toInt64(" + counted + ")";
            return r;
        }
        if (n.args.size() != 1) throw QueryError("wrong number of arguments to " + n.name);
        E a = expr(*n.args[0]);
        if (a.kind == K::Bool) a.kind = K::Int;
        if (a.kind == K::Null) {
            r.sql = "NULL";
            r.nullable = true;
            return r;
        }
        r.nullable = true;
        const std::string counted = a.nullable ? "count(" + a.sql + ")" : "count()";
        const std::string none =
            twoLevel_ ? "if(sum(" + partial(counted) + ") = 0, NULL, " : "if(" + counted + " = 0, NULL, ";
        // The aggregate itself, or in the two-level form its partial combined.
        auto agg = [&](const char* f, const char* combine) {
            return twoLevel_ ? std::string(combine) + "(" + partial(std::string(f) + "(" + a.sql + ")") + ")"
                             : std::string(f) + "(" + a.sql + ")";
        };
        switch (n.agg) {
            case query::AggregateKind::Sum:
                if (a.kind != K::Int && a.kind != K::Real) unsupported("SUM of text or time", n.pos);
                r.kind = a.kind;
                if (a.kind == K::Real) {
                    r.sql = none + "toFloat64(" + agg("sum", "sum") + "))";
                    return r;
                }
                // sum() of Int64 wraps; summed as Decimal128 the total is exact,
                // and toInt64 refuses one outside 64 bits ("Decimal convert
                // overflow"), as the local engine does.
                r.sql = none + "toInt64(" + exactSum(a.sql) + "))";
                return r;
            case query::AggregateKind::Avg:
                if (a.kind != K::Int && a.kind != K::Real) unsupported("AVG of text or time", n.pos);
                r.kind = K::Real;
                // avg() of Int64 sums in Int64, which wraps: the exact total, divided.
                r.sql = none +
                        (a.kind == K::Int ? "toFloat64(" + exactSum(a.sql) + ") / " + counted : "avg(" + a.sql + ")") +
                        ")";
                return r;
            case query::AggregateKind::Min:
            case query::AggregateKind::Max:
                r.kind = a.kind;
                r.timeOfDay = a.timeOfDay;
                r.sql = none + (n.agg == query::AggregateKind::Min ? agg("min", "min") : agg("max", "max")) + ")";
                return r;
            default: break;
        }
        throw QueryError("unknown aggregate " + n.name);
    }

    E expr(const Node& n) {
        switch (n.kind) {
            case NodeKind::Literal: return literal(n);
            case NodeKind::Field: return field(n);
            case NodeKind::Star: unsupported("*", n.pos);
            case NodeKind::Call: return call(n);
            case NodeKind::Aggregate: return aggregate(n);
            case NodeKind::Case: return kase(n);
            case NodeKind::Compare: return compare(expr(*n.args[0]), expr(*n.args[1]), n.op, n.pos);
            case NodeKind::And:
            case NodeKind::Or: {
                E r;
                r.kind = K::Bool;
                r.sql = "(" + truth(expr(*n.args[0])) + (n.kind == NodeKind::And ? " AND " : " OR ") +
                        truth(expr(*n.args[1])) + ")";
                return r;
            }
            case NodeKind::Not: {
                E r;
                r.kind = K::Bool;
                r.sql = "(" + truth(expr(*n.args[0])) + " = 0)";
                return r;
            }
            case NodeKind::Like: return like(n);
            case NodeKind::IsNull: {
                E a = expr(*n.args[0]);
                E r;
                r.kind = K::Bool;
                const bool isNull = a.kind == K::Null;
                if (a.kind == K::Null || !a.nullable)
                    r.sql = (isNull != n.negated) ? "1" : "0";
                else
                    r.sql = (n.negated ? "isNotNull(" : "isNull(") + a.sql + ")";
                return r;
            }
        }
        unsupported("this expression", n.pos);
    }

    const query::Query& q_;
    const TranslateTarget& t_;
    bool twoLevel_ = false;
    std::vector<std::string> rawColumns_;  // two-level: the inner query's GROUP BY
    std::vector<std::string> partials_;    // two-level: the inner query's aggregates
};

}  // namespace

Translation TranslateQuery(const query::Query& q, const TranslateTarget& target) { return Translator(q, target).run(); }

}  // namespace vantorial::cluster
