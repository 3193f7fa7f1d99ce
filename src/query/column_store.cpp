// The columns file: its writer and its reader in one file on purpose, longer
// than the usual file, so that the layout written and the checks made on
// reading it can be compared line by line and cannot drift apart.
#include "query/column_store.hpp"

#include "logs/combined_manifest.hpp"
#include "logs/output_file.hpp"
#include "logs/ascii.hpp"
#include "logs/parallel.hpp"

#include "query/log_file.hpp"
#include "query/short_codes.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorial::query {
namespace {

constexpr char kMagic[8] = {'V', 'T', 'C', 'O', 'L', 'S', '\r', '\n'};
constexpr std::uint32_t kVersion = detail::kColumnFileVersion;
constexpr std::uint64_t kAlign = 64;
constexpr std::size_t kIdentityProbe = 64 * 1024;

using FileHeader = detail::ColumnFileHeader;
using ColumnEntry = detail::ColumnFileEntry;

constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ULL, kP2 = 0xC2B2AE3D27D4EB4FULL, kP3 = 0x165667B19E3779F9ULL,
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

double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void addSeconds(std::atomic<double>& to, double s) {
    double was = to.load();
    while (!to.compare_exchange_weak(was, was + s)) {}
}

std::uint64_t alignUp(std::uint64_t x) { return (x + kAlign - 1) / kAlign * kAlign; }

std::string ioReason(int err) { return std::strerror(err); }

bool preadAll(int fd, void* out, std::size_t n, std::uint64_t at) {
    char* p = static_cast<char*>(out);
    while (n > 0) {
        ssize_t got = ::pread(fd, p, n, off_t(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= std::size_t(got);
        at += std::uint64_t(got);
    }
    return true;
}

// ---- SIGBUS guard: mapped ranges and the files they belong to ----

struct GuardSlot {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    char message[640];
    std::atomic<std::size_t> messageBytes{0};
};
constexpr std::size_t kGuardSlots = 64;
GuardSlot gGuards[kGuardSlots];
struct sigaction gPreviousBus;
std::once_flag gGuardInstalled;

void onBusError(int sig, siginfo_t* info, void* context) {
    const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (auto& g : gGuards) {
        const std::uintptr_t b = g.begin.load(std::memory_order_acquire);
        if (b && at >= b && at < g.end.load(std::memory_order_acquire)) {
            ssize_t ignored = ::write(2, g.message, g.messageBytes.load());
            (void)ignored;
            ::_exit(75);
        }
    }
    if ((gPreviousBus.sa_flags & SA_SIGINFO) && gPreviousBus.sa_sigaction) {
        gPreviousBus.sa_sigaction(sig, info, context);
        return;
    }
    if (gPreviousBus.sa_handler != SIG_DFL && gPreviousBus.sa_handler != SIG_IGN) {
        gPreviousBus.sa_handler(sig);
        return;
    }
    // Not ours: the default action, as if no handler had been installed.
    ::signal(SIGBUS, SIG_DFL);
    ::raise(SIGBUS);
}

int guardRange(const void* base, std::size_t size, const std::string& path) {
    std::call_once(gGuardInstalled, [] {
        struct sigaction sa {};
        sa.sa_sigaction = onBusError;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGBUS, &sa, &gPreviousBus);
    });
    for (std::size_t k = 0; k < kGuardSlots; ++k) {
        std::uintptr_t expected = 0;
        // A slot is claimed by setting its end first; begin published last.
        if (gGuards[k].end.load() != 0) continue;
        if (!gGuards[k].end.compare_exchange_strong(expected, reinterpret_cast<std::uintptr_t>(base) + size)) continue;
        std::string m = "vantorial: the columns file '" + path +
                        "' was cut short by another program while in use; it is built again from its log "
                        "when the report is next opened\n";
        if (m.size() > sizeof gGuards[k].message) m.resize(sizeof gGuards[k].message);
        std::memcpy(gGuards[k].message, m.data(), m.size());
        gGuards[k].messageBytes.store(m.size());
        gGuards[k].begin.store(reinterpret_cast<std::uintptr_t>(base), std::memory_order_release);
        return int(k);
    }
    return -1;  // every slot taken: the mapping is still used, without a named message
}

void unguard(int slot) {
    if (slot < 0) return;
    gGuards[slot].begin.store(0, std::memory_order_release);
    gGuards[slot].end.store(0, std::memory_order_release);
}

struct Mapping {
    int fd = -1;
    void* base = MAP_FAILED;
    std::size_t size = 0;
    int guard = -1;
    ~Mapping() {
        unguard(guard);
        if (base != MAP_FAILED) ::munmap(base, size);
        if (fd >= 0) ::close(fd);
    }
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

std::uint64_t dictChecksum(const std::uint64_t* offsets, std::size_t count, const char* text, std::uint64_t textBytes,
                           const std::uint8_t* types, const std::int64_t* numbers, const std::uint64_t* slots,
                           std::size_t slotCount) {
    using detail::columnChecksum;
    std::uint64_t h = columnChecksum(offsets, (count + 1) * 8, 1);
    h = columnChecksum(text, textBytes, h);
    h = columnChecksum(types, count, h);
    h = columnChecksum(numbers, count * 8, h);
    return columnChecksum(slots, slotCount * 8, h);
}

ColumnArrays arraysOf(const ColumnSource& c) {
    ColumnArrays a;
    const Dictionary& d = *c.dict;
    const std::uint32_t n = d.size();
    a.offsets.resize(std::size_t(n) + 1);
    a.types.resize(n);
    a.numbers.resize(n);
    std::uint64_t at = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
        a.offsets[k] = at;
        const Cell& v = d.val(k);
        std::string_view s = d.text(k);
        a.text.append(s);
        at += s.size();
        a.types[k] = std::uint8_t(k == 0 ? CellType::Null : v.type);
        if (v.type == CellType::Real)
            std::memcpy(&a.numbers[k], &v.d, 8);
        else if (v.type == CellType::Int || v.type == CellType::Time)
            a.numbers[k] = v.i;
    }
    a.offsets[n] = at;
    a.slots = &d.slotTable();
    Checksum codes(0);
    codeBlocks(c, CodeWidthFor(n), [&](const void* p, std::size_t bytes) { codes.update(p, bytes); });
    a.codesHash = codes.digest();
    a.dictHash = dictChecksum(a.offsets.data(), n, a.text.data(), a.text.size(), a.types.data(), a.numbers.data(),
                              a.slots->data(), a.slots->size());
    return a;
}

// True when the existing target may be replaced: absent, or a regular file
// that is (or starts like) a columns file.
bool replaceable(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISREG(st.st_mode)) return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    char head[8] = {};
    const std::size_t n = std::size_t(std::min<off_t>(st.st_size, 8));
    const bool read = preadAll(fd, head, n, 0);
    ::close(fd);
    return read && std::memcmp(head, kMagic, n) == 0;
}

// ---- reading ----

std::string describe(const std::string& path, const std::string& what) {
    return "the columns file '" + path + "' " + what;
}

bool within(std::uint64_t offset, std::uint64_t bytes, std::uint64_t fileSize, std::uint64_t align) {
    return offset % align == 0 && offset <= fileSize && bytes <= fileSize - offset;
}

}  // namespace

