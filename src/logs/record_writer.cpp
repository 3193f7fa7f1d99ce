#include "record_writer.hpp"

#include "ascii.hpp"
#include "canonical.hpp"
#include "civil_date.hpp"

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantorial::logs::detail {
namespace {

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(std::int64_t y, unsigned m) {
    static const unsigned dm[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : dm[m - 1];
}

// Reads 1..maxDigits decimal digits.
bool readNumber(const char*& p, const char* end, int maxDigits, int& value) {
    int n = 0;
    value = 0;
    while (p < end && *p >= '0' && *p <= '9' && n < maxDigits) {
        value = value * 10 + (*p - '0');
        ++p;
        ++n;
    }
    return n > 0;
}

bool expect(const char*& p, const char* end, char c) {
    if (p < end && *p == c) {
        ++p;
        return true;
    }
    return false;
}

inline void put2(std::string& out, unsigned v) {
    out.push_back(char('0' + v / 10));
    out.push_back(char('0' + v % 10));
}

}  // namespace

bool AppendUtcMoment(std::string_view stamp, std::string_view zone, std::string& out, std::string& error) {
    char buf[64];
    if (stamp.size() >= sizeof buf) {
        error = "timestamp too long";
        return false;
    }
    std::memcpy(buf, stamp.data(), stamp.size());
    std::size_t len = stamp.size();

    // A month name at characters 5 to 7 is replaced by its number where it
    // first occurs (in any case).
    if (len >= 7) {
        for (int m = 0; m < 12; ++m) {
            if (std::memcmp(buf + 4, kMonths[m], 3) != 0) continue;
            for (std::size_t i = 0; i + 3 <= len; ++i) {
                if (AsciiLower(buf[i]) == AsciiLower(kMonths[m][0]) &&
                    AsciiLower(buf[i + 1]) == AsciiLower(kMonths[m][1]) &&
                    AsciiLower(buf[i + 2]) == AsciiLower(kMonths[m][2])) {
                    buf[i] = char('0' + (m + 1) / 10);
                    buf[i + 1] = char('0' + (m + 1) % 10);
                    std::memmove(buf + i + 2, buf + i + 3, len - i - 3);
                    --len;
                    break;
                }
            }
            break;
        }
    }

    const char* p = buf + (len ? 1 : 0);
    const char* end = buf + len;
    int day, month, year, hour, minute, second;
    bool ok = readNumber(p, end, 2, day) && expect(p, end, '/') && readNumber(p, end, 2, month) &&
              expect(p, end, '/') && readNumber(p, end, 4, year) && expect(p, end, ':') &&
              readNumber(p, end, 2, hour) && expect(p, end, ':') && readNumber(p, end, 2, minute) &&
              expect(p, end, ':') && readNumber(p, end, 2, second) && p == end;
    ok = ok && year >= 1 && month >= 1 && month <= 12 && day >= 1 &&
         static_cast<unsigned>(day) <= daysInMonth(year, static_cast<unsigned>(month)) && hour < 24 && minute < 60 &&
         second < 60;
    if (!ok) {
        error = "cannot read the timestamp '" + std::string(stamp) + "'";
        return false;
    }

    // The zone is "+hhmm" or "-hhmm" (then "]"): no place on earth is more than
    // 14 hours from UTC, and an hour has 60 minutes.
    auto digit = [&](std::size_t i) { return i < zone.size() && zone[i] >= '0' && zone[i] <= '9'; };
    const bool zoneShaped = (zone.size() == 5 || (zone.size() == 6 && zone[5] == ']')) &&
                            (zone[0] == '+' || zone[0] == '-') && digit(1) && digit(2) && digit(3) && digit(4);
    const int zoneHours = zoneShaped ? (zone[1] - '0') * 10 + (zone[2] - '0') : 0;
    const int zoneMinutes = zoneShaped ? (zone[3] - '0') * 10 + (zone[4] - '0') : 0;
    if (!zoneShaped || zoneHours > 14 || zoneMinutes > 59 || (zoneHours == 14 && zoneMinutes > 0)) {
        error = "cannot read the time zone '" + std::string(zone) + "'";
        return false;
    }
    const int offset = zoneHours * 3600 + zoneMinutes * 60;

    std::int64_t t = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                     hour * 3600 + minute * 60 + second;
    if (zone[0] == '+')
        t -= offset;
    else if (zone[0] == '-')
        t += offset;

    std::int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    std::int64_t secs = t - days * 86400;
    std::int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    if (y < 1 || y > 9999) {
        error = "timestamp out of range '" + std::string(stamp) + "'";
        return false;
    }
    out.push_back(char('0' + y / 1000));
    out.push_back(char('0' + y / 100 % 10));
    out.push_back(char('0' + y / 10 % 10));
    out.push_back(char('0' + y % 10));
    out.push_back('-');
    put2(out, m);
    out.push_back('-');
    put2(out, d);
    out.push_back(' ');
    put2(out, static_cast<unsigned>(secs / 3600));
    out.push_back(':');
    put2(out, static_cast<unsigned>(secs / 60 % 60));
    out.push_back(':');
    put2(out, static_cast<unsigned>(secs % 60));
    return true;
}

namespace {
inline bool blank(char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 1 && u <= 32;
}

void appendPart(std::string_view v, std::string& out) {
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && blank(v.back())) v.remove_suffix(1);
    AppendValue(v, out);
}
}  // namespace

void AppendRequest(std::string_view requestLine, std::string& out, std::size_t* stemAt, std::size_t* stemLen) {
    // The protocol is the last " HTTP/" (a path or query may itself hold "HTTP").
    std::string_view r = requestLine;
    auto http = requestLine.rfind(" HTTP/");
    if (http != std::string_view::npos) {
        r = requestLine.substr(0, http);
    } else if ((http = requestLine.find("HTTP")) != std::string_view::npos) {
        r = requestLine.substr(0, http ? http - 1 : 0);
    }

    while (!r.empty() && blank(r.front())) r.remove_prefix(1);
    std::size_t sp = 0;
    while (sp < r.size() && !blank(r[sp])) ++sp;
    std::string_view method = r.substr(0, sp);
    std::string_view rest = r.substr(sp);
    std::string_view stem = rest, query;
    auto q = rest.find('?');
    if (q != std::string_view::npos) {
        stem = rest.substr(0, q);
        query = rest.substr(q + 1);
    }
    appendPart(method, out);
    if (stemAt) *stemAt = out.size() + 1;
    appendPart(stem, out);
    if (stemLen) *stemLen = out.size() - *stemAt;
    appendPart(query, out);
}

const W3CRecordCheck& CanonicalRecordCheck(bool withCountry) {
    static const W3CRecordCheck plain(kFieldsLine), country(kFieldsLineWithCountry);
    return withCountry ? country : plain;
}

bool KeepRecord(const W3CRecordCheck& check, std::string& out, std::size_t start, std::string& error) {
    std::string_view record(out.data() + start, out.size() - start);
    if (record.size() >= 2 && record.substr(record.size() - 2) == "\r\n") record.remove_suffix(2);
    if (check.check(record, error)) return true;
    out.resize(start);
    return false;
}

void AppendValue(std::string_view value, std::string& out) {
    out.push_back(' ');
    if (value.empty()) {
        out.push_back('-');
        return;
    }
    const std::size_t start = out.size();
    out.append(value);
    // Blanks (bytes 1..32) become "+", sixteen bytes at a time where SSE2 is there.
    char* p = out.data() + start;
    char* const end = p + value.size();
#if defined(__SSE2__)
    const __m128i one = _mm_set1_epi8(1), top = _mm_set1_epi8(31), plus = _mm_set1_epi8('+');
    for (; end - p >= 16; p += 16) {
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i x = _mm_sub_epi8(b, one);  // blanks 1..32 become 0..31
        __m128i blank = _mm_cmpeq_epi8(_mm_min_epu8(x, top), x);
        if (_mm_movemask_epi8(blank) == 0) continue;
        b = _mm_or_si128(_mm_andnot_si128(blank, b), _mm_and_si128(blank, plus));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), b);
    }
