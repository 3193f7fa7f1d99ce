// Names shown on a terminal or in tab-separated lines. A provider, endpoint,
// bucket, container or file name comes from the user or a remote service and
// may hold any byte; printed raw, a tab or line feed would split a line and an
// ESC would drive the terminal. Every command prints such names through
// EscapeName, one reversible convention: "\\" for a backslash, "\t", "\n" and
// "\r", and "\xHH" (two upper-case hex digits) for every other byte below 0x20,
// 0x7F, the bytes of a C1 control (U+0080 to U+009F) and every byte that is not
// part of well-formed UTF-8. All other bytes, UTF-8 text included, are themselves.
#pragma once

#include "logs/hex.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace vantorial::logs {

namespace detail {

//! The length of the well-formed UTF-8 sequence at `at` (2 to 4), or 0 when
//! the bytes there are not one (overlong forms and surrogates included).
inline std::size_t Utf8SequenceAt(std::string_view s, std::size_t at) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[at + k]); };
    const unsigned char c = b(0);
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else
        return 0;
    if (s.size() - at < n || b(1) < lo || b(1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (b(k) < 0x80 || b(k) > 0xBF) return 0;
    return n;
}

}  // namespace detail

//! `name` with backslashes, control characters and bytes that are not UTF-8
//! escaped as described above; the text of a name that needs none is unchanged.
inline std::string EscapeName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
            ++i;
        } else if (c == '\\') {
            out += "\\\\";
            ++i;
        } else if (c == '\t' || c == '\n' || c == '\r') {
            out += c == '\t' ? "\\t" : c == '\n' ? "\\n" : "\\r";
            ++i;
        } else if (const std::size_t n = c >= 0x80 ? detail::Utf8SequenceAt(name, i) : 0;
                   n != 0 && !(c == 0xC2 && static_cast<unsigned char>(name[i + 1]) < 0xA0)) {
            out.append(name.substr(i, n));  // UTF-8 text other than a C1 control
            i += n;
        } else {
            // A C1 control is two bytes, each escaped; anything else one byte.
            const std::size_t bytes = n != 0 ? n : 1;
            for (std::size_t k = 0; k < bytes; ++k) {
                out += "\\x";
                AppendHexByte(out, static_cast<unsigned char>(name[i + k]));
            }
            i += bytes;
        }
    }
    return out;
}

}  // namespace vantorial::logs
