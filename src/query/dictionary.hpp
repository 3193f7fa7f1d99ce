// Dictionary encoding of a column: every distinct text gets a 32-bit code
// (code 0 is null), kept in an open-addressing table that stores each slot's
// hash beside its code. Texts live in arena blocks that never move, so views
// of them stay valid while the dictionary (or the arenas it adopted) lives.
#pragma once

#include "query/prefetch.hpp"
#include "query/value.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <memory>
#include <string_view>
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
            // Blocks grow from 4 KiB, so a column of few values wastes little.
            std::size_t size = std::min(kBlock, std::size_t(4096) << std::min<std::size_t>(blocks_.size(), 6));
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

class Dictionary {
public:
    Dictionary() {
        texts_.emplace_back();
        vals_.emplace_back();
        hashes_.push_back(0);
        rehash(1024);
    }

    //! Code of `s` if present, else 0.
    std::uint32_t find(std::string_view s, std::uint64_t h) const {
        std::uint32_t tag = std::uint32_t(h >> 32);
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            std::uint64_t slot = slots_[i];
            if (!slot) return 0;
            std::uint32_t code = std::uint32_t(slot);
            if (std::uint32_t(slot >> 32) == tag && texts_[code] == s) return code;
        }
    }
    // Pipelined lookups: prefetch the home slot, take its code when the tag
    // matches, prefetch that code's text, then confirm with find() semantics.
    void prefetchSlot(std::uint64_t h) const { prefetchForRead(&slots_[h & mask_]); }
    std::uint32_t homeCandidate(std::uint64_t h) const {
        std::uint64_t slot = slots_[h & mask_];
        return slot && std::uint32_t(slot >> 32) == std::uint32_t(h >> 32) ? std::uint32_t(slot) : 0;
    }
    void prefetchEntry(std::uint32_t code) const { prefetchForRead(&texts_[code]); }
    void prefetchText(std::uint32_t code) const { prefetchForRead(texts_[code].data()); }
    bool textIs(std::uint32_t code, std::string_view s) const { return texts_[code] == s; }

    //! Adds `s` (not present) with its typed value; copies the text into the arena
    //! unless `owned` says it already lives in adopted storage.
    std::uint32_t add(std::string_view s, std::uint64_t h, Cell typed, bool owned = false) {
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
    std::uint32_t size() const { return std::uint32_t(texts_.size()); }  // codes 0..size-1
    //! Room for `codes` codes in all without growing the table.
    void reserve(std::size_t codes) {
        std::size_t n = slots_.size();
        while ((codes + 1) * 10 > n * 7) n *= 2;
        if (n != slots_.size()) rehash(n);
    }
    //! The hash a code was added with (until freeze()).
    std::uint64_t hashOf(std::uint32_t code) const { return hashes_[code]; }
    //! Ends growth: drops what only adding needs.
    void freeze() {
        std::vector<std::uint64_t>().swap(hashes_);
        texts_.shrink_to_fit();
        vals_.shrink_to_fit();
    }
    std::string_view text(std::uint32_t code) const { return texts_[code]; }
    const Cell& val(std::uint32_t code) const { return vals_[code]; }
    std::vector<Cell>& vals() { return vals_; }
    const std::vector<Cell>& vals() const { return vals_; }
    Arena& arena() { return arena_; }
    std::size_t memoryBytes() const {
        return arena_.bytes() + slots_.size() * 8 + texts_.capacity() * sizeof(std::string_view) +
               hashes_.capacity() * 8 +
               vals_.capacity() * sizeof(Cell);
    }

private:
    std::vector<std::uint64_t> slots_;
    std::size_t mask_ = 0;
    std::vector<std::string_view> texts_;
    std::vector<std::uint64_t> hashes_;  // per code, so that growing never rereads the texts
    std::vector<Cell> vals_;
    Arena arena_;

    void place(std::uint64_t h, std::uint32_t code) {
        std::size_t i = h & mask_;
        while (slots_[i]) i = (i + 1) & mask_;
        slots_[i] = (h >> 32 << 32) | code;
    }
    void rehash(std::size_t n) {
        slots_.assign(n, 0);
        mask_ = n - 1;
        for (std::uint32_t c = 1; c < texts_.size(); ++c) place(hashes_[c], c);
    }
};

}  // namespace vantorial::query