#endif
    for (; p < end; ++p)
        if (static_cast<unsigned char>(*p - 1) < 32) *p = '+';
}

bool MomentWriter::append(std::string_view stamp, std::string_view zone, std::string& out, std::string& error) {
    // The common shape "[dd/Mon/yyyy:hh:mm:ss": a day already seen only needs its time.
    auto two = [&](std::size_t i, int& v) {
        const char a = stamp[i], b = stamp[i + 1];
        if (a < '0' || a > '9' || b < '0' || b > '9') return false;
        v = (a - '0') * 10 + (b - '0');
        return true;
    };
    int h = 0, m = 0, sec = 0;
    const bool shaped = stamp.size() == 21 && stamp[12] == ':' && stamp[15] == ':' && stamp[18] == ':' && two(13, h) &&
                        two(16, m) && two(19, sec) && h < 24 && m < 60 && sec < 60;
    if (shaped && valid_ && stamp.compare(0, 12, day_) == 0 && zone == zone_) {
        const std::int64_t t = base_ + h * 3600 + m * 60 + sec;
        if (t >= dayStart_ && t < dayStart_ + 86400) {
            const auto secs = static_cast<unsigned>(t - dayStart_);
            out += date_;
            put2(out, secs / 3600);
            out.push_back(':');
            put2(out, secs / 60 % 60);
            out.push_back(':');
            put2(out, secs % 60);
            return true;
        }
    }
    const std::size_t at = out.size();
    if (!AppendUtcMoment(stamp, zone, out, error)) return false;
    valid_ = false;
    if (shaped) {
        // Remember the day: its date text and where local midnight falls in UTC.
        const char* r = out.data() + at;  // "yyyy-mm-dd hh:mm:ss"
        auto num = [&](int i, int n) {
            int v = 0;
            for (int k = 0; k < n; ++k) v = v * 10 + (r[i + k] - '0');
            return v;
        };
        dayStart_ =
            daysFromCivil(num(0, 4), static_cast<unsigned>(num(5, 2)), static_cast<unsigned>(num(8, 2))) * 86400;
        base_ = dayStart_ + num(11, 2) * 3600 + num(14, 2) * 60 + num(17, 2) - (h * 3600 + m * 60 + sec);
        date_.assign(r, 11);
        day_.assign(stamp.substr(0, 12));
        zone_.assign(zone);
        valid_ = true;
    }
    return true;
}

}  // namespace vantorial::logs::detail
