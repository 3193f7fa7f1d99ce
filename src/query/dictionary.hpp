// Dictionary encoding of a column: every distinct text gets a 32-bit code
// (code 0 is null), kept in an open-addressing table that stores each slot's
// hash beside its code. Texts live in arena blocks that never move, so views
// of them stay valid while the dictionary (or the arenas it adopted) lives.
// A dictionary read back from a columns file stays in the mapped file until
// first used; it is then checked and its views point into the mapping.
#pragma once

#include "query/prefetch.hpp"
#include "query/value.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <memory>
#include <string_view>
#include <sys/mman.h>
#include <vector>

namespace vantorial::query {

inline std::uint64_t hashBytes(const char* p, std::size_t n) {
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ULL;
    std::uint64_t h = n * kMul;
    while (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * kMul;
        h ^= h >> 29;
        p += 8;
        n -= 8;
    }
    if (n) {
        std::uint64_t w = 0;
        std::memcpy(&w, p, n);
        h = (h ^ w) * kMul;
        h ^= h >> 29;
    }
    h *= 0xBF58476D1CE4E5B9ULL;
    return h ^ (h >> 31);
}

//! Whether two texts are equal; short ones (most fields of a log) are compared
//! with a few loads inside their bounds instead of a call.
inline bool sameText(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char *p = a.data(), *q = b.data();
    if (n >= 8) {
        if (n > 16) return std::memcmp(p, q, n) == 0;
        std::uint64_t x, y, u, v;
        std::memcpy(&x, p, 8);
        std::memcpy(&y, q, 8);
        std::memcpy(&u, p + n - 8, 8);
        std::memcpy(&v, q + n - 8, 8);
        return ((x ^ y) | (u ^ v)) == 0;
    }
    if (n >= 4) {
        std::uint32_t x, y, u, v;
        std::memcpy(&x, p, 4);
        std::memcpy(&y, q, 4);
        std::memcpy(&u, p + n - 4, 4);
        std::memcpy(&v, q + n - 4, 4);
        return ((x ^ y) | (u ^ v)) == 0;
    }
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != q[i]) return false;
    return true;
}

//! Append-only storage for texts; returned views never move.
class Arena {
public:
    std::string_view store(std::string_view s) {
        if (s.size() > kBlock / 4) {
            blocks_.push_back(std::make_unique<char[]>(s.size()));
            bytes_ += s.size();
            std::memcpy(blocks_.back().get(), s.data(), s.size());
            return {blocks_.back().get(), s.size()};
        }
        if (left_ < s.size()) {
            // Blocks grow from 4 KiB, so a column of few values wastes little;
            // a block is never smaller than the text that opens it.
            const std::size_t grown = std::min(kBlock, std::size_t(4096) << std::min<std::size_t>(blocks_.size(), 6));
            const std::size_t size = std::max(grown, s.size());
            blocks_.push_back(std::make_unique<char[]>(size));
            bytes_ += size;
            cur_ = blocks_.back().get();
            left_ = size;
        }
        char* at = cur_;
        std::memcpy(at, s.data(), s.size());
        cur_ += s.size();
        left_ -= s.size();
        return {at, s.size()};
    }
    void adopt(Arena&& other) {
        for (auto& b : other.blocks_) blocks_.push_back(std::move(b));
        bytes_ += other.bytes_;
        other.blocks_.clear();
        other.bytes_ = 0;
        other.left_ = 0;
    }
    std::size_t bytes() const { return bytes_; }

private:
    static constexpr std::size_t kBlock = 256 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* cur_ = nullptr;
    std::size_t left_ = 0;
    std::size_t bytes_ = 0;
};

//! A dictionary's arrays inside a mapped columns file (see column_store.hpp).
struct StoredDictionary {
    std::shared_ptr<const void> keep;        // the mapping
    std::uint32_t count = 0;                 // codes 0..count-1
    const std::uint64_t* offsets = nullptr;  // count + 1 text offsets into `text`
    const char* text = nullptr;
    std::uint64_t textBytes = 0;
    const std::uint8_t* types = nullptr;       // CellType of each code
    const std::int64_t* numbers = nullptr;     // Int and Time: the value; Real: the double's bits
    const std::uint64_t* hashSlots = nullptr;  // the hash table as the writer left it
    std::size_t slotCount = 0;
    //! Checks the stored arrays and the column's codes; throws when damaged.
    std::function<void()> check;
};

class Dictionary {
public:
    Dictionary() {
        texts_.emplace_back();
        vals_.emplace_back();
        hashes_.push_back(0);
        rehash(1024);
    }
    //! A frozen dictionary over stored arrays, made ready on first use.
    explicit Dictionary(StoredDictionary stored) : lazy_(std::make_unique<Lazy>()) {
        lazy_->stored = std::move(stored);
        hashes_.clear();
    }
    //! Takes `other`'s codes, texts and values (the texts stay in `other`'s
    //! storage, which must outlive this dictionary) and its hash table, so that
    //! more texts can be added without placing the earlier ones again.
    void copyCodesOf(const Dictionary& other) {
        other.ready();
        texts_ = other.texts_;
        vals_ = other.vals_;
        slots_ = other.slots_;
        mask_ = other.mask_;
        hashes_.resize(texts_.size());
        hashes_[0] = 0;
        for (std::size_t c = 1; c < texts_.size(); ++c) hashes_[c] = hashBytes(texts_[c].data(), texts_[c].size());
    }
    //! The hash table's slots (the tag in the high half, the code in the low).
    const std::vector<std::uint64_t>& slotTable() const {
        ready();
        return slots_;
    }
    //! Prepares a stored dictionary now; throws when its arrays are damaged.
    void ready() const {
        if (lazy_ && !lazy_->done.load(std::memory_order_acquire)) [[unlikely]]
            materialize();
    }

