#include "workspace/date_format.hpp"

#include "logs/ascii.hpp"

#include <array>
#include <cctype>
#include <cstdio>
#include <vector>

namespace vantorial::workspace {
namespace {

constexpr std::array<const char*, 12> kMonthsLong = {"January", "February", "March",     "April",
                                                     "May",     "June",     "July",      "August",
                                                     "September", "October", "November", "December"};
constexpr std::array<const char*, 7> kDaysLong = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                  "Friday", "Saturday", "Sunday"};

enum class TokenKind { Literal, Day, DayName, Month, MonthName, Year };

struct Token {
    TokenKind kind = TokenKind::Literal;
    int width = 1;      // count of pattern letters
    std::string text;   // literal text
};

std::vector<Token> Tokenize(std::string_view p) {
    std::vector<Token> out;
    auto literal = [&](std::string_view s) {
        if (!out.empty() && out.back().kind == TokenKind::Literal)
            out.back().text += s;
        else
            out.push_back({TokenKind::Literal, 0, std::string(s)});
    };
    for (std::size_t i = 0; i < p.size();) {
        const char c = p[i];
        if (c == '\'') {
            if (i + 1 < p.size() && p[i + 1] == '\'') {
                literal("'");
                i += 2;
                continue;
            }
            std::string text;
            std::size_t j = i + 1;
            for (; j < p.size(); ++j) {
                if (p[j] == '\'') {
                    if (j + 1 < p.size() && p[j + 1] == '\'') {
                        text += '\'';
                        ++j;
                        continue;
                    }
                    break;
                }
                text += p[j];
            }
            literal(text);
            i = j + 1;
            continue;
        }
        if (c == 'd' || c == 'M' || c == 'y') {
            std::size_t j = i;
            while (j < p.size() && p[j] == c) ++j;
            const int n = static_cast<int>(j - i);
            Token t;
            t.width = n;
            if (c == 'd') t.kind = n >= 3 ? TokenKind::DayName : TokenKind::Day;
            if (c == 'M') t.kind = n >= 3 ? TokenKind::MonthName : TokenKind::Month;
            if (c == 'y') t.kind = TokenKind::Year;
            out.push_back(t);
            i = j;
            continue;
        }
        literal(std::string_view(&p[i], 1));
        ++i;
    }
    return out;
}

std::string Name(const char* full, int width) {
    return width >= 4 ? std::string(full) : std::string(full, 3);
}

// Reads minDigits to maxDigits digits.
bool ReadNumber(std::string_view text, std::size_t& pos, int minDigits, int maxDigits, int& value) {
    int n = 0;
    value = 0;
    while (pos < text.size() && n < maxDigits && std::isdigit(static_cast<unsigned char>(text[pos]))) {
        value = value * 10 + (text[pos] - '0');
        ++pos;
        ++n;
    }
    return n >= minDigits;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
    return s;
}

}  // namespace

std::string FourDigitYearPattern(std::string_view pattern) {
    std::string out;
    bool quoted = false;
    for (std::size_t i = 0; i < pattern.size();) {
        const char c = pattern[i];
        if (c == '\'') {
            quoted = !quoted;
            out += c;
            ++i;
            continue;
        }
        if (!quoted && c == 'y') {
            while (i < pattern.size() && pattern[i] == 'y') ++i;
            out += "yyyy";
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

PatternDateFormat::PatternDateFormat(const std::string& pattern) : pattern_(FourDigitYearPattern(pattern)) {}

std::string PatternDateFormat::format(double dateTime) const {
    const CivilDate d = DecodeDate(dateTime);
    std::string out;
    char buf[16];
    for (const Token& t : Tokenize(pattern_)) {
        switch (t.kind) {
            case TokenKind::Literal: out += t.text; break;
            case TokenKind::Day:
                std::snprintf(buf, sizeof buf, t.width >= 2 ? "%02d" : "%d", d.day);
                out += buf;
                break;
            case TokenKind::Month:
                std::snprintf(buf, sizeof buf, t.width >= 2 ? "%02d" : "%d", d.month);
                out += buf;
                break;
            case TokenKind::MonthName: out += Name(kMonthsLong[d.month - 1], t.width); break;
            case TokenKind::DayName: {
                // 1899-12-30 was a Saturday (index 5 from Monday).
                const long long days = static_cast<long long>(EncodeDate(d));
                out += Name(kDaysLong[static_cast<std::size_t>(((days % 7) + 7 + 5) % 7)], t.width);
                break;
            }
            case TokenKind::Year:
                std::snprintf(buf, sizeof buf, "%04d", d.year);
                out += buf;
                break;
        }
    }
    return out;
}

std::optional<double> PatternDateFormat::parse(std::string_view raw) const {
    const std::string_view text = Trim(raw);
    int day = 0, month = 0, year = 0;
    std::size_t pos = 0;
    for (const Token& t : Tokenize(pattern_)) {
        switch (t.kind) {
            case TokenKind::Literal:
                if (text.substr(pos, t.text.size()) != t.text) return std::nullopt;
                pos += t.text.size();
                break;
            case TokenKind::Day:
                if (!ReadNumber(text, pos, t.width >= 2 ? 2 : 1, 2, day)) return std::nullopt;
                break;
            case TokenKind::Month:
                if (!ReadNumber(text, pos, t.width >= 2 ? 2 : 1, 2, month)) return std::nullopt;
                break;
            case TokenKind::Year:
                if (!ReadNumber(text, pos, 4, 4, year)) return std::nullopt;
                break;
            case TokenKind::MonthName: {
                bool found = false;
                // Full names first so that "May"/"March" and their abbreviations both read.
                for (int full = 1; full >= 0 && !found; --full)
                    for (std::size_t m = 0; m < kMonthsLong.size(); ++m) {
                        const std::string name = Name(kMonthsLong[m], full ? 4 : 3);
                        if (logs::StartsWithNoCase(text.substr(pos), name)) {
                            month = static_cast<int>(m) + 1;
                            pos += name.size();
                            found = true;
                            break;
                        }
                    }
                if (!found) return std::nullopt;
                break;
            }
            case TokenKind::DayName: {
                bool found = false;
                for (int full = 1; full >= 0 && !found; --full)
                    for (const char* dayName : kDaysLong) {
                        const std::string name = Name(dayName, full ? 4 : 3);
                        if (logs::StartsWithNoCase(text.substr(pos), name)) {
                            pos += name.size();
                            found = true;
                            break;
                        }
                    }
                if (!found) return std::nullopt;
                break;
            }
        }
    }
    if (pos != text.size() || !IsValidDate(year, month, day)) return std::nullopt;
    return EncodeDate({year, month, day});
}

}  // namespace vantorial::workspace
