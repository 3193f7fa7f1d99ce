#include "delimited_split.hpp"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantorial::logs {
namespace {
inline bool isBlank(char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 1 && u <= 32;
}

// The end of an unquoted field: the first blank or delimiter from `p`.
// Sixteen bytes at a time where SSE2 is there (long hex ids, user agents).
inline const char* fieldEnd(const char* p, const char* end, const bool* stop, char delimiter) {
#if defined(__SSE2__)
    const __m128i one = _mm_set1_epi8(1), top = _mm_set1_epi8(31), delim = _mm_set1_epi8(delimiter);
    while (end - p >= 16) {
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i x = _mm_sub_epi8(b, one);  // blanks 1..32 become 0..31
        __m128i blank = _mm_cmpeq_epi8(_mm_min_epu8(x, top), x);
        int mask = _mm_movemask_epi8(_mm_or_si128(blank, _mm_cmpeq_epi8(b, delim)));
        if (mask) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end && !stop[static_cast<unsigned char>(*p)]) ++p;
    return p;
}
}  // namespace

void SplitFields::split(std::string_view line, char delimiter, char quote, bool backslashEscapes) {
    fields_.clear();
    // Collapsed quoted fields are never longer than the line, so with this
    // capacity the scratch buffer never reallocates and earlier views stay valid.
    scratch_.clear();
    if (scratch_.capacity() < line.size()) scratch_.reserve(line.size());

    const char* p = line.data();
    const char* end = p + line.size();
    // Bytes that end an unquoted field: blanks and the delimiter.
    bool stop[256] = {};
    for (int c = 1; c <= 32; ++c) stop[c] = true;
    stop[static_cast<unsigned char>(delimiter)] = true;
    while (p < end && isBlank(*p)) ++p;
    while (p < end) {
        if (*p == quote) {
            ++p;
            const char* start = p;
            // Fast path: no doubled quote inside, the field is a view into the line.
            const void* q = std::memchr(p, quote, static_cast<std::size_t>(end - p));
            p = q ? static_cast<const char*>(q) : end;
            const bool escapes = backslashEscapes && std::memchr(start, '\\', static_cast<std::size_t>(p - start));
            if (escapes || (p + 1 < end && p[1] == quote)) {
                // Slow path: the field runs to the first quote that is neither
                // doubled nor (with Apache's escapes) after a backslash.
                const std::size_t from = scratch_.size();
                p = start;
                while (p < end) {
                    if (escapes && *p == '\\' && p + 1 < end && (p[1] == quote || p[1] == '\\')) {
                        scratch_.push_back(p[1]);
                        p += 2;
                        continue;
                    }
                    if (*p == quote) {
                        if (p + 1 < end && p[1] == quote) {
                            scratch_.push_back(quote);
                            p += 2;
                            continue;
                        }
                        break;
                    }
                    scratch_.push_back(*p++);
                }
                fields_.emplace_back(scratch_.data() + from, scratch_.size() - from);
            } else {
                fields_.emplace_back(start, p - start);
            }
            if (p < end) ++p;  // closing quote
        } else {
            const char* start = p;
            p = fieldEnd(p, end, stop, delimiter);
            fields_.emplace_back(start, p - start);
        }
        while (p < end && isBlank(*p)) ++p;
        if (p < end && *p == delimiter) {
            if (p + 1 == end) fields_.emplace_back();
            do {
                ++p;
            } while (p < end && isBlank(*p));
        }
    }
}

std::vector<std::string> DelimitedSplit(std::string_view line, char delimiter, char quote) {
    SplitFields f;
    f.split(line, delimiter, quote);
    return {f.fields().begin(), f.fields().end()};
}

}  // namespace vantorial::logs
