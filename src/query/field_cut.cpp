#include "query/field_cut.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VANTORIAL_HAVE_AVX2_CUT 1
#endif

namespace vantorial::query {
namespace {

inline bool isSeparator(char c) { return c == ' ' || c == '\t'; }
inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::size_t cutScalar(const char* b, const char* e, FieldCut* out, std::size_t max) {
    std::size_t k = 0;
    const char* p = b;
    while (p < e && isBlank(*p)) ++p;
    while (p < e) {
        const char* f = p;
        while (p < e && !isSeparator(*p)) ++p;
        if (k == max) return max + 1;
        out[k++] = FieldCut{f, std::uint32_t(p - f)};
        while (p < e && isBlank(*p)) ++p;
    }
    return k;
}

#ifdef VANTORIAL_HAVE_AVX2_CUT

struct Masks {
    std::uint64_t sep, cr;
};

__attribute__((target("avx2"))) inline std::uint32_t matches(__m256i v, char a, char b) {
    return std::uint32_t(_mm256_movemask_epi8(
        _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(a)), _mm256_cmpeq_epi8(v, _mm256_set1_epi8(b)))));
}

__attribute__((target("avx2"))) inline Masks classify(const char* p) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    return Masks{std::uint64_t(matches(lo, ' ', '\t')) | std::uint64_t(matches(hi, ' ', '\t')) << 32,
                 std::uint64_t(matches(lo, '\r', '\r')) | std::uint64_t(matches(hi, '\r', '\r')) << 32};
}

// Each 64-byte block gives a mask of separators; a field starts at a byte that
// is no separator after one that is (or at the line's start), and ends at the
// first separator after it. The last block is read whole when `limit` allows,
// its bytes past the line taken as separators, else copied into a buffer
// padded with spaces, so nothing past `limit` is read. A line holding a carriage return
// (which only some logs have, at most at the end) is cut by the scalar loop.
__attribute__((target("avx2"))) std::size_t cutAvx2(const char* b, const char* e, const char* limit, FieldCut* out,
                                                    std::size_t max) {
    const std::size_t len = std::size_t(e - b);
    std::size_t starts = 0, ends = 0;
    std::uint64_t prevField = 0;  // 1 when the byte before the block belongs to a field
    alignas(32) char tail[64];
    for (std::size_t at = 0; at < len; at += 64) {
        const char* block = b + at;
        const std::size_t have = len - at;
        std::uint64_t past = 0;  // bytes of the block after the line, taken as separators
        if (have < 64) {
            if (std::size_t(limit - block) >= 64) {
                past = ~std::uint64_t(0) << have;
            } else {
                std::memset(tail, ' ', sizeof tail);
                std::memcpy(tail, block, have);
                block = tail;
            }
        }
        Masks m = classify(block);
        m.sep |= past;
        m.cr &= ~past;
        if (m.cr) return cutScalar(b, e, out, max);
        const std::uint64_t field = ~m.sep;  // padding is all separators
        const std::uint64_t before = field << 1 | prevField;
        std::uint64_t s = field & ~before;  // field starts
        std::uint64_t x = m.sep & before;   // field ends
        prevField = field >> 63;
        bool over = false;
        for (; s; s &= s - 1) {
            if (starts == max) {
                over = true;
                break;
            }
            out[starts++].p = b + at + std::size_t(__builtin_ctzll(s));
        }
        for (; x && ends < starts; x &= x - 1) {
            const char* end = b + at + std::size_t(__builtin_ctzll(x));
            out[ends].n = std::uint32_t(end - out[ends].p);
            ++ends;
        }
        if (over) return max + 1;
    }
    if (ends < starts) out[ends].n = std::uint32_t(e - out[ends].p);  // the line ends inside a block's last byte
    return starts;
}

#endif

bool avx2Available() {
#ifdef VANTORIAL_HAVE_AVX2_CUT
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
#else
    return false;
#endif
}

CutPath initialPath() {
    const char* scalar = std::getenv("VANTORIAL_SCALAR_CUT");
    if (scalar && *scalar) return CutPath::Scalar;
    return avx2Available() ? CutPath::Avx2 : CutPath::Scalar;
}

std::atomic<CutPath>& activePath() {
    static std::atomic<CutPath> path{initialPath()};
    return path;
}

}  // namespace

bool CutPathAvailable(CutPath path) { return path == CutPath::Scalar || avx2Available(); }

CutPath ActiveCutPath() { return activePath().load(std::memory_order_relaxed); }

void ForceCutPath(CutPath path) {
    if (CutPathAvailable(path)) activePath().store(path, std::memory_order_relaxed);
}

std::size_t CutFieldsWith(CutPath path, const char* b, const char* e, const char* limit, FieldCut* out,
                          std::size_t max) {
#ifdef VANTORIAL_HAVE_AVX2_CUT
    if (path == CutPath::Avx2 && avx2Available()) return cutAvx2(b, e, limit < e ? e : limit, out, max);
#endif
    (void)path;
    (void)limit;
    return cutScalar(b, e, out, max);
}

std::size_t CutFields(const char* b, const char* e, const char* limit, FieldCut* out, std::size_t max) {
    return CutFieldsWith(ActiveCutPath(), b, e, limit, out, max);
}

}  // namespace vantorial::query
