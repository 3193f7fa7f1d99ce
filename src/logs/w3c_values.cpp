/*
 * Judges the values and record lines of a W3C extended log against the field list of its #Fields
 * line. A field's lower-case name fixes its type (date, time, number or text), the Read functions
 * parse one value of each type, and W3CValueFits picks among them. W3CRecordCheck keeps the
 * position and type of each typed field, then check cuts a record into values, counts them and
 * tests only the typed ones.
 */
#include "w3c_values.hpp"

#include "ascii.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "civil_date.hpp"

namespace vantorial::logs {
namespace {

// Reads exactly `n` decimal digits starting at `at` into `out`; a short string or any non-digit
// fails and leaves `out` untouched.
bool digits(std::string_view s, std::size_t at, std::size_t n, unsigned& out) {
    if (at + n > s.size()) return false;
    unsigned v = 0;
    for (std::size_t k = at; k < at + n; ++k) {
        const char c = s[k];
        if (c < '0' || c > '9') return false;
        v = v * 10 + unsigned(c - '0');
    }
    out = v;
    return true;
}

// Gregorian leap rule: 2000-02-29 and 2024-02-29 pass, while 1900-02-29 fails because 1900 is
// divisible by 100 but not by 400.
bool validDate(std::int64_t y, unsigned m, unsigned d) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= kDays[m - 1] + (m == 2 && leap ? 1u : 0u);
}

// Names are also cut at carriage returns, so a #Fields line read with a trailing CR yields no name
// ending in CR; values are cut only at spaces and tabs.
inline bool nameBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
inline bool valueSeparator(char c) { return c == ' ' || c == '\t'; }

// A value as a message shows it: control bytes as "?", long ones cut.
std::string shown(std::string_view v) {
    constexpr std::size_t kShown = 40;
    std::string s(v.substr(0, kShown));
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
    // The mark follows the 40 kept bytes, so a 50-byte value shows as its first 40 bytes and
    // "...".
    if (v.size() > kShown) s += "...";
    return s;
}

// The phrase carries its article so messages read "... is not a date"; a Text value never fails a
// check, so its entry is only a fallback.
const char* typeName(W3CValueType t) {
    switch (t) {
        case W3CValueType::Date: return "a date";
        case W3CValueType::Time: return "a time of day";
        case W3CValueType::Number: return "a number";
        case W3CValueType::Text: break;
    }
    return "text";
}

}  // namespace

W3CValueType W3CFieldType(std::string_view lower) {
    if (lower == "date") return W3CValueType::Date;
    if (lower == "time") return W3CValueType::Time;
    // Names match only exactly and in lower case, so callers lower a name first, as the
    // constructor below does.
    static const char* const kNumeric[] = {"sc-status",       "sc-substatus",
                                           "sc-win32-status", "sc-bytes",
                                           "cs-bytes",        "bytes",
                                           "time-taken",      "s-port",
                                           "c-port",          "cached",
                                           "sc-content-len",  "sc-range-start",
                                           "sc-range-end",    "time-to-first-byte"};
    for (const char* n : kNumeric)
        if (lower == n) return W3CValueType::Number;
    return W3CValueType::Text;
}

bool ReadW3CDate(std::string_view s, std::int64_t& days) {
    unsigned y, m, d;
    // Exactly ten characters: "2024-2-29" fails on length and "2023-02-29" fails in validDate.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !digits(s, 0, 4, y) || !digits(s, 5, 2, m) ||
        !digits(s, 8, 2, d) || !validDate(y, m, d))
        return false;
    days = daysFromCivil(y, m, d);
    return true;
}

bool ReadW3CTime(std::string_view s, std::int64_t& secs) {
    unsigned h, m, sec;
    // Example: "01:02:03" gives 3723 seconds; a seconds field of 60 admits a leap second, so
    // "23:59:60" gives 86400.
    if (s.size() < 8 || s[2] != ':' || s[5] != ':' || !digits(s, 0, 2, h) || !digits(s, 3, 2, m) ||
        !digits(s, 6, 2, sec) || h > 23 || m > 59 || sec > 60)
        return false;
    if (s.size() > 8) {
        // A fraction needs the dot and at least one digit: "12:00:00.5" reads as 43200, while
        // "12:00:00." and "12:00:00Z" fail.
        if (s[8] != '.' || s.size() == 9) return false;
        for (std::size_t k = 9; k < s.size(); ++k)
            if (s[k] < '0' || s[k] > '9') return false;
    }
    secs = h * 3600 + m * 60 + sec;
    return true;
}

