#include "query/functions.hpp"
#include "logs/ascii.hpp"

#include <climits>
#include <cmath>
#include <cstdint>

namespace vantorial::query {
namespace {

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

using logs::AsciiLower;
using logs::AsciiUpper;

// The text of a value for the string functions (numbers as rendered).
std::string_view textOf(const Val& v, EvalEnv& env) {
    if (v.t == VT::Text) return v.s;
    return env.scratch.keep(renderVal(v));
}

Val strcnt(std::string_view s, std::string_view tok) {
    if (tok.empty()) return Val::integer(0);
    std::int64_t n = 0;
    for (std::size_t at = s.find(tok); at != std::string_view::npos; at = s.find(tok, at + tok.size())) ++n;
    return Val::integer(n);
}

Val extractExtension(std::string_view path) {
    auto slash = path.find_last_of("/\\");
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = last.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == last.size()) return Val::null();
    return Val::text(last.substr(dot + 1));
}

// Reads `s` by a format of yyyy MM dd hh mm ss tokens; other characters must match.
bool parseWithFormat(std::string_view s, std::string_view f, std::int64_t& out) {
    std::int64_t y = 1970;
    unsigned mo = 1, d = 1, h = 0, mi = 0, se = 0;
    std::size_t p = 0;
    auto num = [&](std::size_t n, unsigned& v) {
        if (p + n > s.size()) return false;
        v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            char c = s[p + k];
            if (c < '0' || c > '9') return false;
            v = v * 10 + unsigned(c - '0');
        }
        p += n;
        return true;
    };
    for (std::size_t k = 0; k < f.size();) {
        unsigned v;
        auto tok = [&](std::string_view t) { return f.substr(k, t.size()) == t; };
        if (tok("yyyy")) {
            if (!num(4, v)) return false;
            y = v;
            k += 4;
        } else if (tok("MM") || tok("dd") || tok("hh") || tok("mm") || tok("ss")) {
            if (!num(2, v)) return false;
            char c = f[k];
            (c == 'M' ? mo : c == 'd' ? d : c == 'h' ? h : c == 'm' ? mi : se) = v;
            k += 2;
        } else {
            if (p >= s.size() || s[p] != f[k]) return false;
            ++p;
            ++k;
        }
    }
    if (p != s.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return false;
    out = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se;
    return true;
}

Val callFunction(const Node& n, const Val* a, EvalEnv& env) {
    switch (n.fn) {
    case Fn::Div: {
        Val x, y;
        if (!numericOf(a[0], x) || !numericOf(a[1], y)) return Val::null();
        if (x.t == VT::Int && y.t == VT::Int) {
            if (y.i == 0) return Val::null();
            // The one quotient that does not fit 64 bits: the real number it is.
            if (x.i == INT64_MIN && y.i == -1) return Val::real(-double(INT64_MIN));
            return Val::integer(x.i / y.i);
        }
        double dx = x.t == VT::Int ? double(x.i) : x.d, dy = y.t == VT::Int ? double(y.i) : y.d;
        if (dy == 0) return Val::null();
        return Val::real(dx / dy);
    }
    case Fn::ToInt: {
        Val x;
        if (!numericOf(a[0], x)) return Val::null();
        if (x.t == VT::Int) return x;
        if (!std::isfinite(x.d) || std::fabs(x.d) > 9.2e18) return Val::null();
        return Val::integer(static_cast<std::int64_t>(x.d));
    }
    case Fn::ToReal: {
        Val x;
        if (!numericOf(a[0], x)) return Val::null();
        return Val::real(x.t == VT::Int ? double(x.i) : x.d);
    }
    case Fn::StrCnt:
        if (a[0].isNull() || a[1].isNull()) return Val::null();
        return strcnt(textOf(a[0], env), textOf(a[1], env));
    case Fn::StrLen:
        if (a[0].isNull()) return Val::null();
        return Val::integer(std::int64_t(textOf(a[0], env).size()));
    case Fn::ToLowercase:
    case Fn::ToUppercase: {
        if (a[0].isNull()) return Val::null();
        std::string s(textOf(a[0], env));
        for (auto& c : s) c = n.fn == Fn::ToLowercase ? AsciiLower(c) : AsciiUpper(c);
        return Val::text(env.scratch.keep(std::move(s)));
    }
    case Fn::ExtractExtension:
        if (a[0].isNull()) return Val::null();
        return extractExtension(textOf(a[0], env));
    case Fn::ToTimestamp: {
        if (a[0].isNull() || a[1].isNull()) return Val::null();
        if (a[0].t == VT::Time && a[1].t == VT::Time)
            return Val::time(floorDiv(a[0].i, 86400) * 86400 + (a[1].i - floorDiv(a[1].i, 86400) * 86400));
        std::int64_t secs;
        if (a[1].t == VT::Text && parseWithFormat(textOf(a[0], env), a[1].s, secs)) return Val::time(secs);
        return Val::null();
    }
    case Fn::Quantize: {
        Val q;
        if (a[0].isNull() || !numericOf(a[1], q)) return Val::null();
        if (a[0].t == VT::Time) {
            // Steps beyond any timestamp's range give the null a step of 0 gives.
            if (q.t == VT::Real && !(q.d >= 1 && q.d < 9.2e18)) return Val::null();
            std::int64_t step = q.t == VT::Int ? q.i : static_cast<std::int64_t>(q.d);
            std::int64_t down;
            if (step <= 0 || __builtin_mul_overflow(floorDiv(a[0].i, step), step, &down)) return Val::null();
            return Val::time(down);
        }
        Val x;
        if (!numericOf(a[0], x)) return Val::null();
        if (x.t == VT::Int && q.t == VT::Int) {
            if (q.i <= 0) return Val::null();
            // Rounding down near the lowest integer can leave 64 bits: the real result then.
            std::int64_t down;
            if (!__builtin_mul_overflow(floorDiv(x.i, q.i), q.i, &down)) return Val::integer(down);
        }
        double dx = x.t == VT::Int ? double(x.i) : x.d, dq = q.t == VT::Int ? double(q.i) : q.d;
        if (dq <= 0) return Val::null();
        return Val::real(std::floor(dx / dq) * dq);
    }
    case Fn::ToString:
        if (a[0].isNull()) return Val::null();
        if (n.args.size() == 2 && a[0].t == VT::Time && a[1].t == VT::Text)
            return Val::text(env.scratch.keep(formatTime(a[0].i, a[1].s)));
        return Val::text(textOf(a[0], env));
    case Fn::ToDate:
        if (a[0].t != VT::Time) return Val::null();
        return Val::time(floorDiv(a[0].i, 86400) * 86400);
    case Fn::ToTime:
        if (a[0].t != VT::Time) return Val::null();
        return Val::time(kTimeOfDayBase + (a[0].i - floorDiv(a[0].i, 86400) * 86400));
    case Fn::None: break;
    }
    return Val::null();
}

bool compareOp(CmpOp op, int c) {
    switch (op) {
    case CmpOp::Eq: return c == 0;
    case CmpOp::Ne: return c != 0;
    case CmpOp::Lt: return c < 0;
    case CmpOp::Gt: return c > 0;
    case CmpOp::Le: return c <= 0;
    case CmpOp::Ge: return c >= 0;
    }
    return false;
}

}  // namespace