namespace detail {

std::atomic<std::uint64_t> columnFileAppends{0};

std::uint64_t columnChecksum(const void* data, std::size_t n, std::uint64_t seed) {
    Checksum c(seed);
    c.update(data, n);
    return c.digest();
}

}  // namespace detail

std::string ColumnsPathFor(const std::string& logPath) { return logPath + ".columns"; }

LogIdentity IdentifyLog(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw IoError("cannot open '" + path + "': " + ioReason(errno));
    LogIdentity id;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    int err = errno;
    if (ok) {
        id.size = std::uint64_t(st.st_size);
        id.mtimeSec = std::uint64_t(st.st_mtim.tv_sec);
        id.mtimeNsec = std::uint64_t(st.st_mtim.tv_nsec);
        id.inode = std::uint64_t(st.st_ino);
        std::string probe(std::size_t(std::min<std::uint64_t>(id.size, kIdentityProbe)), '\0');
        ok = preadAll(fd, probe.data(), probe.size(), 0);
        id.headHash = detail::columnChecksum(probe.data(), probe.size());
        ok = ok && preadAll(fd, probe.data(), probe.size(), id.size - probe.size());
        id.tailHash = detail::columnChecksum(probe.data(), probe.size());
        if (!ok) err = errno ? errno : EIO;
    }
    ::close(fd);
    if (!ok) throw IoError("cannot read '" + path + "': " + ioReason(err));
    return id;
}

