// Values inside the engine: a small copyable cell whose text is a view into a
// column dictionary, a literal of the query or a scratch arena that outlives
// the evaluation. Comparison and conversion rules of the dialect live here.
#pragma once

#include "logs/civil_date.hpp"
#include "query/log_query.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vantorial::query {

enum class CellType : std::uint8_t { Null, Int, Real, Text, Time };

//! A typed cell. Time holds seconds since 1970-01-01 00:00:00 (UTC); a time of
//! day alone lies on day 0000-01-01 (kTimeOfDayBase + seconds).
struct Cell {
    CellType type = CellType::Null;
    union {
        std::int64_t i;
        double d;
    };
    std::string_view s;

    Cell() : i(0) {}
    static Cell null() { return Cell(); }
    static Cell integer(std::int64_t v) {
        Cell r;
        r.type = CellType::Int;
        r.i = v;
        return r;
    }
    static Cell real(double v) {
        Cell r;
        r.type = CellType::Real;
        r.d = v;
        return r;
    }
    static Cell text(std::string_view v) {
        Cell r;
        r.type = CellType::Text;
        r.s = v;
        return r;
    }
    static Cell time(std::int64_t secs) {
        Cell r;
        r.type = CellType::Time;
        r.i = secs;
        return r;
    }
    bool isNull() const { return type == CellType::Null; }
};

//! 0000-01-01 00:00:00 in seconds since 1970: the day a time of day lies on.
inline constexpr std::int64_t kTimeOfDayBase = -62167219200LL;

//! Days since 1970-01-01 of a proleptic Gregorian date, and back.
using logs::civilFromDays;
using logs::daysFromCivil;

//! "yyyy-mm-dd" to seconds at midnight; false when the text is not such a date.
bool parseDate(std::string_view s, std::int64_t& secs);
//! "hh:mm:ss" with an optional fraction (dropped) to seconds of the day.
bool parseTimeOfDay(std::string_view s, std::int64_t& secs);
//! "yyyy-mm-dd", "yyyy-mm-dd hh:mm:ss" or "yyyy-mm-ddThh:mm:ss" to seconds.
bool parseTimestamp(std::string_view s, std::int64_t& secs);
//! A whole decimal integer or real number (surrounding blanks not allowed).
bool parseNumber(std::string_view s, Cell& out);

//! Renders as the table reader does (see Value::toString).
std::string renderCell(const Cell& v);
void appendRendered(std::string& out, const Cell& v);
//! Formats a timestamp with the tokens yyyy, yy, MM, dd, hh, mm, ss; other
//! characters are copied.
std::string formatTime(std::int64_t secs, std::string_view format);

//! Total order used by comparisons, ORDER BY and MIN/MAX: null below every
//! value; numbers numerically; a text against a number or timestamp is read as
//! one when it can be, else the other side is compared as its text.
int compareCells(const Cell& a, const Cell& b);
bool equalCells(const Cell& a, const Cell& b);

//! Numeric reading for SUM/AVG/TO_INT: false for null and for text that is no number.
bool numericOf(const Cell& v, Cell& out);

Value toPublic(const Cell& v);

}  // namespace vantorial::query
