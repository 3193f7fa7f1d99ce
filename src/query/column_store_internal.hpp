// What the parts of the columns file's code share (column_store.cpp: the
// writer and the reader; column_store_format.cpp: checksums, commit records
// and the log's identity; column_store_guard.cpp: the SIGBUS guard;
// column_store_parse.cpp: the segmented first parse; column_store_append.cpp:
// the append in place). Not for use outside them: column_store.hpp is the
// interface.
#pragma once

#include "query/column_store.hpp"
#include "query/dictionary.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <utility>
#include <vector>

namespace vantorial::query::colstore {

inline constexpr char kMagic[8] = {'V', 'T', 'C', 'O', 'L', 'S', '\r', '\n'};
inline constexpr std::uint32_t kVersion = detail::kColumnFileVersion;
inline constexpr std::uint64_t kAlign = 64;
inline constexpr std::size_t kIdentityProbe = 64 * 1024;

using FileHeader = detail::ColumnFileHeader;
using ColumnEntry = detail::ColumnFileEntry;
using Commit = detail::ColumnFileCommit;
using PartHeader = detail::ColumnPartHeader;
using PartEntry = detail::ColumnPartEntry;
inline constexpr char kPartMagic[8] = {'V', 'T', 'C', 'P', 'A', 'R', 'T', '\n'};
inline constexpr std::uint64_t kPage = 4096;

//! The log is checksummed in blocks of this many bytes (blockHashes).
inline constexpr std::uint64_t kContentBlock = 4u << 20;
//! A commit's log checksum when only the combined log's manifest vouched for the log.
inline constexpr std::uint64_t kUnknownContent = 0;

inline constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ULL, kP2 = 0xC2B2AE3D27D4EB4FULL, kP3 = 0x165667B19E3779F9ULL,
                               kP4 = 0x85EBCA77C2B2AE63ULL, kP5 = 0x27D4EB2F165667C5ULL;

inline std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
inline std::uint64_t round64(std::uint64_t acc, std::uint64_t in) { return rotl(acc + in * kP2, 31) * kP1; }
inline std::uint64_t load64(const unsigned char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// The file's checksum over bytes given in parts: four lanes of 32-byte stripes,
// then the tail; the same value whatever the parts.
class Checksum {
public:
    explicit Checksum(std::uint64_t seed) : seed_(seed) {
        v_[0] = seed + kP1 + kP2;
        v_[1] = seed + kP2;
        v_[2] = seed;
        v_[3] = seed - kP1;
    }
    void update(const void* data, std::size_t n) {
        const auto* p = static_cast<const unsigned char*>(data);
        total_ += n;
        if (held_) {
            const std::size_t take = std::min(n, sizeof held - held_);
            std::memcpy(held + held_, p, take);
            held_ += take;
            p += take;
            n -= take;
            if (held_ < sizeof held) return;
            stripe(held);
            held_ = 0;
        }
        for (; n >= 32; n -= 32, p += 32) stripe(p);
        if (n) std::memcpy(held, p, n);
        held_ = n;
    }
    void zeros(std::size_t n) {
        static const unsigned char kZeros[4096] = {};
        for (; n > 0; n -= std::min(n, sizeof kZeros)) update(kZeros, std::min(n, sizeof kZeros));
    }
    std::uint64_t digest() const {
        std::uint64_t h;
        if (total_ >= 32) {
            h = rotl(v_[0], 1) + rotl(v_[1], 7) + rotl(v_[2], 12) + rotl(v_[3], 18);
            for (std::uint64_t v : v_) h = (h ^ round64(0, v)) * kP1 + kP4;
        } else {
            h = seed_ + kP5;
        }
        h += total_;
        const unsigned char* p = held;
        std::size_t n = held_;
        for (; n >= 8; n -= 8, p += 8) h = rotl(h ^ round64(0, load64(p)), 27) * kP1 + kP4;
        for (; n > 0; --n, ++p) h = rotl(h ^ (*p * kP5), 11) * kP1;
        h ^= h >> 33;
        h *= kP2;
        h ^= h >> 29;
        h *= kP3;
        return h ^ (h >> 32);
    }

private:
    void stripe(const unsigned char* p) {
        v_[0] = round64(v_[0], load64(p));
        v_[1] = round64(v_[1], load64(p + 8));
        v_[2] = round64(v_[2], load64(p + 16));
        v_[3] = round64(v_[3], load64(p + 24));
    }
    std::uint64_t seed_;
    std::uint64_t v_[4];
    std::uint64_t total_ = 0;
    unsigned char held[32];
    std::size_t held_ = 0;
};

inline double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline void addSeconds(std::atomic<double>& to, double s) {
    double was = to.load();
    while (!to.compare_exchange_weak(was, was + s)) {}
}

inline std::uint64_t alignUp(std::uint64_t x) { return (x + kAlign - 1) / kAlign * kAlign; }
inline std::uint64_t pageUp(std::uint64_t x) { return (x + kPage - 1) / kPage * kPage; }

//! The text of error number `err`.
std::string ioReason(int err);

//! Reads `n` bytes at `at` of `fd`; false when they cannot all be read.
bool preadAll(int fd, void* out, std::size_t n, std::uint64_t at);

// ---- SIGBUS guard (column_store_guard.cpp) ----

//! Names `path` in the message printed (status 75) when an access to the
//! mapped range [base, base + size) raises SIGBUS; the slot to unguard, or -1
//! when every slot is taken (the mapping is still used, without a message).
int guardRange(const void* base, std::size_t size, const std::string& path);
//! Frees a slot guardRange gave (nothing for -1).
void unguard(int slot);

// Where a column's codes and dictionary lie in the file, over the base and
// the parts appended since.
struct CodeRun {                            // one page-aligned stretch of the column's codes
    std::uint64_t from, fileOffset, bytes;  // `from`: its place in the run
};
struct CodeRegion {  // bytes of codes as written (their place in the run), with their checksum
    std::uint64_t from, bytes, hash;
};
struct DictPiece {  // the values a part added: codes from..to-1
    std::uint32_t from = 0, to = 0;
    const std::uint64_t* offsets = nullptr;  // to - from + 1, into `text`
    const char* text = nullptr;
    std::uint64_t textBytes = 0;
    const std::uint8_t* types = nullptr;
    const std::int64_t* numbers = nullptr;
    const std::uint64_t* slots = nullptr;  // a hash table, or none
    std::uint64_t slotCount = 0;
    std::uint64_t hash = 0;
    bool whole = true;  // the table holds every code below `to`, else those from `from`
};
struct ColumnLayout {
    unsigned width = 1;
    std::uint32_t count = 1;
    std::uint64_t delta = 0;     // where the first row's code lies in the run
    std::uint64_t runPages = 0;  // the run's length in pages (0: the codes lie in the file as one stretch)
    std::vector<CodeRun> runs;   // in order of `from`, covering [0, delta + rows * width)
    std::vector<CodeRegion> regions;
    std::vector<DictPiece> pieces;
    std::size_t slotPiece = 0;             // the piece with the hash table in force
    const unsigned char* codes = nullptr;  // the first row's code, mapped
};

struct Mapping {
    int fd = -1;
    void* base = MAP_FAILED;
    std::size_t size = 0;
    int guard = -1;
    // The runs of columns whose codes span parts, mapped side by side.
    void* runs = MAP_FAILED;
    std::size_t runsSize = 0;
    int runsGuard = -1;
    std::vector<ColumnLayout> layouts;
    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping();  // unmaps, unguards and closes
    const unsigned char* bytes() const { return static_cast<const unsigned char*>(base); }
};

// ---- writing ----

// A column as it is written: its dictionary and its codes in parts (a part
// without codes stands for that many nulls).
struct ColumnSource {
    std::string name;
    ColumnKind kind = ColumnKind::Text;
    const Dictionary* dict = nullptr;
    std::vector<std::pair<CodeView, std::size_t>> codes;
};

// Passes a column's codes, `width` bytes each (its dictionary's width), to
// `out` in blocks: parts of another width are converted on the way.
template <class F>
void codeBlocks(const ColumnSource& c, unsigned width, F&& out) {
    constexpr std::size_t kCodes = 16384;
    unsigned char buffer[kCodes * 4];
    for (auto [view, count] : c.codes) {
        if (view && view.width == width) {
            if (count) out(view.p, count * width);
            continue;
        }
        for (std::size_t at = 0; at < count; at += kCodes) {
            const std::size_t n = std::min(kCodes, count - at);
            if (!view) {
                std::memset(buffer, 0, n * width);
            } else {
                view.visit([&](auto codes) {
                    const auto* from = codes + at;
                    for (std::size_t i = 0; i < n; ++i) {
                        const std::uint32_t code = from[i];
                        if (width == 1)
                            buffer[i] = std::uint8_t(code);
                        else if (width == 2) {
                            const std::uint16_t c16 = std::uint16_t(code);
                            std::memcpy(buffer + i * 2, &c16, 2);
                        } else {
                            std::memcpy(buffer + i * 4, &code, 4);
                        }
                    }
                });
            }
            out(buffer, n * width);
        }
    }
}

struct ColumnArrays {
    std::vector<std::uint64_t> offsets;
    std::string text;
    std::vector<std::uint8_t> types;
    std::vector<std::int64_t> numbers;
    const std::vector<std::uint64_t>* slots = nullptr;
    std::uint64_t codesHash = 0, dictHash = 0;
};

//! The checksum of a dictionary's arrays as the file stores it.
std::uint64_t dictChecksum(const std::uint64_t* offsets, std::size_t count, const char* text, std::uint64_t textBytes,
                           const std::uint8_t* types, const std::int64_t* numbers, const std::uint64_t* slots,
                           std::size_t slotCount);

// ---- commit records (column_store_format.cpp) ----

//! Sets a commit's checksum; `sealed` checks it (an empty slot is not sealed).
void seal(Commit& c);
bool sealed(const Commit& c);
//! The commit in force: the valid slot of the higher sequence; nullptr when neither is valid.
const Commit* commitInForce(const FileHeader& h);

//! Stamps the log's identity and content checksum on a header or a commit.
template <class Record>
void stampLog(Record& r, const LogIdentity& id, std::uint64_t content) {
    r.logSize = id.size;
    r.logMtimeSec = id.mtimeSec;
    r.logMtimeNsec = id.mtimeNsec;
    r.logInode = id.inode;
    r.logHeadHash = id.headHash;
    r.logTailHash = id.tailHash;
    r.logContentHash = content;
}

//! The commit of the log `id` as it is now, over the file's state `before`.
Commit nextCommit(const Commit& before, const LogIdentity& id, std::uint64_t content);

//! Lays out a dictionary's arrays (offsets, text, types, numbers, hash slots)
//! from `at` in an entry of the base or of a part; returns where they end.
template <class Entry>
std::uint64_t placeDictionary(Entry& e, const ColumnArrays& a, std::size_t slotCount, std::uint64_t at) {
    e.offsetsOffset = at;
    at = alignUp(at + a.offsets.size() * 8);
    e.textOffset = at;
    e.textBytes = a.text.size();
    at = alignUp(at + a.text.size());
    e.typesOffset = at;
    at = alignUp(at + a.types.size());
    e.numbersOffset = at;
    at = alignUp(at + a.numbers.size() * 8);
    e.slotsOffset = at;
    e.slotCount = slotCount;
    return alignUp(at + slotCount * 8);
}

//! Writes the columns `sources` (each of `rows` codes) with the table facts of
//! `about` (skipped, sawHeader, fieldsAtEnd) whole to `columnsPath`, through a
//! new file renamed into place. Throws IoError naming the path.
void writeStore(const std::vector<ColumnSource>& sources, const Table& about, std::uint64_t rows, const LogIdentity& id,
                std::uint64_t contentHash, const std::string& columnsPath);

// ---- the log's content (column_store_format.cpp) ----

//! Appends to `blocks` the checksums of the log's blocks of kContentBlock bytes
//! after those it holds, up to byte `size` (the last block may be shorter).
//! Throws IoError naming the log.
void blockHashes(const std::string& logPath, std::uint64_t size, std::vector<std::uint64_t>& blocks);
//! The log's content checksum from its block checksums.
std::uint64_t contentOf(const std::vector<std::uint64_t>& blocks, std::uint64_t size);
//! Whether the combined log's manifest vouches for the log's first `h.logSize` bytes,
//! and its first and last 64 KiB of them are what the columns were built from.
bool prefixVouched(const std::string& logPath, const Commit& h);

// ---- reading ----

inline std::string describe(const std::string& path, const std::string& what) {
    return "the columns file '" + path + "' " + what;
}

// What the append in place needs beyond the table: the header, the commit in
// force and the mapping with the columns' layouts.
struct StoreState {
    FileHeader header{};
    Commit commit{};
    std::size_t slot = 0;  // the commit's slot; the next commit goes into the other
    std::shared_ptr<Mapping> map;
};

//! Throws DamagedColumnsError naming the file and the column.
[[noreturn]] void damagedColumn(const std::string& columnsPath, const std::string& name, const std::string& what);

//! Opens and checks the columns file; with `anyLog`, whatever log it was built
//! from (what the append needs returned in `state`).
std::shared_ptr<Table> openStore(const std::string& logPath, const LogIdentity& id, const std::string& columnsPath,
                                 std::string& why, bool* stale, bool anyLog, StoreState* state);

}  // namespace vantorial::query::colstore