bool ReadW3CNumber(std::string_view s, W3CNumber& out) {
    if (s.empty()) return false;
    const char* b = s.data();
    const char* e = b + s.size();
    // std::from_chars takes no leading plus, so it is skipped here; a lone "+" leaves an empty
    // range that both parses reject.
    if (*b == '+') ++b;
    std::int64_t iv;
    auto [p, ec] = std::from_chars(b, e, iv);
    // The integer parse comes first: "1.5" stops at the dot, and "99999999999999999999" overflows
    // int64, so both fall through and read as reals.
    if (ec == std::errc() && p == e && b != e) {
        out.integer = true;
        out.i = iv;
        return true;
    }
    double dv;
    auto [p2, ec2] = std::from_chars(b, e, dv, std::chars_format::fixed | std::chars_format::scientific);
    // isfinite keeps infinity and NaN, which from_chars reads from text such as "inf" or "nan",
    // out of the numbers.
    if (ec2 == std::errc() && p2 == e && std::isfinite(dv)) {
        out.integer = false;
        out.d = dv;
        return true;
    }
    return false;
}

bool W3CValueFits(W3CValueType type, std::string_view text) {
    // Scratch outputs: only whether the parse succeeds matters here. "-" gets no special case, so
    // callers must skip it first.
    std::int64_t t;
    W3CNumber n;
    switch (type) {
        case W3CValueType::Text: return true;
        case W3CValueType::Number: return ReadW3CNumber(text, n);
        case W3CValueType::Date: return ReadW3CDate(text, t);
        case W3CValueType::Time: return ReadW3CTime(text, t);
    }
    return false;
}

std::vector<std::string> W3CFieldNames(std::string_view fieldsLine) {
    // The prefix is matched in any letter case and removed only when present, so a bare list of
    // names works too. Example: "#Fields: date  time\r" yields "date" and "time".
    if (fieldsLine.size() >= 8 && LowerAscii(fieldsLine.substr(0, 8)) == "#fields:") fieldsLine.remove_prefix(8);
    std::vector<std::string> names;
    std::size_t p = 0;
    while (p < fieldsLine.size()) {
        while (p < fieldsLine.size() && nameBlank(fieldsLine[p])) ++p;
        const std::size_t b = p;
        while (p < fieldsLine.size() && !nameBlank(fieldsLine[p])) ++p;
        if (p > b) names.emplace_back(fieldsLine.substr(b, p - b));
    }
    return names;
}

std::string W3CFieldsProblem(std::string_view fieldsLine) {
    const std::vector<std::string> names = W3CFieldNames(fieldsLine);
    // Only the first problem found is reported.
    if (names.empty()) return "its #Fields line names no field";
    std::vector<std::string> seen;
    for (const std::string& name : names) {
        // Splitting has already removed spaces, tabs and carriage returns, so this catches other
        // control bytes such as LF or NUL and every byte from 127 up.
        for (char c : name)
            if (static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 127)
                return "its #Fields line holds a field name with a byte that is not printable ASCII (\"" + shown(name) +
                       "\")";
        if (name == "-") return "its #Fields line holds \"-\" where a field name belongs";
        // Compared in lower case, so "Date" after "date" counts as the same name repeated.
        std::string lower = LowerAscii(name);
        if (std::find(seen.begin(), seen.end(), lower) != seen.end())
            return "its #Fields line names the field \"" + name + "\" twice";
        seen.push_back(std::move(lower));
    }
    return {};
}

// names_ keeps every name, duplicates included, so a position stored in typed_ is the index of
// that field's value in a record.
W3CRecordCheck::W3CRecordCheck(std::string_view fieldsLine) : names_(W3CFieldNames(fieldsLine)) {
    std::vector<std::string> seen;
    for (std::size_t k = 0; k < names_.size(); ++k) {
        std::string lower = LowerAscii(names_[k]);
        // A later copy of a repeated name stays untyped and accepts any value.
        if (std::find(seen.begin(), seen.end(), lower) != seen.end()) continue;  // the reader reads the first
        const W3CValueType type = W3CFieldType(lower);
        // typed_ fills in ascending position order, which lets check match values to it with one
        // forward index.
        if (type != W3CValueType::Text) typed_.emplace_back(k, type);
        seen.push_back(std::move(lower));
    }
}