namespace {

void writeStore(const std::vector<ColumnSource>& sources, const Table& about, std::uint64_t rows, const LogIdentity& id,
                std::uint64_t contentHash, const std::string& columnsPath) {
    if (!replaceable(columnsPath))
        throw IoError("not replacing '" + columnsPath + "': it is not a columns file of this program");
    const std::size_t ncols = sources.size();
    std::vector<ColumnArrays> arrays(ncols);
    auto t0 = std::chrono::steady_clock::now();
    logs::parallelFor(ncols, logs::hardwareThreads(), [&](std::size_t from, std::size_t to) {
        for (std::size_t c = from; c < to; ++c) arrays[c] = arraysOf(sources[c]);
    });
    addSeconds(detail::firstOpenTimes.arrays, secondsSince(t0));
    t0 = std::chrono::steady_clock::now();

    FileHeader h{};
    std::memcpy(h.magic, kMagic, 8);
    h.version = kVersion;
    h.columnCount = std::uint32_t(ncols);
    h.logSize = id.size;
    h.logMtimeSec = id.mtimeSec;
    h.logMtimeNsec = id.mtimeNsec;
    h.logInode = id.inode;
    h.logHeadHash = id.headHash;
    h.logTailHash = id.tailHash;
    h.logContentHash = contentHash;
    h.rows = rows;
    h.skipped = about.skipped;
    h.sawHeader = about.sawHeader;
    h.directoryOffset = sizeof(FileHeader);

    std::vector<ColumnEntry> entries(ncols);
    std::string names;
    const std::uint64_t namesAt = sizeof(FileHeader) + ncols * sizeof(ColumnEntry);
    for (std::size_t c = 0; c < ncols; ++c) {
        entries[c].nameOffset = namesAt + names.size();
        entries[c].nameBytes = sources[c].name.size();
        names += sources[c].name;
    }
    names += about.fieldsAtEnd;
    h.fieldsBytes = about.fieldsAtEnd.size();
    h.directoryBytes = ncols * sizeof(ColumnEntry) + names.size();
    std::uint64_t at = alignUp(h.directoryOffset + h.directoryBytes);
    for (std::size_t c = 0; c < ncols; ++c) {
        const ColumnArrays& a = arrays[c];
        ColumnEntry& e = entries[c];
        e.kind = std::uint32_t(sources[c].kind);
        e.count = std::uint32_t(a.types.size());
        e.codesOffset = at;
        e.codesHash = a.codesHash;
        at = alignUp(at + rows * CodeWidthFor(e.count));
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
        e.slotCount = a.slots->size();
        at = alignUp(at + a.slots->size() * 8);
        e.dictHash = a.dictHash;
    }
    h.fileSize = at;
    std::string directory(reinterpret_cast<const char*>(entries.data()), ncols * sizeof(ColumnEntry));
    directory += names;
    h.directoryHash = detail::columnChecksum(directory.data(), directory.size());
    h.headerHash = detail::columnChecksum(&h, offsetof(FileHeader, headerHash));

    logs::OutputFile out(columnsPath);
    static const char zeros[4096] = {};
    auto pad = [&] { out.write(std::string_view(zeros, std::size_t(alignUp(out.size()) - out.size()))); };
    auto bytes = [](const void* p, std::size_t n) { return std::string_view(static_cast<const char*>(p), n); };
    out.write(bytes(&h, sizeof h));
    out.write(directory);
    pad();
    for (std::size_t c = 0; c < ncols; ++c) {
        const ColumnArrays& a = arrays[c];
        std::uint64_t written = 0;
        for (auto part : sources[c].codes) written += part.second;
        if (written != rows) throw std::logic_error("columns of unequal length");
        codeBlocks(sources[c], CodeWidthFor(a.types.size()),
                   [&](const void* p, std::size_t n) { out.write(bytes(p, n)); });
        pad();
        out.write(bytes(a.offsets.data(), a.offsets.size() * 8));
        pad();
        out.write(a.text);
        pad();
        out.write(bytes(a.types.data(), a.types.size()));
        pad();
        out.write(bytes(a.numbers.data(), a.numbers.size() * 8));
        pad();
        out.write(bytes(a.slots->data(), a.slots->size() * 8));
        pad();
    }
    if (out.size() != h.fileSize) throw IoError("cannot write '" + columnsPath + "': layout mismatch");
    addSeconds(detail::firstOpenTimes.write, secondsSince(t0));
    t0 = std::chrono::steady_clock::now();
    out.commit();
    addSeconds(detail::firstOpenTimes.commit, secondsSince(t0));
}

constexpr std::uint64_t kContentBlock = 4u << 20;

// Checksums of the log's blocks of kContentBlock bytes from block `first` up
// to byte `size` (the last block may be shorter).
void blockHashes(const std::string& logPath, std::uint64_t size, std::vector<std::uint64_t>& blocks) {
    const std::size_t first = blocks.size();
    const std::size_t count = std::size_t((size + kContentBlock - 1) / kContentBlock);
    if (count <= first) return;
    int fd = ::open(logPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw IoError("cannot open '" + logPath + "': " + ioReason(errno));
    blocks.resize(count);
    try {
        logs::parallelFor(count - first, logs::hardwareThreads(), [&](std::size_t from, std::size_t to) {
            std::unique_ptr<char[]> buffer(new char[kContentBlock]);
            for (std::size_t k = first + from; k < first + to; ++k) {
                const std::uint64_t at = std::uint64_t(k) * kContentBlock;
                const std::size_t n = std::size_t(std::min<std::uint64_t>(kContentBlock, size - at));
                if (!preadAll(fd, buffer.get(), n, at))
                    throw IoError("cannot read '" + logPath + "' at byte " + std::to_string(at));
                blocks[k] = detail::columnChecksum(buffer.get(), n, k);
            }
        });
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

std::uint64_t contentOf(const std::vector<std::uint64_t>& blocks, std::uint64_t size) {
    return detail::columnChecksum(blocks.data(), blocks.size() * 8, size);
}

constexpr std::uint64_t kUnknownContent = 0;

// The combined log's manifest vouches for the log's first `h.logSize` bytes,
// and its first and last 64 KiB of them are what the columns were built from.
bool prefixVouched(const std::string& logPath, const FileHeader& h) {
    if (!logs::ManifestVouchesPrefix(logPath, h.logSize, h.logMtimeSec, h.logMtimeNsec, h.logInode)) return false;
    int fd = ::open(logPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string probe(std::size_t(std::min<std::uint64_t>(h.logSize, kIdentityProbe)), '\0');
    bool ok = preadAll(fd, probe.data(), probe.size(), 0) &&
              detail::columnChecksum(probe.data(), probe.size()) == h.logHeadHash &&
              preadAll(fd, probe.data(), probe.size(), h.logSize - probe.size()) &&
              detail::columnChecksum(probe.data(), probe.size()) == h.logTailHash;
    ::close(fd);
    return ok;
}

}  // namespace

std::uint64_t LogContentHash(const std::string& logPath, std::uint64_t size) {
    std::vector<std::uint64_t> blocks;
    blockHashes(logPath, size, blocks);
    return contentOf(blocks, size);
}

namespace detail {
std::atomic<std::uint64_t> columnSegmentBytes{1024u << 20};
FirstOpenTimes firstOpenTimes;
}  // namespace detail

namespace {

// A column built segment by segment: its dictionary over the whole log and
// its codes so far, each as wide as the dictionary needs (widened as it grows).
struct GrowingColumn {
    std::string name;
    ColumnKind kind = ColumnKind::Text;
    Dictionary dict;
    ShortCodes shorts;  // the short texts of `dict`, for the next segment's parsers
    std::vector<std::uint8_t> bytes;
    unsigned width = 1;
    std::uint64_t rows = 0;

    void widen(unsigned w, std::uint64_t expectRows) {
        std::vector<std::uint8_t> wider;
        wider.reserve(std::size_t(std::max(expectRows, rows) * w));
        wider.resize(std::size_t(rows * w));
        CodeView{bytes.data(), width}.visit([&](auto codes) {
            for (std::uint64_t i = 0; i < rows; ++i) put(wider.data(), w, i, codes[i]);
        });
        bytes.swap(wider);
        width = w;
    }
    static void put(std::uint8_t* out, unsigned w, std::uint64_t i, std::uint32_t code) {
        if (w == 1) {
            out[i] = std::uint8_t(code);
        } else if (w == 2) {
            const std::uint16_t c = std::uint16_t(code);
            std::memcpy(out + i * 2, &c, 2);
        } else {
            std::memcpy(out + i * 4, &code, 4);
        }
    }
    void nulls(std::uint64_t n) {
        bytes.resize(std::size_t((rows + n) * width), 0);
        rows += n;
    }
    // The segment's column `seg`: its texts added to the dictionary, its codes
    // put into it and appended.
    void append(const Column& seg, std::uint64_t expectRows) {
        const std::uint32_t n = seg.dict.size();
        std::vector<std::uint32_t> remap(n, 0);
        // The texts' hashes first, so that their home slots are loaded a few texts ahead.
        std::vector<std::uint64_t> hashes(n, 0);
        for (std::uint32_t k = 1; k < n; ++k) {
            const std::string_view text = seg.dict.text(k);
            hashes[k] = hashBytes(text.data(), text.size());
        }
        constexpr std::uint32_t kAhead = 16;
        for (std::uint32_t k = 1; k < n && k <= kAhead; ++k) dict.prefetchSlot(hashes[k]);
        for (std::uint32_t k = 1; k < n; ++k) {
            if (k + kAhead < n) dict.prefetchSlot(hashes[k + kAhead]);
            const std::string_view text = seg.dict.text(k);
            std::uint32_t g = dict.find(text, hashes[k]);
            if (!g) {
                g = dict.add(text, hashes[k], seg.dict.val(k));
                if (text.size() <= 16) {
                    const auto n = std::uint32_t(text.size());
                    const ShortKey key = shortKey(text.data(), n, text.data() + n);
                    shorts.add(key, n, shortHash(key, n), g);
                }
            }
            remap[k] = g;
        }
        const unsigned w = CodeWidthFor(dict.size());
        if (w > width) widen(w, expectRows);
        if (bytes.capacity() < std::size_t((rows + seg.codes.size()) * width))
            bytes.reserve(std::size_t(std::max<std::uint64_t>(expectRows, rows + seg.codes.size()) * width));
        const std::size_t at = bytes.size();
        bytes.resize(at + seg.codes.size() * width);
        std::uint8_t* out = bytes.data() + at;
        const std::size_t count = seg.codes.size();
        // A code marked as seeded is already the whole log's.
        auto global = [&](std::uint32_t c) { return c & kSeededCode ? c & ~kSeededCode : remap[c]; };
        seg.codes.visit([&](auto codes) {
            if (width == 1)
                for (std::size_t i = 0; i < count; ++i) out[i] = std::uint8_t(global(codes[i]));
            else if (width == 2)
                for (std::size_t i = 0; i < count; ++i) put(out, 2, i, global(codes[i]));
            else
                for (std::size_t i = 0; i < count; ++i) put(out, 4, i, global(codes[i]));
        });
        rows += count;
    }
};

// Checksums of the log's blocks (as blockHashes takes them) from the bytes the
// parser reads: a block one reader reads whole and in order is summed on the
// way, while its bytes are in the cache; the others are read again.
class StreamedBlocks {
public:
    StreamedBlocks(std::string path, std::uint64_t size) : path_(std::move(path)), size_(size) {
        const std::size_t n = std::size_t((size + kContentBlock - 1) / kContentBlock);
        sums_.assign(n, 0);
        have_.assign(n, 0);
    }
    std::function<RawBytesSink()> sinks() {
        return [this] {
            auto state = std::make_shared<State>();
            return RawBytesSink(
                [this, state](std::uint64_t at, const char* p, std::size_t n) { feed(*state, at, p, n); });
        };
    }
    // Appends the checksums of the blocks after those `blocks` holds that end
    // at or before `upTo` (or the last, shorter one when `upTo` is the size).
    void collect(std::vector<std::uint64_t>& blocks, std::uint64_t upTo) {
        const std::size_t n = std::size_t(upTo >= size_ ? sums_.size() : upTo / kContentBlock);
        std::unique_ptr<char[]> buffer;
        for (std::size_t k = blocks.size(); k < n; ++k) {
            if (have_[k]) {
                blocks.push_back(sums_[k]);
                continue;
            }
            std::vector<std::uint64_t> one(k);  // blockHashes fills from index k
            blockHashes(path_, std::min<std::uint64_t>(size_, (k + 1) * kContentBlock), one);
            blocks.push_back(one[k]);
        }
    }

private:
    struct State {
        std::uint64_t block = ~std::uint64_t(0), at = 0;
        bool whole = false;
        Checksum sum{0};
    };
    void feed(State& s, std::uint64_t at, const char* p, std::size_t n) {
        while (n > 0 && at < size_) {
            const std::uint64_t k = at / kContentBlock;
            if (k != s.block || at != s.at) {  // a new block, or bytes after a gap
                s.block = k;
                s.whole = at == k * kContentBlock;
                s.sum = Checksum(k);
            }
            const std::uint64_t end = std::min((k + 1) * kContentBlock, size_);
            const std::size_t take = std::size_t(std::min<std::uint64_t>(n, end - at));
            if (s.whole) s.sum.update(p, take);
            at += take;
            p += take;
            n -= take;
            s.at = at;
            if (at == end && s.whole) {
                std::lock_guard lock(mutex_);
                sums_[std::size_t(k)] = s.sum.digest();
                have_[std::size_t(k)] = 1;
                s.whole = false;
            }
        }
    }
    std::string path_;
    std::uint64_t size_;
    std::mutex mutex_;
    std::vector<std::uint64_t> sums_;
    std::vector<std::uint8_t> have_;
};

// Asks the kernel to read ranges of a file ahead (nothing when it cannot).
class ReadAhead {
public:
    explicit ReadAhead(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead() {
        if (fd_ >= 0) ::close(fd_);
    }
    void segment(std::uint64_t at, std::uint64_t bytes) {
        if (fd_ >= 0) ::posix_fadvise(fd_, off_t(at), off_t(bytes), POSIX_FADV_WILLNEED);
    }

private:
    int fd_;
};

bool utf16Marked(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw IoError("cannot open '" + path + "': " + ioReason(errno));
    unsigned char mark[2] = {};
    const bool read = preadAll(fd, mark, 2, 0);
    ::close(fd);
    return read && ((mark[0] == 0xFF && mark[1] == 0xFE) || (mark[0] == 0xFE && mark[1] == 0xFF));
}

}  // namespace

std::shared_ptr<Table> ParseLogForColumns(const std::string& path, const LogIdentity& id, bool& hashed,
                                          std::uint64_t& contentHash) {
    hashed = false;
    const std::uint64_t segment = std::max<std::uint64_t>(1, detail::columnSegmentBytes.load());
    auto whole = [&] {
        auto t0 = std::chrono::steady_clock::now();
        std::shared_ptr<Table> parsed = readW3CLog(path);
        addSeconds(detail::firstOpenTimes.parse, secondsSince(t0));
        t0 = std::chrono::steady_clock::now();
        try {
            contentHash = LogContentHash(path, id.size);
            hashed = true;
        } catch (const IoError&) {}
        addSeconds(detail::firstOpenTimes.checksum, secondsSince(t0));
        return parsed;
    };
    // A UTF-16 log is read decoded (its offsets are not the file's); a small
    // log is parsed whole.
    if (id.size <= 2 * segment || utf16Marked(path)) return whole();

    std::vector<GrowingColumn> columns;
    std::unordered_map<std::string, std::size_t> byName;
    std::vector<std::uint64_t> blocks;
    StreamedBlocks streamed(path, id.size);
    CodeBuffers buffers;  // each segment's code buffers, used again by the next
    auto result = std::make_shared<Table>();
    result->path = path;
    result->format = InputFormat::W3C;
    std::string layout;
    std::uint64_t from = 0, expectRows = 0;
    bool first = true, hashFailed = false;
    LogFile file(path);
    // The kernel is asked to read each segment's bytes while the one before is
    // parsed: the readers of a segment read two places of the file at once,
    // which its own read-ahead takes for random reads when the log is not cached.
    ReadAhead ahead(path);
    ahead.segment(0, segment);
    for (;;) {
        auto t0 = std::chrono::steady_clock::now();
        std::uint64_t stop = from + segment;
        stop = stop >= file.end() ? ~std::uint64_t(0) : file.lineEndAfter(stop);
        if (stop != ~std::uint64_t(0)) ahead.segment(stop, segment);
        // The parsers find the short texts of the columns so far among their codes.
        ColumnSeed seed;
        seed.buffers = &buffers;
        for (const auto& [lower, at] : byName) seed.byLowerName.emplace(lower, &columns[at].shorts);
        std::shared_ptr<Table> part =
            readW3CLogRange(path, from, stop, first ? nullptr : &layout, streamed.sinks(), &seed);
        if (first && !part->sawHeader) return whole();  // records before any layout: read as one
        const std::uint64_t end = std::min(stop, file.end());
        if (first) {
            // Rows expected in all, from the first segment's share of the log.
            const double share = double(std::max<std::uint64_t>(1, end)) / double(std::max<std::uint64_t>(1, id.size));
            expectRows = std::uint64_t(double(part->rows) / share * 1.02) + 1024;
        }
        result->sawHeader = true;
        result->skipped += part->skipped;
        layout = part->fieldsAtEnd;
        result->fieldsAtEnd = part->fieldsAtEnd;
        std::vector<std::size_t> target(part->columns.size());
        for (std::size_t c = 0; c < part->columns.size(); ++c) {
            auto [it, added] = byName.try_emplace(logs::LowerAscii(part->columns[c].name), columns.size());
            if (added) {
                columns.emplace_back();
                columns.back().name = part->columns[c].name;
                columns.back().kind = part->columns[c].kind;
                columns.back().nulls(result->rows);
            }
            target[c] = it->second;
        }
        std::vector<const Column*> source(columns.size(), nullptr);
        for (std::size_t c = 0; c < part->columns.size(); ++c) source[target[c]] = &part->columns[c];
        // The columns with the most distinct values take longest: they are
        // handed out first, each to whichever thread is free.
        std::vector<std::size_t> order(columns.size());
        for (std::size_t c = 0; c < order.size(); ++c) order[c] = c;
        auto work = [&](std::size_t c) { return source[c] ? std::size_t(source[c]->dict.size()) : 0; };
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return work(a) > work(b); });
        const unsigned threads = logs::hardwareThreads();
        std::atomic<std::size_t> next{0};
        logs::parallelFor(threads, threads, [&](std::size_t, std::size_t) {
            for (std::size_t i; (i = next.fetch_add(1)) < order.size();) {
                const std::size_t c = order[i];
                if (source[c])
                    columns[c].append(*source[c], expectRows);
                else
                    columns[c].nulls(part->rows);
            }
        });
        result->rows += part->rows;
        for (auto& c : part->columns) buffers.give(c.codes.takeBuffer());
        part.reset();
        addSeconds(detail::firstOpenTimes.parse, secondsSince(t0));
        // The segment's blocks were summed as they were read, but for those
        // split between readers or segments: these are read again now.
        t0 = std::chrono::steady_clock::now();
        if (!hashFailed) {
            try {
                streamed.collect(blocks, std::min(end, id.size));
            } catch (const IoError&) {
                hashFailed = true;
            }
        }
        addSeconds(detail::firstOpenTimes.checksum, secondsSince(t0));
        first = false;
        if (stop == ~std::uint64_t(0) || end >= file.end()) break;
        from = end;
    }
    if (!hashFailed && blocks.size() == std::size_t((id.size + kContentBlock - 1) / kContentBlock)) {
        contentHash = contentOf(blocks, id.size);
        hashed = true;
    }
    for (auto& g : columns) {
        g.dict.freeze();
        Column c;
        c.name = std::move(g.name);
        c.kind = g.kind;
        if (g.bytes.capacity() > g.bytes.size() + (g.bytes.size() >> 4)) g.bytes.shrink_to_fit();
        c.codes = Codes::packed(std::move(g.bytes), g.width, std::size_t(g.rows));
        c.dict = std::move(g.dict);
        result->byName.emplace(logs::LowerAscii(c.name), int(result->columns.size()));
        result->columns.push_back(std::move(c));
    }
    return result;
}

void WriteColumnStore(const Table& table, const LogIdentity& id, std::uint64_t contentHash,
                      const std::string& columnsPath) {
    std::vector<ColumnSource> sources;
    for (const Column& c : table.columns)
        sources.push_back(ColumnSource{c.name, c.kind, &c.dict, {{c.codes.view(), c.codes.size()}}});
    writeStore(sources, table, table.rows, id, contentHash, columnsPath);
}

namespace {

// Opens and checks the columns file; with `anyLog`, whatever log it was built
// from (its header returned in `header`).
std::shared_ptr<Table> openStore(const std::string& logPath, const LogIdentity& id, const std::string& columnsPath,
                                 std::string& why, bool* stale, bool anyLog, FileHeader* header) {
    why.clear();
    if (stale) *stale = false;
    auto map = std::make_shared<Mapping>();
    map->fd = ::open(columnsPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (map->fd < 0) {
        if (errno != ENOENT) why = describe(columnsPath, "cannot be opened: " + ioReason(errno));
        return nullptr;
    }
    struct stat st {};
    if (::fstat(map->fd, &st) != 0) {
        why = describe(columnsPath, "cannot be read: " + ioReason(errno));
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        why = describe(columnsPath, "is not a regular file");
        return nullptr;
    }
    const std::uint64_t fileSize = std::uint64_t(st.st_size);
    FileHeader h{};
    if (fileSize < sizeof h || !preadAll(map->fd, &h, sizeof h, 0)) {
        why = describe(columnsPath, "is cut short (" + std::to_string(fileSize) + " bytes)");
        return nullptr;
    }
    if (std::memcmp(h.magic, kMagic, 8) != 0) {
        why = describe(columnsPath, "does not start as a columns file");
        return nullptr;
    }
    if (h.version != kVersion) {
        why = describe(columnsPath,
                       "has format version " + std::to_string(h.version) + ", not " + std::to_string(kVersion));
        return nullptr;
    }
    if (h.headerHash != detail::columnChecksum(&h, offsetof(FileHeader, headerHash))) {
        why = describe(columnsPath, "has a damaged header");
        return nullptr;
    }
    if (h.fileSize != fileSize) {
        why = describe(columnsPath, "holds " + std::to_string(fileSize) + " bytes where its header says " +
                                        std::to_string(h.fileSize));
        return nullptr;
    }
    if (!anyLog && (h.logSize != id.size || h.logMtimeSec != id.mtimeSec || h.logMtimeNsec != id.mtimeNsec ||
                    h.logInode != id.inode || h.logHeadHash != id.headHash || h.logTailHash != id.tailHash)) {
        why = describe(columnsPath, "was built from an earlier version of '" + logPath + "'");
        if (stale) *stale = true;
        return nullptr;
    }
    if (header) *header = h;
    if (h.directoryOffset != sizeof h || h.columnCount > 100000 ||
        !within(h.directoryOffset, h.directoryBytes, fileSize, 8) ||
        h.directoryBytes < std::uint64_t(h.columnCount) * sizeof(ColumnEntry) ||
        h.fieldsBytes > h.directoryBytes - std::uint64_t(h.columnCount) * sizeof(ColumnEntry) ||
        h.rows > fileSize + 1) {
        why = describe(columnsPath, "has a directory out of range");
        return nullptr;
    }
    std::string directory(std::size_t(h.directoryBytes), '\0');
    if (!preadAll(map->fd, directory.data(), directory.size(), h.directoryOffset) ||
        detail::columnChecksum(directory.data(), directory.size()) != h.directoryHash) {
        why = describe(columnsPath, "has a damaged directory");
        return nullptr;
    }
    std::vector<ColumnEntry> entries(h.columnCount);
    if (!entries.empty()) std::memcpy(entries.data(), directory.data(), entries.size() * sizeof(ColumnEntry));
    for (std::size_t c = 0; c < entries.size(); ++c) {
        const ColumnEntry& e = entries[c];
        const std::string bad = describe(columnsPath, "has column " + std::to_string(c + 1) + " out of range");
        const std::uint64_t dirEnd = h.directoryOffset + h.directoryBytes - h.fieldsBytes;
        bool ok = e.nameOffset >= h.directoryOffset && e.nameOffset <= dirEnd && e.nameBytes <= dirEnd - e.nameOffset &&
                  e.kind <= std::uint32_t(ColumnKind::Time) && e.count >= 1 &&
                  within(e.codesOffset, h.rows * CodeWidthFor(e.count), fileSize, kAlign) &&
                  within(e.offsetsOffset, (std::uint64_t(e.count) + 1) * 8, fileSize, kAlign) &&
                  within(e.textOffset, e.textBytes, fileSize, kAlign) &&
                  within(e.typesOffset, e.count, fileSize, kAlign) &&
                  within(e.numbersOffset, std::uint64_t(e.count) * 8, fileSize, kAlign) &&
                  e.slotCount <= fileSize / 8 && within(e.slotsOffset, e.slotCount * 8, fileSize, kAlign) &&
                  e.slotCount > e.count && (e.slotCount & (e.slotCount - 1)) == 0;
        if (!ok) {
            why = bad;
            return nullptr;
        }
    }

    if (fileSize > 0) {
        map->base = ::mmap(nullptr, std::size_t(fileSize), PROT_READ, MAP_SHARED, map->fd, 0);
        if (map->base == MAP_FAILED) {
            why = describe(columnsPath, "cannot be mapped: " + ioReason(errno));
            return nullptr;
        }
        map->size = std::size_t(fileSize);
        map->guard = guardRange(map->base, map->size, columnsPath);
    }
    // The mapping is used only when the file still has its full size now that it is mapped.
    if (::fstat(map->fd, &st) != 0 || std::uint64_t(st.st_size) != fileSize) {
        why = describe(columnsPath, "changed size while it was opened");
        return nullptr;
    }

    auto table = std::make_shared<Table>();
    table->path = logPath;
    table->format = InputFormat::W3C;
    table->rows = h.rows;
    table->skipped = h.skipped;
    table->sawHeader = h.sawHeader != 0;
    table->fieldsAtEnd = directory.substr(directory.size() - std::size_t(h.fieldsBytes));
    std::shared_ptr<const void> keep = map;
    const unsigned char* base = map->bytes();
    for (std::size_t c = 0; c < entries.size(); ++c) {
        const ColumnEntry e = entries[c];
        Column col;
        col.name = directory.substr(std::size_t(e.nameOffset - h.directoryOffset), std::size_t(e.nameBytes));
        col.kind = ColumnKind(e.kind);
        const CodeView codes{base + e.codesOffset, CodeWidthFor(e.count)};
        col.codes = Codes::view(keep, codes.p, std::size_t(h.rows), codes.width);
        StoredDictionary sd;
        sd.keep = keep;
        sd.count = e.count;
        sd.offsets = reinterpret_cast<const std::uint64_t*>(base + e.offsetsOffset);
        sd.text = reinterpret_cast<const char*>(base + e.textOffset);
        sd.textBytes = e.textBytes;
        sd.types = base + e.typesOffset;
        sd.numbers = reinterpret_cast<const std::int64_t*>(base + e.numbersOffset);
        sd.hashSlots = reinterpret_cast<const std::uint64_t*>(base + e.slotsOffset);
        sd.slotCount = std::size_t(e.slotCount);
        const std::uint64_t rows = h.rows;
        const std::string name = col.name;
        sd.check = [columnsPath, name, codes, rows, e, sd] {
            auto damaged = [&](const std::string& what) {
                throw DamagedColumnsError(describe(columnsPath, "is damaged: column '" + name + "' " + what));
            };
            if (dictChecksum(sd.offsets, sd.count, sd.text, sd.textBytes, sd.types, sd.numbers, sd.hashSlots,
                             sd.slotCount) != e.dictHash)
                damaged("has a dictionary that fails its checksum");
            if (sd.offsets[0] != 0 || sd.offsets[sd.count] != sd.textBytes) damaged("has text offsets out of range");
            for (std::uint32_t k = 0; k < sd.count; ++k)
                if (sd.offsets[k] > sd.offsets[k + 1]) damaged("has text offsets out of order");
            if (sd.types[0] != std::uint8_t(CellType::Null)) damaged("has a value for null");
            for (std::uint32_t k = 1; k < sd.count; ++k)
                if (sd.types[k] == std::uint8_t(CellType::Null) || sd.types[k] > std::uint8_t(CellType::Time))
                    damaged("has a value of unknown type");
            std::size_t used = 0;
            for (std::size_t k = 0; k < sd.slotCount; ++k) {
                if (!sd.hashSlots[k]) continue;
                const std::uint32_t code = std::uint32_t(sd.hashSlots[k]);
                if (code == 0 || code >= sd.count) damaged("has a hash slot out of range");
                ++used;
            }
            if (used != sd.count - 1) damaged("has hash slots that do not match its values");
            // One read of the codes: each block's largest code, then its checksum while cached.
            Checksum sum(0);
            std::uint32_t top = 0;
            constexpr std::uint64_t kBlock = 16384;
            codes.visit([&](auto all) {
                for (std::uint64_t r = 0; r < rows; r += kBlock) {
                    const std::size_t n = std::size_t(std::min(kBlock, rows - r));
                    const auto* block = all + r;
                    std::uint32_t blockTop = 0;
                    for (std::size_t i = 0; i < n; ++i) blockTop = std::max<std::uint32_t>(blockTop, block[i]);
                    top = std::max(top, blockTop);
                    sum.update(block, n * sizeof *block);
                }
            });
            if (sum.digest() != e.codesHash) damaged("has codes that fail their checksum");
            if (rows && top >= sd.count) damaged("has a code out of range");
        };
        col.dict = Dictionary(std::move(sd));
        auto [it, added] = table->byName.try_emplace(logs::LowerAscii(col.name), int(table->columns.size()));
        if (!added) {
            why = describe(columnsPath, "names column '" + col.name + "' twice");
            return nullptr;
        }
        table->columns.push_back(std::move(col));
    }
    return table;
}

}  // namespace

std::shared_ptr<Table> OpenColumnStore(const std::string& logPath, const LogIdentity& id,
                                       const std::string& columnsPath, std::string& why, bool* stale) {
    return openStore(logPath, id, columnsPath, why, stale, false, nullptr);
}

std::shared_ptr<Table> AppendColumnStore(const std::string& logPath, const LogIdentity& id,
                                         const std::string& columnsPath, std::string& why) {
    FileHeader h{};
    auto old = openStore(logPath, id, columnsPath, why, nullptr, true, &h);
    if (!old) return nullptr;
    why.clear();
    // Only a log that grew after a whole last line, its earlier bytes unchanged.
    if (h.logSize == 0 || h.logSize >= id.size || !old->sawHeader) return nullptr;
    {
        int fd = ::open(logPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw IoError("cannot open '" + logPath + "': " + ioReason(errno));
        // A UTF-16 log is read decoded, so its offsets are not the file's: parsed whole.
        char last = 0, mark[2] = {};
        const bool read = preadAll(fd, &last, 1, h.logSize - 1) && preadAll(fd, mark, 2, 0);
        ::close(fd);
        if (!read || last != '\n') return nullptr;
        if ((mark[0] == '\xFF' && mark[1] == '\xFE') || (mark[0] == '\xFE' && mark[1] == '\xFF')) return nullptr;
    }
    // The earlier bytes need no reading when the manifest of the run that wrote
    // the log vouches that it was only appended to since the columns were built
    // (and its first and last 64 KiB then are still there); the new file's
    // checksum of the whole log is then unknown (0), so only such a voucher can
    // grow it again. Otherwise the earlier bytes must give the stored checksum.
    const bool vouched = prefixVouched(logPath, h);
    std::vector<std::uint64_t> blocks;
    if (!vouched) {
        if (h.logContentHash == kUnknownContent) return nullptr;
        blockHashes(logPath, h.logSize, blocks);
        if (contentOf(blocks, h.logSize) != h.logContentHash) return nullptr;
    }
    for (const Column& c : old->columns) {
        try {
            c.dict.ready();  // checks the stored column before it is carried over
        } catch (const DamagedColumnsError& e) {
            why = e.what();
            return nullptr;
        }
    }

    std::shared_ptr<Table> tail = readW3CLogFrom(logPath, h.logSize, &old->fieldsAtEnd);
    // Columns in the old order, then those the new records add; codes of the old
    // rows kept, the new rows' codes put into the grown dictionaries.
    const std::uint64_t oldRows = old->rows, rows = old->rows + tail->rows;
    std::vector<Dictionary> grown(old->columns.size());
    std::vector<std::vector<std::uint32_t>> tailCodes(old->columns.size() + tail->columns.size());
    std::vector<ColumnSource> sources;
    std::vector<bool> tailTaken(tail->columns.size(), false);
    std::vector<std::uint8_t> useGrown(old->columns.size(), 0);
    logs::parallelFor(old->columns.size(), logs::hardwareThreads(), [&](std::size_t from, std::size_t to) {
        for (std::size_t c = from; c < to; ++c) {
            const Column& oc = old->columns[c];
            const int t = tail->find(oc.name);
            auto& codes = tailCodes[c];
            codes.assign(std::size_t(tail->rows), 0);
            if (t < 0) continue;
            const Column& tc = tail->columns[std::size_t(t)];
            // The new values are looked up in the stored dictionary first; only a
            // column that gains values gets a dictionary of its own (the stored
            // one's table copied, the new texts added).
            std::vector<std::uint32_t> remap(tc.dict.size(), 0);
            std::vector<std::uint64_t> hashes(tc.dict.size(), 0);
            bool gains = false;
            for (std::uint32_t k = 1; k < tc.dict.size(); ++k) {
                std::string_view text = tc.dict.text(k);
                hashes[k] = hashBytes(text.data(), text.size());
                remap[k] = oc.dict.find(text, hashes[k]);
                gains = gains || !remap[k];
            }
            if (gains) {
                Dictionary& d = grown[c];
                d.copyCodesOf(oc.dict);
                for (std::uint32_t k = 1; k < tc.dict.size(); ++k)
                    if (!remap[k]) remap[k] = d.add(tc.dict.text(k), hashes[k], tc.dict.val(k));
                useGrown[c] = 1;
            }
            for (std::size_t r = 0; r < codes.size(); ++r) codes[r] = remap[tc.codes[r]];
        }
    });
    Table about;
    about.skipped = old->skipped + tail->skipped;
    about.sawHeader = true;
    about.fieldsAtEnd = tail->sawHeader ? tail->fieldsAtEnd : old->fieldsAtEnd;
    for (std::size_t c = 0; c < old->columns.size(); ++c) {
        const Column& oc = old->columns[c];
        const int t = tail->find(oc.name);
        if (t >= 0) tailTaken[std::size_t(t)] = true;
        sources.push_back(ColumnSource{
            oc.name,
            oc.kind,
            useGrown[c] ? &grown[c] : &oc.dict,
            {{oc.codes.view(), std::size_t(oldRows)}, {CodeView{tailCodes[c].data(), 4}, tailCodes[c].size()}}});
    }
    for (std::size_t t = 0; t < tail->columns.size(); ++t) {
        if (tailTaken[t]) continue;
        const Column& tc = tail->columns[t];
        sources.push_back(ColumnSource{
            tc.name, tc.kind, &tc.dict, {{CodeView{}, std::size_t(oldRows)}, {tc.codes.view(), tc.codes.size()}}});
    }
    std::uint64_t content = kUnknownContent;
    if (!vouched) {
        blocks.resize(std::size_t(h.logSize / kContentBlock));  // a last partial block is read again
        blockHashes(logPath, id.size, blocks);
        content = contentOf(blocks, id.size);
    }
    if (IdentifyLog(logPath) != id) return nullptr;  // the log changed while it was read: nothing kept
    writeStore(sources, about, rows, id, content, columnsPath);
    ++detail::columnFileAppends;
    old.reset();
    return openStore(logPath, id, columnsPath, why, nullptr, false, nullptr);
}

void Dictionary::materialize() const {
    std::call_once(lazy_->once, [this] { materializeNow(); });
}

void Dictionary::materializeNow() const {
    const StoredDictionary& sd = lazy_->stored;
    sd.check();
    texts_.resize(sd.count);
    vals_.resize(sd.count);
    for (std::uint32_t k = 0; k < sd.count; ++k) {
        texts_[k] = std::string_view(sd.text + sd.offsets[k], std::size_t(sd.offsets[k + 1] - sd.offsets[k]));
        Cell& v = vals_[k];
        v.type = CellType(sd.types[k]);
        if (v.type == CellType::Real)
            std::memcpy(&v.d, &sd.numbers[k], 8);
        else
            v.i = sd.numbers[k];
        if (v.type == CellType::Text || v.type == CellType::Null) v.i = 0;
        if (v.type == CellType::Text) v.s = texts_[k];
    }
    slots_.assign(sd.hashSlots, sd.hashSlots + sd.slotCount);
    mask_ = sd.slotCount - 1;
    lazy_->done.store(true, std::memory_order_release);
}

}  // namespace vantorial::query
