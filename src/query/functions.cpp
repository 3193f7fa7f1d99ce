/*
 * Evaluates expression trees over cells: evaluate first asks the context for a known value, then
 * recurses into the arguments and hands calls to callFunction, which switches on each built-in's
 * Function tag. Non-text arguments of string functions are rendered to text, and texts a function
 * builds are kept in the context's scratch so the returned views stay valid. lookupFunction maps a
 * name to its tag and argument counts, and likeMatch does LIKE matching with % and _. Bad inputs
 * such as a zero divisor, a non-positive step or an out-of-range number give null rather than an
 * error.
 */
#include "query/functions.hpp"
#include "logs/ascii.hpp"

#include <climits>
#include <cmath>
#include <cstdint>

namespace vantorial::query {
namespace {

// Rounds toward negative infinity: C++ division truncates, so a nonzero remainder with operands of
// opposite signs takes one off. Example: floorDiv(-7, 2) is -3 - 1 = -4, while floorDiv(7, 2) is
// 3.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

using logs::AsciiLower;
using logs::AsciiUpper;

// The text of a value for the string functions (numbers as rendered).
std::string_view textOf(const Cell& v, EvaluationContext& env) {
    // A text cell's view is returned as is; any other cell is rendered and kept in scratch so the
    // view outlives the rendered string.
    if (v.type == CellType::Text) return v.s;
    return env.scratch.keep(renderCell(v));
}

Cell strcnt(std::string_view s, std::string_view tok) {
    // An empty token would match everywhere without advancing, so it counts as 0.
    if (tok.empty()) return Cell::integer(0);
    std::int64_t n = 0;
    // Each search resumes after the previous match, so matches never overlap: "aa" in "aaaa"
    // counts 2, not 3.
    for (std::size_t at = s.find(tok); at != std::string_view::npos; at = s.find(tok, at + tok.size())) ++n;
    return Cell::integer(n);
}

Cell extractExtension(std::string_view path) {
    // Both slash kinds end a path part; only the last part is searched, so a dot in a directory
    // name does not count: "a.b/c" gives null.
    auto slash = path.find_last_of("/\\");
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = last.rfind('.');
    // No dot, or a trailing dot as in "file.", gives null; "x.tar.gz" gives "gz".
    if (dot == std::string_view::npos || dot + 1 == last.size()) return Cell::null();
    return Cell::text(last.substr(dot + 1));
}

// Reads `s` by a format of yyyy MM dd hh mm ss tokens; other characters must match.
bool parseWithFormat(std::string_view s, std::string_view f, std::int64_t& out) {
    std::int64_t y = 1970;
    unsigned mo = 1, d = 1, h = 0, mi = 0, se = 0;
    std::size_t p = 0;
    // Reads exactly n digits at p; a short input or a non-digit fails without moving p.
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
        // MM (month) and mm (minute) differ only by case, so tokens are matched case-sensitively
        // at position k of the format.
        auto tok = [&](std::string_view t) { return f.substr(k, t.size()) == t; };
        if (tok("yyyy")) {
            if (!num(4, v)) return false;
            y = v;
            k += 4;
        } else if (tok("MM") || tok("dd") || tok("hh") || tok("mm") || tok("ss")) {
            if (!num(2, v)) return false;
            // The token's first letter picks the field: M month, d day, h hour, m minute, s
            // second.
            char c = f[k];
            (c == 'M' ? mo : c == 'd' ? d : c == 'h' ? h : c == 'm' ? mi : se) = v;
            k += 2;
        } else {
            // Any other format character must appear literally in the input.
            if (p >= s.size() || s[p] != f[k]) return false;
            ++p;
            ++k;
        }
    }
    // The whole input must be consumed and each field be in range, seconds up to 60; with format
    // "hh:mm", "25:00" fails the hour check.
    if (p != s.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return false;
    // The day number from daysFromCivil times 86400, plus the time of day in seconds.
    out = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se;
    return true;
}

Cell callFunction(const Node& n, const Cell* a, EvaluationContext& env) {
    switch (n.function) {
        case Function::Div: {
            Cell x, y;
            if (!numericOf(a[0], x) || !numericOf(a[1], y)) return Cell::null();
            // Two Ints divide in integers, truncating, so DIV(-7, 2) is -3; any Real operand makes
            // the division real.
            if (x.type == CellType::Int && y.type == CellType::Int) {
                if (y.i == 0) return Cell::null();
                // The one quotient that does not fit 64 bits: the real number it is.
                if (x.i == INT64_MIN && y.i == -1) return Cell::real(-double(INT64_MIN));
                return Cell::integer(x.i / y.i);
            }
            double dx = x.type == CellType::Int ? double(x.i) : x.d, dy = y.type == CellType::Int ? double(y.i) : y.d;
            // A zero real divisor also gives null, never an infinity.
            if (dy == 0) return Cell::null();
            return Cell::real(dx / dy);
        }
        case Function::ToInt: {
            Cell x;
            if (!numericOf(a[0], x)) return Cell::null();
            if (x.type == CellType::Int) return x;
            // NaN, infinities and magnitudes beyond 9.2e18 give null; the cast truncates toward
            // zero, so 2.9 gives 2 and -2.9 gives -2.
            if (!std::isfinite(x.d) || std::fabs(x.d) > 9.2e18) return Cell::null();
            return Cell::integer(static_cast<std::int64_t>(x.d));
        }
        case Function::ToReal: {
            Cell x;
            if (!numericOf(a[0], x)) return Cell::null();
            return Cell::real(x.type == CellType::Int ? double(x.i) : x.d);
        }
        case Function::StrCnt:
            if (a[0].isNull() || a[1].isNull()) return Cell::null();
            return strcnt(textOf(a[0], env), textOf(a[1], env));
        case Function::StrLen:
            if (a[0].isNull()) return Cell::null();
            return Cell::integer(std::int64_t(textOf(a[0], env).size()));
        case Function::ToLowercase:
        case Function::ToUppercase: {
            if (a[0].isNull()) return Cell::null();
            // Case is changed on a copy, one ASCII byte at a time, and the copy is kept in scratch
            // for the returned view.
            std::string s(textOf(a[0], env));
            for (auto& c : s) c = n.function == Function::ToLowercase ? AsciiLower(c) : AsciiUpper(c);
            return Cell::text(env.scratch.keep(std::move(s)));
        }
        case Function::ExtractExtension:
            if (a[0].isNull()) return Cell::null();
            return extractExtension(textOf(a[0], env));
        case Function::ToTimestamp: {
            if (a[0].isNull() || a[1].isNull()) return Cell::null();
            // Two times join the day of the first with the time of day of the second. Example:
            // 90000 and 7200 give 86400 + 7200 = 93600.
            if (a[0].type == CellType::Time && a[1].type == CellType::Time)
                return Cell::time(floorDiv(a[0].i, 86400) * 86400 + (a[1].i - floorDiv(a[1].i, 86400) * 86400));
            std::int64_t secs;
            // Otherwise the first argument, as text, is parsed with the second as its format; a
            // non-text format or a failed parse gives null.
            if (a[1].type == CellType::Text && parseWithFormat(textOf(a[0], env), a[1].s, secs))
                return Cell::time(secs);
            return Cell::null();
        }
        case Function::Quantize: {
            Cell q;
            if (a[0].isNull() || !numericOf(a[1], q)) return Cell::null();
            if (a[0].type == CellType::Time) {
                // Steps beyond any timestamp's range give the null a step of 0 gives.
                if (q.type == CellType::Real && !(q.d >= 1 && q.d < 9.2e18)) return Cell::null();
                std::int64_t step = q.type == CellType::Int ? q.i : static_cast<std::int64_t>(q.d);
                std::int64_t down;
                // Rounds the time down to a multiple of the step, so 3725 with step 3600 gives
                // 3600; an overflowing product gives null.
                if (step <= 0 || __builtin_mul_overflow(floorDiv(a[0].i, step), step, &down)) return Cell::null();
                return Cell::time(down);
            }
            Cell x;
            if (!numericOf(a[0], x)) return Cell::null();
            // Two Ints quantize in integers: QUANTIZE(-7, 5) is floorDiv(-7, 5) * 5 = -2 * 5 =
            // -10.
            if (x.type == CellType::Int && q.type == CellType::Int) {
                if (q.i <= 0) return Cell::null();
                // Rounding down near the lowest integer can leave 64 bits: the real result then.
                std::int64_t down;
                if (!__builtin_mul_overflow(floorDiv(x.i, q.i), q.i, &down)) return Cell::integer(down);
            }
            // Otherwise, or after an integer overflow, the result is real: floor(dx / dq) * dq, so
            // 7.5 with step 2 gives 6.0.
            double dx = x.type == CellType::Int ? double(x.i) : x.d, dq = q.type == CellType::Int ? double(q.i) : q.d;
            if (dq <= 0) return Cell::null();
            return Cell::real(std::floor(dx / dq) * dq);
        }
        case Function::ToString:
            if (a[0].isNull()) return Cell::null();
            // Only a time with a text second argument is formatted; any other value falls back to
            // its text, and a second argument is ignored.
            if (n.args.size() == 2 && a[0].type == CellType::Time && a[1].type == CellType::Text)
                return Cell::text(env.scratch.keep(formatTime(a[0].i, a[1].s)));
            return Cell::text(textOf(a[0], env));
        case Function::ToDate:
            if (a[0].type != CellType::Time) return Cell::null();
            // Floor division keeps a time before the epoch on its own day: -1 gives -86400.
            return Cell::time(floorDiv(a[0].i, 86400) * 86400);
        case Function::ToTime:
            if (a[0].type != CellType::Time) return Cell::null();
            // Only the time of day is kept, added to kTimeOfDayBase.
            return Cell::time(kTimeOfDayBase + (a[0].i - floorDiv(a[0].i, 86400) * 86400));
        case Function::None: break;
    }
    return Cell::null();
}

}  // namespace

const FunctionInfo* lookupFunction(std::string_view name) {
    // Names are compared exactly by a linear scan, so callers pass them as spelled here; an
    // unknown name gives nullptr.
    static const std::pair<const char*, FunctionInfo> kFunctions[] = {
        {"DIV", {Function::Div, 2, 2}},
        {"TO_INT", {Function::ToInt, 1, 1}},
        {"TO_REAL", {Function::ToReal, 1, 1}},
        {"STRCNT", {Function::StrCnt, 2, 2}},
        {"STRLEN", {Function::StrLen, 1, 1}},
        {"TO_LOWERCASE", {Function::ToLowercase, 1, 1}},
        {"TO_UPPERCASE", {Function::ToUppercase, 1, 1}},
        {"EXTRACT_EXTENSION", {Function::ExtractExtension, 1, 1}},
        {"TO_TIMESTAMP", {Function::ToTimestamp, 2, 2}},
        {"QUANTIZE", {Function::Quantize, 2, 2}},
        {"TO_STRING", {Function::ToString, 1, 2}},
        {"TO_DATE", {Function::ToDate, 1, 1}},
        {"TO_TIME", {Function::ToTime, 1, 1}},
    };
    for (auto& [n, info] : kFunctions)
        if (name == n) return &info;
    return nullptr;
}

bool likeMatch(std::string_view t, std::string_view p) {
    // Greedy matching that backtracks to the last %: starP is where that % sits in the pattern and
    // starT how far the text had got when it was reached.
    std::size_t ti = 0, pi = 0, starP = std::string_view::npos, starT = 0;
    while (ti < t.size()) {
        if (pi < p.size() && p[pi] == '%') {
            starP = pi++;
            starT = ti;
        } else if (pi < p.size() && (p[pi] == '_' || AsciiLower(p[pi]) == AsciiLower(t[ti]))) {
            ++pi;
            ++ti;
        } else if (starP != std::string_view::npos) {
            // On a mismatch, the last % swallows one more character and matching restarts just
            // after it: for "ab%c" against "abxc", % takes "x" and then "c" matches.
            pi = starP + 1;
            ti = ++starT;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '%') ++pi;
    return pi == p.size();
}

Cell evaluate(const Node& n, EvaluationContext& env) {
    Cell known;
    // A value the context already holds for this node is returned without evaluating the subtree.
    if (env.known(n, known)) return known;
    switch (n.kind) {
    case NodeKind::Literal: return n.literal;
    case NodeKind::Field: return env.field(n);
    case NodeKind::Star: return Cell::integer(1);
    case NodeKind::Aggregate: return Cell::null();  // only inside a group environment
    case NodeKind::Call: {
        Cell args[2];
        // At most two arguments are evaluated, as many as any function in the table takes.
        for (std::size_t k = 0; k < n.args.size() && k < 2; ++k) args[k] = evaluate(*n.args[k], env);
        return callFunction(n, args, env);
    }
    case NodeKind::Case: {
        std::size_t k = 0;
        Cell subject;
        // Arguments are laid out as an optional subject, WHEN/THEN pairs and an optional ELSE;
        // with a subject each WHEN is compared to it by equalCells, otherwise it is tested for
        // truth.
        if (n.caseHasSubject) subject = evaluate(*n.args[k++], env);
        std::size_t pairsEnd = n.args.size() - (n.caseHasElse ? 1 : 0);
        // k + 1 < pairsEnd keeps each WHEN paired with its THEN; the first hit wins and later
        // branches are never evaluated.
        for (; k + 1 < pairsEnd; k += 2) {
            Cell w = evaluate(*n.args[k], env);
            bool hit = n.caseHasSubject ? equalCells(subject, w) : truthy(w);
            if (hit) return evaluate(*n.args[k + 1], env);
        }
        return n.caseHasElse ? evaluate(*n.args.back(), env) : Cell::null();
    }
    case NodeKind::Compare: {
        Cell a = evaluate(*n.args[0], env);
        Cell b = evaluate(*n.args[1], env);
        return Cell::integer(compareOp(n.op, compareCells(a, b)));
    }
    // && and || short-circuit, so the right side is not evaluated once the left decides.
    case NodeKind::And: return Cell::integer(truthy(evaluate(*n.args[0], env)) && truthy(evaluate(*n.args[1], env)));
    case NodeKind::Or: return Cell::integer(truthy(evaluate(*n.args[0], env)) || truthy(evaluate(*n.args[1], env)));
    case NodeKind::Not: return Cell::integer(!truthy(evaluate(*n.args[0], env)));
    case NodeKind::Like: {
        Cell a = evaluate(*n.args[0], env);
        Cell p = evaluate(*n.args[1], env);
        // A null text or pattern never matches, so NOT LIKE with a null gives 1.
        bool m = !a.isNull() && !p.isNull() && likeMatch(textOf(a, env), textOf(p, env));
        return Cell::integer(n.negated ? !m : m);
    }
    case NodeKind::IsNull: {
        bool isNull = evaluate(*n.args[0], env).isNull();
        return Cell::integer(n.negated ? !isNull : isNull);
    }
    }
    return Cell::null();
}

}  // namespace vantorial::query
