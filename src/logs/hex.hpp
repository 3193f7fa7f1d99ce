// Hexadecimal digits. Every place that writes a byte as two hex digits (escapes,
// percent-encoding, digests, store hashes) takes them from here; none allocates
// beyond the string it appends to, and the tables alone are async-signal-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantorial::logs {

inline constexpr std::string_view kHexUpper = "0123456789ABCDEF";
inline constexpr std::string_view kHexLower = "0123456789abcdef";

enum class HexCase { Upper, Lower };

//! The digits of `hexCase`, indexed by a value of 0 to 15.
constexpr std::string_view HexDigits(HexCase hexCase) { return hexCase == HexCase::Upper ? kHexUpper : kHexLower; }

//! Appends the two hex digits of `byte`, the high one first.
inline void AppendHexByte(std::string& out, unsigned char byte, HexCase hexCase = HexCase::Upper) {
    const std::string_view digits = HexDigits(hexCase);
    out += digits[byte >> 4];
    out += digits[byte & 15];
}

//! The hex digits of `n` bytes at `data`, two a byte.
inline std::string HexOf(const unsigned char* data, std::size_t n, HexCase hexCase) {
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) AppendHexByte(out, data[i], hexCase);
    return out;
}

//! The value of one hex digit in either case, or -1 for any other byte.
constexpr int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace vantorial::logs
