#include "report/html_text.hpp"

#include "logs/hex.hpp"

namespace vantorial::report {
namespace {

// What each byte becomes; nullptr keeps it. '+' is handled by the cell variant.
inline const char* replacement(unsigned char c) {
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    default: return nullptr;
    }
}

// True for bytes that need a look: markup, quotes, backslash, controls, and the
// lead byte of U+2028/U+2029 (E2 80 A8/A9), which end a line in older script parsers.
constexpr bool special(unsigned char c, bool plus) {
    return c < 0x20 || c == 0x7F || c == '&' || c == '<' || c == '>' || c == '"' || c == '\'' || c == '\\' ||
           c == 0xE2 || (plus && c == '+');
}

struct SpecialTable {
    bool cell[256];
    bool plain[256];
    constexpr SpecialTable() : cell(), plain() {
        for (int i = 0; i < 256; ++i) {
            cell[i] = special(static_cast<unsigned char>(i), true);
            plain[i] = special(static_cast<unsigned char>(i), false);
        }
    }
};
constexpr SpecialTable kSpecial;

template <bool Cell>
void append(std::string& out, std::string_view text) {
    const bool* table = Cell ? kSpecial.cell : kSpecial.plain;
    const char* p = text.data();
    const char* end = p + text.size();
    const char* run = p;
    while (p < end) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (!table[c]) {
            ++p;
            continue;
        }
        out.append(run, p);
        if (Cell && c == '+') {
            out.push_back(' ');
            ++p;
        } else if (c == 0xE2) {
            if (end - p >= 3 && static_cast<unsigned char>(p[1]) == 0x80 &&
                (static_cast<unsigned char>(p[2]) == 0xA8 || static_cast<unsigned char>(p[2]) == 0xA9)) {
                out += static_cast<unsigned char>(p[2]) == 0xA8 ? "\\u2028" : "\\u2029";
                p += 3;
            } else {
                out.push_back(*p++);
            }
        } else if (const char* r = replacement(c)) {
            out += r;
            ++p;
        } else {
            // Other control characters: a hexadecimal escape keeps them out of the source text.
            out += "\\x";
            logs::AppendHexByte(out, c);
            ++p;
        }
        run = p;
    }
    out.append(run, end);
}

}  // namespace

void AppendScriptHtml(std::string& out, std::string_view text) { append<false>(out, text); }

void AppendCellText(std::string& out, std::string_view value) { append<true>(out, value); }

void AppendPercentEncoded(std::string& out, std::string_view value) {
    for (char ch : value) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            logs::AppendHexByte(out, c);
        }
    }
}

namespace {

// The length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), 0 when it is not one.
std::size_t utf8Sequence(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    const auto cont = [&](std::size_t i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
        if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
        if (c == 0xF4 && p[1] >= 0x90) return 0;  // beyond U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

bool AppendJsonString(std::string& out, std::string_view text) {
    out.push_back('"');
    bool utf8 = true;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    const auto* run = p;
    const auto flush = [&](const unsigned char* to) { out.append(reinterpret_cast<const char*>(run), to - run); };
    while (p < end) {
        const unsigned char c = *p;
        if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c < 0x7F) {
            ++p;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t n = utf8Sequence(p, end);
            if (n == 0) {
                // Shown as the replacement character; the caller sends the exact bytes beside it.
                utf8 = false;
                flush(p);
                out += "\\ufffd";
                ++p;
                run = p;
            } else if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
                flush(p);
                out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
                p += 3;
                run = p;
            } else {
                p += n;
            }
            continue;
        }
        flush(p);
        if (c == '"')
            out += "\\\"";
        else if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else {
            out += "\\u00";
            logs::AppendHexByte(out, c);
        }
        ++p;
        run = p;
    }
    flush(end);
    out.push_back('"');
    return utf8;
}

}  // namespace vantorial::report