    //! Code of `s` if present, else 0.
    std::uint32_t find(std::string_view s, std::uint64_t h) const {
        ready();
        std::uint32_t tag = std::uint32_t(h >> 32);
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            std::uint64_t slot = slots_[i];
            if (!slot) return 0;
            std::uint32_t code = std::uint32_t(slot);
            if (std::uint32_t(slot >> 32) == tag && sameText(texts_[code], s)) return code;
        }
    }
    // Pipelined lookups: prefetch the home slot, take its code when the tag
    // matches, prefetch that code's text, then confirm with find() semantics.
    void prefetchSlot(std::uint64_t h) const {
        ready();
        prefetchForRead(&slots_[h & mask_]);
    }
    std::uint32_t homeCandidate(std::uint64_t h) const {
        ready();
        std::uint64_t slot = slots_[h & mask_];
        return slot && std::uint32_t(slot >> 32) == std::uint32_t(h >> 32) ? std::uint32_t(slot) : 0;
    }
    void prefetchEntry(std::uint32_t code) const { prefetchForRead(&texts_[code]); }
    void prefetchText(std::uint32_t code) const { prefetchForRead(texts_[code].data()); }
    bool textIs(std::uint32_t code, std::string_view s) const {
        ready();
        return sameText(texts_[code], s);
    }

    //! Adds `s` (not present) with its typed value; copies the text into the arena
    //! unless `owned` says it already lives in adopted storage.
    std::uint32_t add(std::string_view s, std::uint64_t h, Cell typed, bool owned = false) {
        ready();
        if (hashes_.size() != texts_.size()) throw std::logic_error("dictionary is frozen");
        if ((texts_.size() + 1) * 10 > slots_.size() * 7) rehash(slots_.size() * 2);
        std::string_view kept = owned ? s : arena_.store(s);
        std::uint32_t code = std::uint32_t(texts_.size());
        texts_.push_back(kept);
        hashes_.push_back(h);
        if (typed.type == CellType::Text) typed.s = kept;
        vals_.push_back(typed);
        place(h, code);
        return code;
    }
    std::uint32_t size() const {  // codes 0..size-1
        ready();
        return std::uint32_t(texts_.size());
    }
    //! Room for `codes` codes in all without growing the table.
    void reserve(std::size_t codes) {
        ready();
        std::size_t n = slots_.size();
        while ((codes + 1) * 10 > n * 7) n *= 2;
        if (n != slots_.size()) rehash(n);
    }
    //! The hash a code was added with (until freeze()).
    std::uint64_t hashOf(std::uint32_t code) const { return hashes_[code]; }
    //! Ends growth: drops what only adding needs.
    void freeze() {
        ready();
        std::vector<std::uint64_t>().swap(hashes_);
        texts_.shrink_to_fit();
        vals_.shrink_to_fit();
    }
    std::string_view text(std::uint32_t code) const {
        ready();
        return texts_[code];
    }
    const Cell& val(std::uint32_t code) const {
        ready();
        return vals_[code];
    }
    std::vector<Cell>& vals() {
        ready();
        return vals_;
    }
    const std::vector<Cell>& vals() const {
        ready();
        return vals_;
    }
    Arena& arena() { return arena_; }
    //! Memory held (a stored dictionary not yet used holds none).
    std::size_t memoryBytes() const {
        return arena_.bytes() + slots_.size() * 8 + texts_.capacity() * sizeof(std::string_view) +
               hashes_.capacity() * 8 + vals_.capacity() * sizeof(Cell);
    }

private:
    struct Lazy {
        StoredDictionary stored;
        std::once_flag once;
        std::atomic<bool> done{false};
    };
    // Fills the members below from the stored arrays (column_store.cpp).
    void materialize() const;
    void materializeNow() const;

    mutable std::vector<std::uint64_t> slots_;
    mutable std::size_t mask_ = 0;
    mutable std::vector<std::string_view> texts_;
    std::vector<std::uint64_t> hashes_;  // per code, so that growing never rereads the texts
    mutable std::vector<Cell> vals_;
    Arena arena_;
    std::unique_ptr<Lazy> lazy_;

    void place(std::uint64_t h, std::uint32_t code) {
        std::size_t i = h & mask_;
        while (slots_[i]) i = (i + 1) & mask_;
        slots_[i] = (h >> 32 << 32) | code;
    }
    void rehash(std::size_t n) {
        // A large table's slots are asked for on huge pages before they are
        // first written: its lookups land on random pages.
        constexpr std::size_t kHuge = 2u << 20;
        if (n * 8 >= 2 * kHuge) {
            std::vector<std::uint64_t> fresh;
            fresh.reserve(n);
            const auto at = reinterpret_cast<std::uintptr_t>(fresh.data());
            const std::uintptr_t from = (at + kHuge - 1) & ~std::uintptr_t(kHuge - 1);
            const std::uintptr_t to = (at + n * 8) & ~std::uintptr_t(kHuge - 1);
            if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
            fresh.resize(n, 0);
            slots_.swap(fresh);
        } else {
            slots_.assign(n, 0);
        }
        mask_ = n - 1;
        for (std::uint32_t c = 1; c < texts_.size(); ++c) place(hashes_[c], c);
    }
};

}  // namespace vantorial::query
