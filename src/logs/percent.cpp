#include "percent.hpp"

#include "hex.hpp"
#include "utf8.hpp"

namespace vantorial::logs {
namespace {
// How decoded bytes are written: structure-protected (a space as "+", a
// control byte as its "%XX" text), protected for a second pass, or exact.
enum class Mode { Protect, ProtectForNextPass, Exact };

// Appends a decoded byte unless it would act as structure.
inline void putDecoded(std::string& out, unsigned char b, Mode mode) {
    const bool protect = mode == Mode::ProtectForNextPass;
    if (mode == Mode::Exact) {
        out.push_back(static_cast<char>(b));
    } else if (b == ' ') {
        out.push_back('+');
    } else if (b < 0x20 || b == 0x7F) {
        out += protect ? "%25" : "%";
        AppendHexByte(out, b);
    } else {
        out.push_back(static_cast<char>(b));
    }
}

void putCodePoint(std::string& out, char32_t cp, Mode protect) {
    if (cp < 0x80) {
        putDecoded(out, static_cast<unsigned char>(cp), protect);
    } else {
        AppendUtf8(out, cp);
    }
}

// Reads "uXXXX" at `p` (p points after '%'); -1 when the digits are not hex.
inline long readUnit(const char* p, const char* end) {
    if (end - p < 5) return -1;
    long v = 0;
    for (int k = 1; k <= 4; ++k) {
        int h = HexValue(p[k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// Characters dropped after a bad "%": up to `n`, but never a tab or a line
// break, which separate fields and records.
inline const char* skipBad(const char* p, const char* end, int n) {
    while (n-- > 0 && p < end && *p != '\t' && *p != '\r' && *p != '\n') ++p;
    return p;
}

void decodeAppend(std::string_view in, std::string& out, Mode protect) {
    const char* p = in.data();
    const char* end = p + in.size();
    while (p < end) {
        const char* pct = static_cast<const char*>(std::char_traits<char>::find(p, end - p, '%'));
        if (!pct) {
            out.append(p, end - p);
            return;
        }
        out.append(p, pct - p);
        p = pct + 1;
        if (p < end && (*p == 'u' || *p == 'U')) {
            long u = readUnit(p, end);
            if (u < 0) {
                p = skipBad(p, end, 5);
                continue;
            }
            p += 5;
            char32_t cp = static_cast<char32_t>(u);
            if (cp >= 0xD800 && cp <= 0xDBFF && end - p >= 6 && p[0] == '%' && (p[1] == 'u' || p[1] == 'U')) {
                long lo = readUnit(p + 1, end);
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
                    p += 6;
                }
            }
            if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
            putCodePoint(out, cp, protect);
            continue;
        }
        int hi = p < end ? HexValue(*p) : -1;
        int lo = p + 1 < end ? HexValue(p[1]) : -1;
        if (hi < 0 || lo < 0) {
            p = skipBad(p, end, 2);
            continue;
        }
        putDecoded(out, static_cast<unsigned char>(hi * 16 + lo), protect);
        p += 2;
    }
}

}  // namespace

void PercentDecodeAppend(std::string_view in, std::string& out, bool protectForNextPass) {
    decodeAppend(in, out, protectForNextPass ? Mode::ProtectForNextPass : Mode::Protect);
}

std::string PercentDecodeExact(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    decodeAppend(in, out, Mode::Exact);
    return out;
}

std::string PercentDecode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    PercentDecodeAppend(in, out);
    return out;
}

std::string PercentDecodeTwice(std::string_view in) {
    std::string once;
    once.reserve(in.size());
    PercentDecodeAppend(in, once, true);
    return PercentDecode(once);
}

}  // namespace vantorial::logs
