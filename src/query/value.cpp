/*
 * Converts between text and cell values, renders cells, and orders cells of mixed types. Dates,
 * times and numbers are parsed by the W3C log reader's own routines; times are rendered through a
 * small pattern language and numbers through to_chars. compareCells puts null first, compares
 * numbers by value and times by seconds, and compares text against a number or time by parsing the
 * text, falling back to comparing the text with the other value's rendering. toPublic and
 * fromPublic map between the internal Cell and the public Value, and both toString methods render
 * through appendRendered.
 */
#include "query/value.hpp"

#include "logs/w3c_values.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace vantorial::query {

namespace {

// Appends the last two decimal digits of v: 5 gives "05" and 2024 gives "24".
void two(std::string& out, unsigned v) {
    out += char('0' + v / 10 % 10);
    out += char('0' + v % 10);
}

// Rounds toward negative infinity: floorDiv(-1, 86400) is -1, not 0, so a second before day 0
// falls on day -1 at 86399.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace

// Dates, times and numbers read as the log reader reads them (logs/w3c_values.hpp),
// so that SQL and the writers of combined logs agree on what a value is.
bool parseDate(std::string_view s, std::int64_t& secs) {
    std::int64_t days;
    if (!logs::ReadW3CDate(s, days)) return false;
    // A date becomes the timestamp of its midnight.
    secs = days * 86400;
    return true;
}

bool parseTimeOfDay(std::string_view s, std::int64_t& secs) { return logs::ReadW3CTime(s, secs); }

bool parseTimestamp(std::string_view s, std::int64_t& secs) {
    // Ten characters are a date alone; otherwise a ' ' or 'T' at index 10 and at least 19
    // characters are required, the time being read from index 11, so "hh:mm:ss" of 03:04:05 adds
    // 11045 seconds.
    if (s.size() == 10) return parseDate(s, secs);
    if (s.size() < 19 || (s[10] != ' ' && s[10] != 'T')) return false;
    std::int64_t day, tod;
    if (!parseDate(s.substr(0, 10), day) || !parseTimeOfDay(s.substr(11), tod)) return false;
    secs = day + tod;
    return true;
}

bool parseNumber(std::string_view s, Cell& out) {
    logs::W3CNumber n;
    if (!logs::ReadW3CNumber(s, n)) return false;
    out = n.integer ? Cell::integer(n.i) : Cell::real(n.d);
    return true;
}

std::string formatTime(std::int64_t secs, std::string_view f) {
    // The remainder tod always lies in [0, 86400), even for negative timestamps.
    std::int64_t day = floorDiv(secs, 86400);
    std::int64_t tod = secs - day * 86400;
    std::int64_t y;
    unsigned m, d;
    civilFromDays(day, y, m, d);
    std::string out;
    for (std::size_t k = 0; k < f.size();) {
        auto starts = [&](std::string_view tok) { return f.substr(k, tok.size()) == tok; };
        // The absolute year is zero-padded to four digits with a leading minus when negative: 987
        // gives "0987" and -45 gives "-0045". yyyy is tested before yy so four y's are not read as
        // two yy.
        if (starts("yyyy")) {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, y < 0 ? -y : y);
            std::string ys(buf, r.ptr);
            while (ys.size() < 4) ys.insert(ys.begin(), '0');
            if (y < 0) out += '-';
            out += ys;
            k += 4;
        } else if (starts("yy")) {
            // Keeps negative years non-negative: -45 gives 55.
            two(out, unsigned((y % 100 + 100) % 100));
            k += 2;
        } else if (starts("MM")) {
            two(out, m);
            k += 2;
        } else if (starts("dd")) {
            two(out, d);
            k += 2;
        } else if (starts("hh")) {
            two(out, unsigned(tod / 3600));
            k += 2;
        } else if (starts("mm")) {
            two(out, unsigned(tod / 60 % 60));
            k += 2;
        } else if (starts("ss")) {
            two(out, unsigned(tod % 60));
            k += 2;
        } else {
            // Any other character is copied as it stands.
            out += f[k++];
        }
    }
    return out;
}

void appendRendered(std::string& out, const Cell& v) {
    char buf[64];
    switch (v.type) {
        // Null appends nothing, so it renders as empty text.
        case CellType::Null: return;
        case CellType::Int: {
            auto r = std::to_chars(buf, buf + sizeof buf, v.i);
            out.append(buf, r.ptr);
            return;
        }
        case CellType::Real: {
            auto r = std::to_chars(buf, buf + sizeof buf, v.d);
            out.append(buf, r.ptr);
            return;
        }
        case CellType::Text: out += v.s; return;
        case CellType::Time: {
            std::int64_t tod = v.i - floorDiv(v.i, 86400) * 86400;
            // A value within one day of kTimeOfDayBase is a bare time of day; otherwise a value at
            // midnight shows its date only.
            if (v.i >= kTimeOfDayBase && v.i < kTimeOfDayBase + 86400)
                out += formatTime(v.i, "hh:mm:ss");
            else if (tod == 0)
                out += formatTime(v.i, "yyyy-MM-dd");
            else
                out += formatTime(v.i, "yyyy-MM-dd hh:mm:ss");
            return;
        }
    }
}

