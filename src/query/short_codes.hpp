// Codes of short texts (16 bytes or fewer: addresses, numbers, dates, most
// paths) in a table holding the text in its slots, so that a lookup touches
// one cache line instead of a dictionary's slot, entry and text.
#pragma once

#include "query/prefetch.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <sys/mman.h>
#include <unordered_map>
#include <vector>

namespace vantorial::query {

// A text of at most 16 bytes as two words, zero-padded; `end` bounds the
// bytes that may be read (the window the text lies in).
struct ShortKey {
    std::uint64_t a = 0, b = 0;
};
inline ShortKey shortKey(const char* p, std::uint32_t n, const char* end) {
    ShortKey k;
    if (end - p >= 16) {
        std::memcpy(&k.a, p, 8);
        std::memcpy(&k.b, p + 8, 8);
        if (n < 8) {
            k.a &= n ? ~std::uint64_t(0) >> (64 - 8 * n) : 0;
            k.b = 0;
        } else if (n < 16) {
            k.b &= n > 8 ? ~std::uint64_t(0) >> (64 - 8 * (n - 8)) : 0;
        }
    } else {
        char buf[16] = {};
        std::memcpy(buf, p, n);
        std::memcpy(&k.a, buf, 8);
        std::memcpy(&k.b, buf + 8, 8);
    }
    return k;
}
inline std::uint64_t shortHash(const ShortKey& k, std::uint32_t n) {
    std::uint64_t h = (k.a ^ (std::uint64_t(n) << 59)) * 0x9E3779B97F4A7C15ULL;
    h ^= (k.b + n) * 0xC2B2AE3D27D4EB4FULL;
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ULL;
    return h ^ (h >> 29);
}

//! Codes of a column's short texts, each text kept in its slot.
class ShortCodes {
public:
    ShortCodes() { grow(64); }
    //! Loads the slot of `h` ahead; a table small enough to stay in the
    //! core's cache is not worth the instruction.
    void prefetch(std::uint64_t h) const {
        if (mask_ >= kCached) prefetchForRead(&slots_[h & mask_]);
    }
    std::uint32_t find(const ShortKey& k, std::uint32_t n, std::uint64_t h) const {
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (!s.code) return 0;
            if (s.a == k.a && s.b == k.b && s.len == n) return s.code;
        }
    }
    void add(const ShortKey& k, std::uint32_t n, std::uint64_t h, std::uint32_t code) {
        if ((count_ + 1) * 2 > size_) grow(size_ * 2);
        place(Slot{k.a, k.b, code, n}, h);
        ++count_;
    }

private:
    static constexpr std::size_t kCached = 4096;
    struct Slot {
        std::uint64_t a, b;
        std::uint32_t code, len;
    };
    // Zeroed slots; a large table asks for huge pages, since its lookups land
    // on random pages and would otherwise each need a page walk.
    struct Free {
        void operator()(Slot* p) const { std::free(p); }
    };
    static std::unique_ptr<Slot[], Free> allocate(std::size_t n) {
        constexpr std::size_t kHuge = 2u << 20;
        const std::size_t bytes = n * sizeof(Slot);
        void* p = nullptr;
        if (bytes >= kHuge) {
            p = std::aligned_alloc(kHuge, (bytes + kHuge - 1) / kHuge * kHuge);
            if (p) ::madvise(p, bytes, MADV_HUGEPAGE);
        } else {
            p = std::malloc(bytes);
        }
        if (!p) throw std::bad_alloc();
        std::memset(p, 0, bytes);
        return std::unique_ptr<Slot[], Free>(static_cast<Slot*>(p));
    }
    std::unique_ptr<Slot[], Free> slots_;
    std::size_t size_ = 0, mask_ = 0, count_ = 0;
    void place(const Slot& s, std::uint64_t h) {
        std::size_t i = h & mask_;
        while (slots_[i].code) i = (i + 1) & mask_;
        slots_[i] = s;
    }
    void grow(std::size_t n) {
        auto old = allocate(n);
        old.swap(slots_);
        const std::size_t was = size_;
        size_ = n;
        mask_ = n - 1;
        for (std::size_t k = 0; k < was; ++k)
            if (old[k].code) place(old[k], shortHash(ShortKey{old[k].a, old[k].b}, old[k].len));
    }
};

//! Code buffers handed from one segment's parse to the next: each segment
//! builds its codes in the pages the one before touched, instead of asking
//! the kernel for fresh (zeroed) ones. Buffers are kept until the pool goes.
class CodeBuffers {
public:
    //! A buffer (empty) with room for at least `codes` codes.
    std::vector<std::uint32_t> take(std::size_t codes) {
        std::vector<std::uint32_t> b;
        {
            std::lock_guard lock(mutex_);
            // The largest one, which most likely needs no growing.
            std::size_t best = free_.size();
            for (std::size_t k = 0; k < free_.size(); ++k)
                if (best == free_.size() || free_[k].capacity() > free_[best].capacity()) best = k;
            if (best < free_.size()) {
                b = std::move(free_[best]);
                free_[best] = std::move(free_.back());
                free_.pop_back();
            }
        }
        b.clear();
        b.reserve(codes);
        return b;
    }
    void give(std::vector<std::uint32_t>&& b) {
        if (b.capacity() == 0) return;
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(b));
    }

private:
    std::mutex mutex_;
    std::vector<std::vector<std::uint32_t>> free_;
};

//! The whole log's short codes per column (lower-case name), read by the
//! parsers of a segment while nothing adds to them: a text found there takes
//! its code as it is, marked with kSeededCode. `buffers`, when given, lends the
//! parsers their code buffers (and takes back those the merge frees).
struct ColumnSeed {
    std::unordered_map<std::string, const ShortCodes*> byLowerName;
    CodeBuffers* buffers = nullptr;
};
constexpr std::uint32_t kSeededCode = 0x80000000u;

}  // namespace vantorial::query