bool W3CRecordCheck::check(std::string_view record, std::string& why) const {
    if (names_.empty()) {
        why = "no #Fields line lays out the record";
        return false;
    }
    // A leading "#" fails even when the value count would match.
    if (!record.empty() && record[0] == '#') {
        why = "a record that begins with \"#\" reads as a directive";
        return false;
    }
    // The values, cut as the reader cuts them; a wrong count is told before a wrong value.
    std::size_t count = 0, next = 0, badAt = 0;
    std::string_view bad;
    const char* p = record.data();
    const char* const e = p + record.size();
    // One value beginning at `f`: a typed one is read to its end and checked.
    const auto value = [&](const char* f) {
        // Values arrive in record order, so the next typed field is due exactly when its position
        // equals `count`; values past the last field are only counted.
        if (next < typed_.size() && typed_[next].first == count) {
            const char* end = f;
            while (end < e && !valueSeparator(*end)) ++end;
            const std::string_view v(f, std::size_t(end - f));
            // Only the first bad value is kept, so the message names the leftmost one; "-" stands
            // for no value and always passes.
            if (bad.empty() && v != "-" && !W3CValueFits(typed_[next].second, v)) {
                bad = v;
                badAt = next;
            }
            ++next;
        }
        ++count;
    };
#if defined(__SSE2__)
    // Most records hold no carriage return: their values begin where a byte that
    // is no separator follows a separator or the start, found sixteen bytes at a
    // time, so that a text value costs no more than its bit.
    if (std::memchr(p, '\r', record.size()) == nullptr) {
        const std::size_t n = record.size();
        const __m128i space = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t');
        // Starting at 1 makes a record whose first byte is a value byte count that byte as a value
        // start.
        unsigned before = 1;  // whether the byte before the block is a separator
        for (std::size_t i = 0; i < n; i += 16) {
            unsigned separators = 0, valid = 0xFFFF;
            if (n - i >= 16) {
                const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
                // Bit k is set when byte i+k is a space or a tab.
                separators =
                    unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, space), _mm_cmpeq_epi8(block, tab))));
            } else {
                // A tail shorter than 16 bytes is tested byte by byte, so no load reads past the
                // record; `valid` masks its unused bits, for 5 bytes 0b11111.
                for (std::size_t k = 0; k < n - i; ++k)
                    if (valueSeparator(p[i + k])) separators |= 1u << k;
                valid = (1u << (n - i)) - 1;
            }
            // A value starts at bit k when byte k is no separator and byte k-1 is one; bit 0 takes
            // the previous block's last byte from `before`. Example: "a b" gives separators 0b010,
            // shifted and or-ed 0b101, so starts 0b101: values at 0 and 2.
            unsigned starts = ~separators & ((separators << 1) | before) & valid;
            before = (separators >> 15) & 1;
            // Each pass clears the lowest set bit, so `value` sees the starts left to right.
            for (; starts; starts &= starts - 1) value(p + i + unsigned(std::countr_zero(starts)));
        }
    } else
#endif
    {
        while (p < e && (valueSeparator(*p) || *p == '\r')) ++p;
        // Here a carriage return is skipped only where a value would start, so "a \rb" holds two
        // values and a trailing " \r" adds none; the SIMD path would count such a CR as a value,
        // hence the memchr test that routes records holding one here.
        while (p < e) {
            value(p);
            while (p < e && !valueSeparator(*p)) ++p;
            while (p < e && (valueSeparator(*p) || *p == '\r')) ++p;
        }
    }
    // Example: a record of four values under three fields gives "expected 3 values, found 4".
    if (count != names_.size()) {
        why = "expected " + std::to_string(names_.size()) + " values, found " + std::to_string(count);
        return false;
    }
    if (!bad.empty()) {
        // The field is named as written in #Fields, giving for instance: sc-status '2x0' is not a
        // number.
        why = names_[typed_[badAt].first] + " '" + shown(bad) + "' is not " + typeName(typed_[badAt].second);
        return false;
    }
    return true;
}

}  // namespace vantorial::logs