std::string renderCell(const Cell& v) {
    std::string s;
    appendRendered(s, v);
    return s;
}

namespace {

int cmpNum(const Cell& a, const Cell& b) {
    // Two Ints compare exactly; any other pair compares as doubles.
    if (a.type == CellType::Int && b.type == CellType::Int) return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
    double x = a.type == CellType::Int ? double(a.i) : a.d;
    double y = b.type == CellType::Int ? double(b.i) : b.d;
    return x < y ? -1 : x > y ? 1 : 0;
}

int cmpText(std::string_view a, std::string_view b) {
    int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool isNum(CellType t) { return t == CellType::Int || t == CellType::Real; }

// a is Text, b is not: returns compare(a, b).
int cmpTextOther(const Cell& a, const Cell& b) {
    if (isNum(b.type)) {
        Cell n;
        if (parseNumber(a.s, n)) return cmpNum(n, b);
    } else if (b.type == CellType::Time) {
        std::int64_t secs;
        if (parseTimestamp(a.s, secs)) return secs < b.i ? -1 : secs > b.i ? 1 : 0;
        if (b.i >= kTimeOfDayBase && b.i < kTimeOfDayBase + 86400 && parseTimeOfDay(a.s, secs)) {
            secs += kTimeOfDayBase;
            return secs < b.i ? -1 : secs > b.i ? 1 : 0;
        }
    }
    return cmpText(a.s, renderCell(b));
}

}  // namespace

int compareCells(const Cell& a, const Cell& b) {
    // Null sorts below every other value and equals only null.
    if (a.type == CellType::Null || b.type == CellType::Null)
        return a.type == b.type ? 0 : a.type == CellType::Null ? -1 : 1;
    if (isNum(a.type) && isNum(b.type)) return cmpNum(a, b);
    if (a.type == CellType::Text && b.type == CellType::Text) return cmpText(a.s, b.s);
    if (a.type == CellType::Time && b.type == CellType::Time) return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
    if (a.type == CellType::Text) return cmpTextOther(a, b);
    // The sign is flipped because cmpTextOther expects the text first.
    if (b.type == CellType::Text) return -cmpTextOther(b, a);
    // A timestamp against a number: seconds against the number.
    Cell x = a.type == CellType::Time ? Cell::integer(a.i) : a;
    Cell y = b.type == CellType::Time ? Cell::integer(b.i) : b;
    return cmpNum(x, y);
}

bool equalCells(const Cell& a, const Cell& b) { return compareCells(a, b) == 0; }

// Text counts when it parses as a number; Time and Null are never numeric.
bool numericOf(const Cell& v, Cell& out) {
    switch (v.type) {
        case CellType::Int:
        case CellType::Real: out = v; return true;
        case CellType::Text: return parseNumber(v.s, out);
        default: return false;
    }
}

Value toPublic(const Cell& v) {
    Value r;
    switch (v.type) {
        case CellType::Null: break;
        case CellType::Int:
            r.type = Value::Type::Integer;
            r.integer = v.i;
            break;
        case CellType::Real:
            r.type = Value::Type::Real;
            r.real = v.d;
            break;
        case CellType::Text:
            r.type = Value::Type::Text;
            r.text = std::string(v.s);
            break;
        case CellType::Time:
            r.type = Value::Type::Timestamp;
            r.integer = v.i;
            break;
    }
    return r;
}

// Inverse of toPublic: a Timestamp returns to a Time with the same seconds.
static Cell fromPublic(const Value& v) {
    switch (v.type) {
        case Value::Type::Null: return Cell();
        case Value::Type::Integer: return Cell::integer(v.integer);
        case Value::Type::Real: return Cell::real(v.real);
        case Value::Type::Text: return Cell::text(v.text);
        case Value::Type::Timestamp: return Cell::time(v.integer);
    }
    return Cell();
}

std::string Value::toString() const { return renderCell(fromPublic(*this)); }

// Values are joined by single spaces, and null renders empty, so [1, null, "a"] gives "1  a".
std::string Record::toString() const {
    std::string s;
    for (std::size_t k = 0; k < size_; ++k) {
        if (k) s += ' ';
        appendRendered(s, fromPublic(first_.get()[k]));
    }
    return s;
}

}  // namespace vantorial::query