const FunctionInfo* lookupFunction(std::string_view name) {
    static const std::pair<const char*, FunctionInfo> kFunctions[] = {
        {"DIV", {Fn::Div, 2, 2}},
        {"TO_INT", {Fn::ToInt, 1, 1}},
        {"TO_REAL", {Fn::ToReal, 1, 1}},
        {"STRCNT", {Fn::StrCnt, 2, 2}},
        {"STRLEN", {Fn::StrLen, 1, 1}},
        {"TO_LOWERCASE", {Fn::ToLowercase, 1, 1}},
        {"TO_UPPERCASE", {Fn::ToUppercase, 1, 1}},
        {"EXTRACT_EXTENSION", {Fn::ExtractExtension, 1, 1}},
        {"TO_TIMESTAMP", {Fn::ToTimestamp, 2, 2}},
        {"QUANTIZE", {Fn::Quantize, 2, 2}},
        {"TO_STRING", {Fn::ToString, 1, 2}},
        {"TO_DATE", {Fn::ToDate, 1, 1}},
        {"TO_TIME", {Fn::ToTime, 1, 1}},
    };
    for (auto& [n, info] : kFunctions)
        if (name == n) return &info;
    return nullptr;
}

bool likeMatch(std::string_view t, std::string_view p) {
    std::size_t ti = 0, pi = 0, starP = std::string_view::npos, starT = 0;
    while (ti < t.size()) {
        if (pi < p.size() && p[pi] == '%') {
            starP = pi++;
            starT = ti;
        } else if (pi < p.size() && (p[pi] == '_' || AsciiLower(p[pi]) == AsciiLower(t[ti]))) {
            ++pi;
            ++ti;
        } else if (starP != std::string_view::npos) {
            pi = starP + 1;
            ti = ++starT;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '%') ++pi;
    return pi == p.size();
}

Val evaluate(const Node& n, EvalEnv& env) {
    Val known;
    if (env.known(n, known)) return known;
    switch (n.kind) {
    case NodeKind::Literal: return n.literal;
    case NodeKind::Field: return env.field(n);
    case NodeKind::Star: return Val::integer(1);
    case NodeKind::Aggregate: return Val::null();  // only inside a group environment
    case NodeKind::Call: {
        Val args[2];
        for (std::size_t k = 0; k < n.args.size() && k < 2; ++k) args[k] = evaluate(*n.args[k], env);
        return callFunction(n, args, env);
    }
    case NodeKind::Case: {
        std::size_t k = 0;
        Val subject;
        if (n.caseHasSubject) subject = evaluate(*n.args[k++], env);
        std::size_t pairsEnd = n.args.size() - (n.caseHasElse ? 1 : 0);
        for (; k + 1 < pairsEnd; k += 2) {
            Val w = evaluate(*n.args[k], env);
            bool hit = n.caseHasSubject ? equalVals(subject, w) : truthy(w);
            if (hit) return evaluate(*n.args[k + 1], env);
        }
        return n.caseHasElse ? evaluate(*n.args.back(), env) : Val::null();
    }
    case NodeKind::Compare: {
        Val a = evaluate(*n.args[0], env);
        Val b = evaluate(*n.args[1], env);
        return Val::integer(compareOp(n.op, compareVals(a, b)));
    }
    case NodeKind::And:
        return Val::integer(truthy(evaluate(*n.args[0], env)) && truthy(evaluate(*n.args[1], env)));
    case NodeKind::Or:
        return Val::integer(truthy(evaluate(*n.args[0], env)) || truthy(evaluate(*n.args[1], env)));
    case NodeKind::Not: return Val::integer(!truthy(evaluate(*n.args[0], env)));
    case NodeKind::Like: {
        Val a = evaluate(*n.args[0], env);
        Val p = evaluate(*n.args[1], env);
        bool m = !a.isNull() && !p.isNull() && likeMatch(textOf(a, env), textOf(p, env));
        return Val::integer(n.negated ? !m : m);
    }
    case NodeKind::IsNull: {
        bool isNull = evaluate(*n.args[0], env).isNull();
        return Val::integer(n.negated ? !isNull : isNull);
    }
    }
    return Val::null();
}

}  // namespace vantorial::query
