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
#include <sys/file.h>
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
using Commit = detail::ColumnFileCommit;
using PartHeader = detail::ColumnPartHeader;
using PartEntry = detail::ColumnPartEntry;
constexpr char kPartMagic[8] = {'V', 'T', 'C', 'P', 'A', 'R', 'T', '\n'};
constexpr std::uint64_t kPage = 4096;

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
    ~Mapping() {
        unguard(runsGuard);
        if (runs != MAP_FAILED) ::munmap(runs, runsSize);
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

void seal(Commit& c) { c.commitHash = detail::columnChecksum(&c, offsetof(Commit, commitHash)); }
bool sealed(const Commit& c) {
    return c.sequence != 0 && c.commitHash == detail::columnChecksum(&c, offsetof(Commit, commitHash));
}
// The commit in force: the valid slot of the higher sequence; nullptr when neither is valid.
const Commit* commitInForce(const FileHeader& h) {
    const Commit* best = nullptr;
    for (const Commit& c : h.commits)
        if (sealed(c) && (!best || c.sequence > best->sequence)) best = &c;
    return best;
}

// Stamps the log's identity and content checksum on a header or a commit.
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

// The commit of the log `id` as it is now, over the file's state `before`.
Commit nextCommit(const Commit& before, const LogIdentity& id, std::uint64_t content) {
    Commit c = before;
    ++c.sequence;
    stampLog(c, id, content);
    return c;
}

// Lays out a dictionary's arrays (offsets, text, types, numbers, hash slots)
// from `at` in an entry of the base or of a part; returns where they end.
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
    stampLog(h, id, contentHash);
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
        at = placeDictionary(e, a, a.slots->size(), at);
        e.dictHash = a.dictHash;
    }
    h.fileSize = at;
    std::string directory(reinterpret_cast<const char*>(entries.data()), ncols * sizeof(ColumnEntry));
    directory += names;
    h.directoryHash = detail::columnChecksum(directory.data(), directory.size());
    h.headerHash = detail::columnChecksum(&h, offsetof(FileHeader, headerHash));
    Commit& first = h.commits[0];
    first = nextCommit(Commit{}, id, contentHash);
    first.fileSize = at;
    first.rows = rows;
    first.skipped = about.skipped;
    seal(first);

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
bool prefixVouched(const std::string& logPath, const Commit& h) {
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
                                          std::uint64_t& contentHash, ReadFields fields,
                                          const std::atomic<bool>* stop) {
    hashed = false;
    const bool typedOnly = fields == ReadFields::Typed;
    const std::uint64_t segment = std::max<std::uint64_t>(1, detail::columnSegmentBytes.load());
    auto whole = [&] {
        auto t0 = std::chrono::steady_clock::now();
        std::shared_ptr<Table> parsed = readW3CLog(path, fields);
        addSeconds(detail::firstOpenTimes.parse, secondsSince(t0));
        if (typedOnly) return parsed;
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
        if (stop && stop->load()) throw IoError("the reading of '" + path + "' was stopped");
        auto t0 = std::chrono::steady_clock::now();
        std::uint64_t to = from + segment;
        to = to >= file.end() ? ~std::uint64_t(0) : file.lineEndAfter(to);
        if (to != ~std::uint64_t(0)) ahead.segment(to, segment);
        // The parsers find the short texts of the columns so far among their codes.
        ColumnSeed seed;
        seed.buffers = &buffers;
        for (const auto& [lower, at] : byName) seed.byLowerName.emplace(lower, &columns[at].shorts);
        std::shared_ptr<Table> part =
            readW3CLogRange(path, from, to, first ? nullptr : &layout,
                            typedOnly ? std::function<RawBytesSink()>() : streamed.sinks(), &seed, fields);
        if (first && !part->sawHeader) return whole();  // records before any layout: read as one
        const std::uint64_t end = std::min(to, file.end());
        if (first) {
            // Rows expected in all, from the first segment's share of the log.
            const double share = double(std::max<std::uint64_t>(1, end)) / double(std::max<std::uint64_t>(1, id.size));
            expectRows = std::uint64_t(double(part->rows) / share * 1.02) + 1024;
        }
        result->sawHeader = true;
        result->skipped += part->skipped;
        for (auto [names, into] :
             {std::pair{&part->pending, &result->pending}, {&part->fieldOrder, &result->fieldOrder}})
            for (const std::string& name : *names) AddNameOnce(*into, name);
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
        if (!hashFailed && !typedOnly) {
            try {
                streamed.collect(blocks, std::min(end, id.size));
            } catch (const IoError&) {
                hashFailed = true;
            }
        }
        addSeconds(detail::firstOpenTimes.checksum, secondsSince(t0));
        first = false;
        if (to == ~std::uint64_t(0) || end >= file.end()) break;
        from = end;
    }
    if (!typedOnly && !hashFailed && blocks.size() == std::size_t((id.size + kContentBlock - 1) / kContentBlock)) {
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

std::shared_ptr<Table> JoinReads(const std::shared_ptr<const Table>& typed, Table&& text) {
    auto same = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), logs::EqualsNoCase);
    };
    if (typed->rows != text.rows || typed->skipped != text.skipped || typed->sawHeader != text.sawHeader ||
        typed->fieldsAtEnd != text.fieldsAtEnd || !same(typed->fieldOrder, text.fieldOrder) ||
        typed->columns.size() + text.columns.size() != text.fieldOrder.size())
        return nullptr;
    auto whole = std::make_shared<Table>();
    whole->path = text.path;
    whole->format = text.format;
    whole->rows = text.rows;
    whole->skipped = text.skipped;
    whole->sawHeader = text.sawHeader;
    whole->fieldsAtEnd = text.fieldsAtEnd;
    const std::shared_ptr<const void> keep = typed;
    for (const std::string& name : text.fieldOrder) {
        Column c;
        if (const int t = text.find(name); t >= 0) {
            c = std::move(text.columns[std::size_t(t)]);
        } else if (const int k = typed->find(name); k >= 0) {
            const Column& from = typed->columns[std::size_t(k)];
            c.name = from.name;
            c.kind = from.kind;
            const CodeView v = from.codes.view();
            c.codes = Codes::view(keep, v.p, from.codes.size(), v.width);
            c.dict.copyCodesOf(from.dict);  // its texts stay in `typed`'s storage, kept with the codes
            c.dict.freeze();
        } else {
            return nullptr;
        }
        whole->byName.emplace(logs::LowerAscii(c.name), int(whole->columns.size()));
        whole->columns.push_back(std::move(c));
    }
    return whole;
}

void WriteColumnStore(const Table& table, const LogIdentity& id, std::uint64_t contentHash,
                      const std::string& columnsPath) {
    std::vector<ColumnSource> sources;
    for (const Column& c : table.columns)
        sources.push_back(ColumnSource{c.name, c.kind, &c.dict, {{c.codes.view(), c.codes.size()}}});
    writeStore(sources, table, table.rows, id, contentHash, columnsPath);
}

namespace {

// What the append in place needs beyond the table: the header, the commit in
// force and the mapping with the columns' layouts.
struct StoreState {
    FileHeader header{};
    Commit commit{};
    std::size_t slot = 0;  // the commit's slot; the next commit goes into the other
    std::shared_ptr<Mapping> map;
};

std::uint64_t pageUp(std::uint64_t x) { return (x + kPage - 1) / kPage * kPage; }

[[noreturn]] void damagedColumn(const std::string& columnsPath, const std::string& name, const std::string& what) {
    throw DamagedColumnsError(describe(columnsPath, "is damaged: column '" + name + "' " + what));
}

// A stored dictionary's pieces: checksums, text offsets, types, and the hash
// table in force holding every code it was written with once.
void checkDictionary(const ColumnLayout& L, const std::string& columnsPath, const std::string& name) {
    auto damaged = [&](const std::string& what) { damagedColumn(columnsPath, name, what); };
    for (const DictPiece& p : L.pieces) {
        const std::uint32_t n = p.to - p.from;
        if (dictChecksum(p.offsets, n, p.text, p.textBytes, p.types, p.numbers, p.slots, std::size_t(p.slotCount)) !=
            p.hash)
            damaged("has a dictionary that fails its checksum");
        if (p.offsets[0] != 0 || p.offsets[n] != p.textBytes) damaged("has text offsets out of range");
        for (std::uint32_t k = 0; k < n; ++k)
            if (p.offsets[k] > p.offsets[k + 1]) damaged("has text offsets out of order");
        for (std::uint32_t k = 0; k < n; ++k) {
            const std::uint8_t t = p.types[k];
            if (p.from + k == 0 ? t != std::uint8_t(CellType::Null)
                                : t == std::uint8_t(CellType::Null) || t > std::uint8_t(CellType::Time))
                damaged(p.from + k == 0 ? "has a value for null" : "has a value of unknown type");
        }
    }
    // Each table holds its codes once: the one in force every code below its
    // piece's end, a later part's its own new codes.
    for (std::size_t i = L.slotPiece; i < L.pieces.size(); ++i) {
        const DictPiece& s = L.pieces[i];
        const std::uint32_t lowest = i == L.slotPiece ? 1 : s.from;
        std::size_t used = 0;
        for (std::size_t k = 0; k < s.slotCount; ++k) {
            if (!s.slots[k]) continue;
            const std::uint32_t code = std::uint32_t(s.slots[k]);
            if (code < lowest || code >= s.to) damaged("has a hash slot out of range");
            ++used;
        }
        if ((s.slotCount || i == L.slotPiece) && used != s.to - lowest)
            damaged("has hash slots that do not match its values");
    }
}

// A column's codes: each stretch as written gives its checksum, read where
// queries read it (a part's copy of the page before it included), and every
// code is below the dictionary's size.
void checkCodes(const ColumnLayout& L, std::uint64_t rows, const std::string& columnsPath, const std::string& name) {
    const unsigned char* run = L.codes - L.delta;
    // Codes written in one stretch (a file written whole) are read once: each
    // block's largest code, then its checksum while cached.
    const bool oneStretch =
        L.regions.size() == 1 && L.regions[0].from == L.delta && L.regions[0].bytes == rows * L.width;
    Checksum sum(0);
    if (!oneStretch)
        for (const CodeRegion& r : L.regions)
            if (detail::columnChecksum(run + r.from, std::size_t(r.bytes)) != r.hash)
                damagedColumn(columnsPath, name, "has codes that fail their checksum");
    std::uint32_t top = 0;
    constexpr std::uint64_t kBlock = 16384;
    CodeView{L.codes, L.width}.visit([&](auto all) {
        for (std::uint64_t r = 0; r < rows; r += kBlock) {
            const std::size_t n = std::size_t(std::min(kBlock, rows - r));
            const auto* block = all + r;
            std::uint32_t blockTop = 0;
            for (std::size_t i = 0; i < n; ++i) blockTop = std::max<std::uint32_t>(blockTop, block[i]);
            top = std::max(top, blockTop);
            if (oneStretch) sum.update(block, n * sizeof *block);
        }
    });
    if (oneStretch && sum.digest() != L.regions[0].hash)
        damagedColumn(columnsPath, name, "has codes that fail their checksum");
    if (rows && top >= L.count) damagedColumn(columnsPath, name, "has a code out of range");
}

// A dictionary over column `c`'s stored pieces, checked with the column's
// codes on first use.
Dictionary storedDictionary(const std::shared_ptr<Mapping>& map, std::size_t c, const std::string& columnsPath,
                            const std::string& name, std::uint64_t rows) {
    const ColumnLayout& L = map->layouts[c];
    const DictPiece& b = L.pieces.front();
    const DictPiece& s = L.pieces[L.slotPiece];
    StoredDictionary sd;
    sd.keep = std::shared_ptr<const void>(map, &L);  // materializeNow reads the layout through it
    sd.count = L.count;
    sd.offsets = b.offsets;
    sd.text = b.text;
    sd.textBytes = b.textBytes;
    sd.types = b.types;
    sd.numbers = b.numbers;
    sd.hashSlots = s.slots;
    sd.slotCount = std::size_t(s.slotCount);
    sd.check = [&L, columnsPath, name, rows] {
        checkDictionary(L, columnsPath, name);
        checkCodes(L, rows, columnsPath, name);
    };
    return Dictionary(std::move(sd));
}

// Opens and checks the columns file; with `anyLog`, whatever log it was built
// from (what the append needs returned in `state`).
std::shared_ptr<Table> openStore(const std::string& logPath, const LogIdentity& id, const std::string& columnsPath,
                                 std::string& why, bool* stale, bool anyLog, StoreState* state) {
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
    const std::uint64_t actualSize = std::uint64_t(st.st_size);
    FileHeader h{};
    if (actualSize < sizeof h || !preadAll(map->fd, &h, sizeof h, 0)) {
        why = describe(columnsPath, "is cut short (" + std::to_string(actualSize) + " bytes)");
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
    const Commit* inForce = commitInForce(h);
    if (!inForce) {
        why = describe(columnsPath, "has a damaged commit record");
        return nullptr;
    }
    const Commit c = *inForce;
    // Bytes past the commit are those of an append that never finished: ignored.
    const std::uint64_t fileSize = c.fileSize;
    if (fileSize > actualSize) {
        why = describe(columnsPath, "holds " + std::to_string(actualSize) + " bytes where its header says " +
                                        std::to_string(fileSize));
        return nullptr;
    }
    if (h.fileSize > fileSize || (c.parts == 0) != (c.partOffset == 0) || (c.parts == 0 && h.fileSize != fileSize) ||
        c.parts > 4096 || c.rows < h.rows || c.rows > fileSize + 1) {
        why = describe(columnsPath, "has a damaged commit record");
        return nullptr;
    }
    if (!anyLog && (c.logSize != id.size || c.logMtimeSec != id.mtimeSec || c.logMtimeNsec != id.mtimeNsec ||
                    c.logInode != id.inode || c.logHeadHash != id.headHash || c.logTailHash != id.tailHash)) {
        why = describe(columnsPath, "was built from an earlier version of '" + logPath + "'");
        if (stale) *stale = true;
        return nullptr;
    }
    const std::uint64_t baseSize = h.fileSize;
    if (h.directoryOffset != sizeof h || h.columnCount > 100000 ||
        !within(h.directoryOffset, h.directoryBytes, baseSize, 8) ||
        h.directoryBytes < std::uint64_t(h.columnCount) * sizeof(ColumnEntry) ||
        h.fieldsBytes > h.directoryBytes - std::uint64_t(h.columnCount) * sizeof(ColumnEntry) ||
        h.rows > baseSize + 1) {
        why = describe(columnsPath, "has a directory out of range");
        return nullptr;
    }
    std::string directory(std::size_t(h.directoryBytes), '\0');
    if (!preadAll(map->fd, directory.data(), directory.size(), h.directoryOffset) ||
        detail::columnChecksum(directory.data(), directory.size()) != h.directoryHash) {
        why = describe(columnsPath, "has a damaged directory");
        return nullptr;
    }
    const std::size_t ncols = h.columnCount;
    std::vector<ColumnEntry> entries(ncols);
    if (!entries.empty()) std::memcpy(entries.data(), directory.data(), entries.size() * sizeof(ColumnEntry));
    for (std::size_t k = 0; k < ncols; ++k) {
        const ColumnEntry& e = entries[k];
        const std::uint64_t dirEnd = h.directoryOffset + h.directoryBytes - h.fieldsBytes;
        bool ok = e.nameOffset >= h.directoryOffset && e.nameOffset <= dirEnd && e.nameBytes <= dirEnd - e.nameOffset &&
                  e.kind <= std::uint32_t(ColumnKind::Time) && e.count >= 1 &&
                  within(e.codesOffset, h.rows * CodeWidthFor(e.count), baseSize, kAlign) &&
                  within(e.offsetsOffset, (std::uint64_t(e.count) + 1) * 8, baseSize, kAlign) &&
                  within(e.textOffset, e.textBytes, baseSize, kAlign) &&
                  within(e.typesOffset, e.count, baseSize, kAlign) &&
                  within(e.numbersOffset, std::uint64_t(e.count) * 8, baseSize, kAlign) &&
                  e.slotCount <= baseSize / 8 && within(e.slotsOffset, e.slotCount * 8, baseSize, kAlign) &&
                  e.slotCount > e.count && (e.slotCount & (e.slotCount - 1)) == 0;
        if (!ok) {
            why = describe(columnsPath, "has column " + std::to_string(k + 1) + " out of range");
            return nullptr;
        }
    }
    std::string fieldsAtEnd = directory.substr(directory.size() - std::size_t(h.fieldsBytes));

    // The appended parts' directories, from the last back to the base.
    struct Part {
        PartHeader header;
        std::vector<PartEntry> entries;
    };
    std::vector<Part> parts;
    {
        const std::string bad = describe(columnsPath, "has a damaged appended part");
        std::uint64_t at = c.partOffset, bytes = c.partBytes, hash = c.partHash, rowsAfter = c.rows;
        const std::uint64_t fixed = sizeof(PartHeader) + std::uint64_t(ncols) * sizeof(PartEntry);
        for (std::uint64_t k = 0; k < c.parts; ++k) {
            std::string dir;
            bool ok = at % 8 == 0 && at >= baseSize && at <= fileSize && bytes <= fileSize - at && bytes >= fixed;
            if (ok) {
                dir.resize(std::size_t(bytes));
                ok = preadAll(map->fd, dir.data(), dir.size(), at) &&
                     detail::columnChecksum(dir.data(), dir.size()) == hash;
            }
            Part p{};
            if (ok) {
                std::memcpy(&p.header, dir.data(), sizeof p.header);
                ok = std::memcmp(p.header.magic, kPartMagic, 8) == 0 && p.header.columnCount == ncols &&
                     p.header.fieldsBytes == bytes - fixed && p.header.rows == rowsAfter &&
                     p.header.rowsBefore <= p.header.rows &&
                     (k + 1 < c.parts ? p.header.previous >= baseSize && p.header.previous < at
                                      : p.header.previous == 0);
            }
            if (!ok) {
                why = bad;
                return nullptr;
            }
            p.entries.resize(ncols);
            if (ncols) std::memcpy(p.entries.data(), dir.data() + sizeof p.header, ncols * sizeof(PartEntry));
            if (k == 0) fieldsAtEnd = dir.substr(std::size_t(fixed));
            rowsAfter = p.header.rowsBefore;
            at = p.header.previous;
            bytes = p.header.previousBytes;
            hash = p.header.previousHash;
            parts.push_back(std::move(p));
        }
        if (rowsAfter != h.rows) {
            why = bad;
            return nullptr;
        }
        std::reverse(parts.begin(), parts.end());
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
    const unsigned char* base = map->bytes();

    // Each column's codes and dictionary over the base and the parts.
    map->layouts.resize(ncols);
    std::uint64_t runPages = 0;
    for (std::size_t k = 0; k < ncols; ++k) {
        const ColumnEntry& e = entries[k];
        ColumnLayout& L = map->layouts[k];
        L.width = CodeWidthFor(e.count);
        L.count = e.count;
        L.delta = e.codesOffset % kPage;
        std::uint64_t end = L.delta + h.rows * L.width;
        L.runs.push_back(CodeRun{0, e.codesOffset - L.delta, end});
        L.regions.push_back(CodeRegion{L.delta, h.rows * L.width, e.codesHash});
        L.pieces.push_back(
            DictPiece{0, e.count, reinterpret_cast<const std::uint64_t*>(base + e.offsetsOffset),
                      reinterpret_cast<const char*>(base + e.textOffset), e.textBytes, base + e.typesOffset,
                      reinterpret_cast<const std::int64_t*>(base + e.numbersOffset),
                      reinterpret_cast<const std::uint64_t*>(base + e.slotsOffset), e.slotCount, e.dictHash});
        for (const Part& p : parts) {
            const PartEntry& pe = p.entries[k];
            const std::uint64_t n = pe.count >= L.count ? pe.count - L.count : 0;
            bool ok = pe.count >= L.count && pe.width == CodeWidthFor(pe.count) && pe.restart <= 1 &&
                      (pe.restart || pe.width == L.width) && within(pe.codesOffset, pe.codesBytes, fileSize, kPage) &&
                      within(pe.offsetsOffset, (n + 1) * 8, fileSize, 8) &&
                      within(pe.textOffset, pe.textBytes, fileSize, 1) && within(pe.typesOffset, n, fileSize, 1) &&
                      within(pe.numbersOffset, n * 8, fileSize, 8) &&
                      within(pe.slotsOffset, pe.slotCount * 8, fileSize, 8) && pe.slotsWhole <= 1 &&
                      (pe.slotCount & (pe.slotCount - 1)) == 0 &&
                      (pe.slotsWhole       ? pe.slotCount > pe.count
                       : pe.slotCount == 0 ? n == 0
                                           : pe.slotCount > n);
            if (ok && pe.restart) {
                ok = pe.codesFrom == 0 && pe.codesBytes == p.header.rows * pe.width;
                if (ok) {
                    L.delta = 0;
                    L.runs.clear();
                    L.regions.clear();
                }
            } else if (ok) {
                const std::uint64_t from = end / kPage * kPage;
                ok = pe.codesFrom == from && pe.codesBytes == L.delta + p.header.rows * pe.width - from;
                while (ok && !L.runs.empty() && L.runs.back().from >= from) L.runs.pop_back();
                if (ok && !L.runs.empty()) L.runs.back().bytes = from - L.runs.back().from;
            }
            if (!ok) {
                why =
                    describe(columnsPath, "has column " + std::to_string(k + 1) + " out of range in an appended part");
                return nullptr;
            }
            L.width = pe.width;
            L.runs.push_back(CodeRun{pe.codesFrom, pe.codesOffset, pe.codesBytes});
            L.regions.push_back(CodeRegion{pe.codesFrom, pe.codesBytes, pe.codesHash});
            end = L.delta + p.header.rows * L.width;
            if (pe.slotsWhole) L.slotPiece = L.pieces.size();
            L.pieces.push_back(
                DictPiece{L.count, pe.count, reinterpret_cast<const std::uint64_t*>(base + pe.offsetsOffset),
                          reinterpret_cast<const char*>(base + pe.textOffset), pe.textBytes, base + pe.typesOffset,
                          reinterpret_cast<const std::int64_t*>(base + pe.numbersOffset),
                          reinterpret_cast<const std::uint64_t*>(base + pe.slotsOffset), pe.slotCount, pe.dictHash,
                          pe.slotsWhole != 0});
            L.count = pe.count;
        }
        if (L.count >= L.pieces[L.slotPiece].slotCount) {  // the hash table needs a free slot
            why = describe(columnsPath, "has column " + std::to_string(k + 1) + " out of range in an appended part");
            return nullptr;
        }
        if (L.runs.size() == 1) {
            L.codes = base + L.runs[0].fileOffset + L.delta;
        } else {
            L.runPages = pageUp(end) / kPage;
            runPages += L.runPages;
        }
    }
    // A column whose codes lie in several parts is seen as one run: its stretches,
    // each page-aligned in the file, mapped one after another.
    if (runPages > 0) {
        map->runsSize = std::size_t(runPages * kPage);
        map->runs = ::mmap(nullptr, map->runsSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (map->runs == MAP_FAILED) {
            why = describe(columnsPath, "cannot be mapped: " + ioReason(errno));
            return nullptr;
        }
        auto* at = static_cast<unsigned char*>(map->runs);
        for (ColumnLayout& L : map->layouts) {
            if (!L.runPages) continue;
            for (const CodeRun& r : L.runs) {
                if (!r.bytes) continue;
                void* got = ::mmap(at + r.from, std::size_t(pageUp(r.bytes)), PROT_READ, MAP_SHARED | MAP_FIXED,
                                   map->fd, off_t(r.fileOffset));
                if (got == MAP_FAILED) {
                    why = describe(columnsPath, "cannot be mapped: " + ioReason(errno));
                    return nullptr;
                }
            }
            L.codes = at + L.delta;
            at += L.runPages * kPage;
        }
        map->runsGuard = guardRange(map->runs, map->runsSize, columnsPath);
    }
    // The mapping is used only when the file still holds the committed bytes now that it is mapped.
    if (::fstat(map->fd, &st) != 0 || std::uint64_t(st.st_size) < fileSize) {
        why = describe(columnsPath, "changed size while it was opened");
        return nullptr;
    }

    auto table = std::make_shared<Table>();
    table->path = logPath;
    table->format = InputFormat::W3C;
    table->rows = c.rows;
    table->skipped = c.skipped;
    table->sawHeader = h.sawHeader != 0;
    table->fieldsAtEnd = fieldsAtEnd;
    std::shared_ptr<const void> keep = map;
    for (std::size_t k = 0; k < ncols; ++k) {
        const ColumnEntry& e = entries[k];
        const ColumnLayout& L = map->layouts[k];
        Column col;
        col.name = directory.substr(std::size_t(e.nameOffset - h.directoryOffset), std::size_t(e.nameBytes));
        col.kind = ColumnKind(e.kind);
        col.codes = Codes::view(keep, L.codes, std::size_t(c.rows), L.width);
        col.dict = storedDictionary(map, k, columnsPath, col.name, c.rows);
        auto [it, added] = table->byName.try_emplace(logs::LowerAscii(col.name), int(table->columns.size()));
        if (!added) {
            why = describe(columnsPath, "names column '" + col.name + "' twice");
            return nullptr;
        }
        table->columns.push_back(std::move(col));
    }
    if (state) {
        state->header = h;
        state->commit = c;
        state->slot = std::size_t(inForce - h.commits);
        state->map = map;
    }
    return table;
}

}  // namespace

std::shared_ptr<Table> OpenColumnStore(const std::string& logPath, const LogIdentity& id,
                                       const std::string& columnsPath, std::string& why, bool* stale) {
    return openStore(logPath, id, columnsPath, why, stale, false, nullptr);
}

namespace {

// Finds texts in a column's stored dictionary as it lies in the mapped file:
// the hash table in force, then those of the parts written after it. Every
// code and text offset met is checked for range (DamagedColumnsError), so a
// damaged file is never read outside its mapping.
class StoredLookup {
public:
    StoredLookup(const ColumnLayout& L, const std::string& columnsPath, const std::string& name)
        : L_(L), path_(columnsPath), name_(name) {
        for (std::size_t k = L.slotPiece; k < L.pieces.size(); ++k) {
            const DictPiece& p = L.pieces[k];
            if (k == L.slotPiece)
                tables_.push_back(Table{p.slots, p.slotCount, 1, p.to});
            else if (p.slotCount)
                tables_.push_back(Table{p.slots, p.slotCount, p.from, p.to});
        }
    }
    //! The code of `s` (hash `h`), 0 when absent.
    std::uint32_t find(std::string_view s, std::uint64_t h) const {
        const std::uint32_t tag = std::uint32_t(h >> 32);
        for (const Table& t : tables_) {
            const std::uint64_t mask = t.count - 1;
            std::uint64_t i = h & mask;
            for (std::uint64_t probes = 0; probes < t.count; ++probes, i = (i + 1) & mask) {
                const std::uint64_t slot = t.slots[i];
                if (!slot) break;
                const std::uint32_t code = std::uint32_t(slot);
                if (code < t.from || code >= t.to) damaged("has a hash slot out of range");
                if (std::uint32_t(slot >> 32) == tag && sameText(text(code), s)) return code;
            }
        }
        return 0;
    }
    std::string_view text(std::uint32_t code) const {
        const auto p = std::upper_bound(L_.pieces.begin(), L_.pieces.end(), code,
                                        [](std::uint32_t c, const DictPiece& d) { return c < d.from; }) -
                       1;
        if (code >= p->to) damaged("has a hash slot out of range");
        const std::uint32_t j = code - p->from;
        const std::uint64_t a = p->offsets[j], b = p->offsets[j + 1];
        if (a > b || b > p->textBytes) damaged("has text offsets out of range");
        return std::string_view(p->text + a, std::size_t(b - a));
    }

private:
    [[noreturn]] void damaged(const char* what) const { damagedColumn(path_, name_, what); }
    struct Table {
        const std::uint64_t* slots;
        std::uint64_t count;
        std::uint32_t from, to;  // the codes it may hold
    };
    const ColumnLayout& L_;
    const std::string& path_;
    const std::string& name_;
    std::vector<Table> tables_;
};

// Writes an appended part at increasing offsets of `fd`, in blocks.
class PartWriter {
public:
    PartWriter(int fd, std::uint64_t at, const std::string& path) : fd_(fd), at_(at), path_(path) {}
    void write(const void* p, std::size_t n) {
        buffer_.append(static_cast<const char*>(p), n);
        if (buffer_.size() >= (1u << 20)) flush();
    }
    void padTo(std::uint64_t offset) {
        if (offset < position()) throw std::logic_error("part layout out of order");
        buffer_.append(std::size_t(offset - position()), '\0');
    }
    std::uint64_t position() const { return at_ + buffer_.size(); }
    void flush() {
        const char* p = buffer_.data();
        std::size_t n = buffer_.size();
        while (n > 0) {
            ssize_t put = ::pwrite(fd_, p, n, off_t(at_));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) throw IoError("cannot write '" + path_ + "': " + ioReason(put < 0 ? errno : ENOSPC));
            p += put;
            n -= std::size_t(put);
            at_ += std::uint64_t(put);
        }
        buffer_.clear();
    }

private:
    int fd_;
    std::uint64_t at_;
    std::string path_;
    std::string buffer_;
};

void syncOrThrow(int fd, const std::string& path) {
    if (::fdatasync(fd) != 0) throw IoError("cannot write '" + path + "': " + ioReason(errno));
}

// A column's share of an appended part.
struct PartColumn {
    PartEntry entry{};
    ColumnSource codes;                // what goes into its codes stretch
    ColumnArrays values;               // its dictionary's new values (offsets from 0)
    std::vector<std::uint64_t> slots;  // a hash table, or none
};

// Opens the columns file read from `state` for appending: the same file (not
// a link, the same inode), locked against another writer, its commit the one
// read. -1 when another program changed it meanwhile.
int openForAppend(const std::string& columnsPath, const StoreState& state) {
    int fd = ::open(columnsPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw IoError("cannot open '" + columnsPath + "' for appending: " + ioReason(errno));
    struct stat now {
    }, read{};
    FileHeader h{};
    const bool same = ::fstat(fd, &now) == 0 && ::fstat(state.map->fd, &read) == 0 && S_ISREG(now.st_mode) &&
                      now.st_dev == read.st_dev && now.st_ino == read.st_ino;
    if (!same) {
        ::close(fd);
        return -1;
    }
    int locked;
    while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {}
    if (locked != 0) {
        const int err = errno;
        ::close(fd);
        throw IoError("cannot lock '" + columnsPath + "': " + ioReason(err));
    }
    const Commit* c = preadAll(fd, &h, sizeof h, 0) ? commitInForce(h) : nullptr;
    if (!c || std::memcmp(c, &state.commit, sizeof *c) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

namespace detail {
std::atomic<std::uint64_t> columnFileCompactions{0};
std::atomic<double> columnFileCompactShare{0.5};
std::atomic<std::uint64_t> columnFileMaxParts{24};
std::function<void(const char*)> columnAppendStep;
}  // namespace detail

std::shared_ptr<Table> AppendColumnStore(const std::string& logPath, const LogIdentity& id,
                                         const std::string& columnsPath, std::string& why) {
    StoreState state;
    auto old = openStore(logPath, id, columnsPath, why, nullptr, true, &state);
    if (!old) return nullptr;
    why.clear();
    const FileHeader& h = state.header;
    const Commit& was = state.commit;
    // Only a log that grew after a whole last line, its earlier bytes unchanged.
    if (was.logSize == 0 || was.logSize >= id.size || !old->sawHeader) return nullptr;
    {
        int fd = ::open(logPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw IoError("cannot open '" + logPath + "': " + ioReason(errno));
        // A UTF-16 log is read decoded, so its offsets are not the file's: parsed whole.
        char last = 0, mark[2] = {};
        const bool read = preadAll(fd, &last, 1, was.logSize - 1) && preadAll(fd, mark, 2, 0);
        ::close(fd);
        if (!read || last != '\n') return nullptr;
        if ((mark[0] == '\xFF' && mark[1] == '\xFE') || (mark[0] == '\xFE' && mark[1] == '\xFF')) return nullptr;
    }
    // The earlier bytes need no reading when the manifest of the run that wrote
    // the log vouches that it was only appended to since the columns were built
    // (and its first and last 64 KiB then are still there); the new commit's
    // checksum of the whole log is then unknown (0), so only such a voucher can
    // grow it again. Otherwise the earlier bytes must give the stored checksum.
    const bool vouched = prefixVouched(logPath, was);
    std::vector<std::uint64_t> blocks;
    if (!vouched) {
        if (was.logContentHash == kUnknownContent) return nullptr;
        blockHashes(logPath, was.logSize, blocks);
        if (contentOf(blocks, was.logSize) != was.logContentHash) return nullptr;
    }
    // The new values are looked up in the stored dictionaries as they lie in
    // the file (their hash tables probed, no dictionary read whole); whatever
    // a lookup meets is checked for range, and the dictionaries are checked
    // whole when a query first uses them.
    const std::size_t ncols = old->columns.size();
    const auto& layouts = state.map->layouts;
    std::shared_ptr<Table> tail = readW3CLogFrom(logPath, was.logSize, &old->fieldsAtEnd);
    const std::uint64_t oldRows = old->rows, rows = old->rows + tail->rows;
    std::vector<std::vector<std::uint32_t>> tailCodes(ncols);
    std::vector<std::vector<std::pair<std::uint32_t, std::uint64_t>>> added(ncols);  // tail code, hash
    std::vector<int> tailOf(ncols, -1);
    try {
        logs::parallelFor(ncols, logs::hardwareThreads(), [&](std::size_t from, std::size_t to) {
            for (std::size_t c = from; c < to; ++c) {
                const StoredLookup lookup(layouts[c], columnsPath, old->columns[c].name);
                const int t = tailOf[c] = tail->find(old->columns[c].name);
                auto& codes = tailCodes[c];
                codes.assign(std::size_t(tail->rows), 0);
                if (t < 0) continue;
                const Column& tc = tail->columns[std::size_t(t)];
                std::vector<std::uint32_t> remap(tc.dict.size(), 0);
                for (std::uint32_t k = 1; k < tc.dict.size(); ++k) {
                    std::string_view text = tc.dict.text(k);
                    const std::uint64_t hash = hashBytes(text.data(), text.size());
                    remap[k] = lookup.find(text, hash);
                    if (!remap[k]) {
                        remap[k] = layouts[c].count + std::uint32_t(added[c].size());
                        added[c].emplace_back(k, hash);
                    }
                }
                for (std::size_t r = 0; r < codes.size(); ++r) codes[r] = remap[tc.codes[r]];
            }
        });
    } catch (const DamagedColumnsError& e) {
        why = e.what();
        return nullptr;
    }
    std::vector<bool> tailTaken(tail->columns.size(), false);
    for (int t : tailOf)
        if (t >= 0) tailTaken[std::size_t(t)] = true;
    const bool newField = std::find(tailTaken.begin(), tailTaken.end(), false) != tailTaken.end();
    Table about;
    about.skipped = old->skipped + tail->skipped;
    about.sawHeader = true;
    about.fieldsAtEnd = tail->sawHeader ? tail->fieldsAtEnd : old->fieldsAtEnd;

    std::uint64_t content = kUnknownContent;
    if (!vouched) {
        blocks.resize(std::size_t(was.logSize / kContentBlock));  // a last partial block is read again
        blockHashes(logPath, id.size, blocks);
        content = contentOf(blocks, id.size);
    }
    if (IdentifyLog(logPath) != id) return nullptr;  // the log changed while it was read: nothing kept

    // The part's layout: per column its codes stretch (page-aligned), then its
    // new values; the directory last.
    std::vector<PartColumn> part(ncols);
    std::uint64_t at = pageUp(was.fileSize);
    try {
        for (std::size_t c = 0; c < ncols && !newField; ++c) {
            const ColumnLayout& L = layouts[c];
            const Column& oc = old->columns[c];
            PartColumn& pc = part[c];
            PartEntry& e = pc.entry;
            const std::uint32_t n = std::uint32_t(added[c].size());
            e.count = L.count + n;
            e.width = CodeWidthFor(e.count);
            const CodeView fresh{tailCodes[c].data(), 4};
            if (e.width != L.width) {
                // Wider codes: the column's codes are written again whole, from a checked column.
                e.restart = 1;
                e.codesFrom = 0;
                pc.codes.codes = {{oc.codes.view(), std::size_t(oldRows)}, {fresh, tailCodes[c].size()}};
            } else {
                // The rows before from the start of the page where they end, so that
                // the column's pages still map into one run.
                const std::uint64_t end = L.delta + oldRows * L.width;
                e.codesFrom = end / kPage * kPage;
                const unsigned char* carried = L.codes - L.delta + e.codesFrom;
                pc.codes.codes = {{CodeView{carried, L.width}, std::size_t((end - e.codesFrom) / L.width)},
                                  {fresh, tailCodes[c].size()}};
            }
            e.codesOffset = at = pageUp(at);
            for (auto& [view, count] : pc.codes.codes) e.codesBytes += std::uint64_t(count) * e.width;
            at = alignUp(at + e.codesBytes);
            // The new values, their text offsets counted from the part's own text.
            ColumnArrays& a = pc.values;
            a.offsets.resize(std::size_t(n) + 1);
            a.types.resize(n);
            a.numbers.resize(n);
            const Dictionary* td = n ? &tail->columns[std::size_t(tailOf[c])].dict : nullptr;
            for (std::uint32_t k = 0; k < n; ++k) {
                a.offsets[k] = a.text.size();
                const Cell& v = td->val(added[c][k].first);
                a.text.append(td->text(added[c][k].first));
                a.types[k] = std::uint8_t(v.type);
                if (v.type == CellType::Real)
                    std::memcpy(&a.numbers[k], &v.d, 8);
                else if (v.type == CellType::Int || v.type == CellType::Time)
                    a.numbers[k] = v.i;
            }
            a.offsets[n] = a.text.size();
            // A hash table: the whole dictionary's when the one in force would
            // grow too full (amortised by doubling), else one of the new values.
            const std::uint64_t inForce = L.pieces[L.slotPiece].slotCount;
            auto place = [&](std::uint64_t hash, std::uint32_t code) {
                const std::uint64_t mask = pc.slots.size() - 1;
                std::uint64_t i = hash & mask;
                while (pc.slots[i]) i = (i + 1) & mask;
                pc.slots[i] = (hash >> 32 << 32) | code;
            };
            if ((std::uint64_t(e.count) + 1) * 10 > inForce * 7) {
                std::uint64_t size = inForce;
                while ((std::uint64_t(e.count) + 1) * 10 > size * 7) size *= 2;
                pc.slots.assign(std::size_t(size), 0);
                e.slotsWhole = 1;
                const StoredLookup lookup(L, columnsPath, oc.name);
                for (std::uint32_t k = 1; k < L.count; ++k) {
                    std::string_view text = lookup.text(k);
                    place(hashBytes(text.data(), text.size()), k);
                }
            } else if (n) {
                std::uint64_t size = 16;
                while ((std::uint64_t(n) + 1) * 10 > size * 7) size *= 2;
                pc.slots.assign(std::size_t(size), 0);
            }
            for (std::uint32_t k = 0; k < n && !pc.slots.empty(); ++k) place(added[c][k].second, L.count + k);
            at = placeDictionary(e, a, pc.slots.size(), at);
            e.dictHash = dictChecksum(a.offsets.data(), n, a.text.data(), a.text.size(), a.types.data(),
                                      a.numbers.data(), pc.slots.data(), pc.slots.size());
        }
    } catch (const DamagedColumnsError& e) {
        why = e.what();
        return nullptr;
    }
    const std::uint64_t directoryAt = alignUp(at);
    const std::uint64_t directoryBytes =
        sizeof(PartHeader) + std::uint64_t(ncols) * sizeof(PartEntry) + about.fieldsAtEnd.size();
    const std::uint64_t newSize = directoryAt + directoryBytes;
    // Parts large beside the base, too many of them or a new field: the file
    // is written whole (through a new file renamed into place).
    const bool compact = newField || was.parts + 1 > detail::columnFileMaxParts.load() ||
                         double(newSize - h.fileSize) > detail::columnFileCompactShare.load() * double(h.fileSize);
    int fd = -1;
    if (!compact) {
        fd = openForAppend(columnsPath, state);
        if (fd < 0) return openStore(logPath, id, columnsPath, why, nullptr, false, nullptr);
    }
    // A column whose codes are written whole (or the whole file) is checked first.
    for (std::size_t c = 0; c < ncols; ++c) {
        if (!compact && !part[c].entry.restart) continue;
        try {
            old->columns[c].dict.ready();
        } catch (const DamagedColumnsError& e) {
            if (fd >= 0) ::close(fd);
            why = e.what();
            return nullptr;
        }
    }
    if (compact) {
        // The stored dictionaries grown by the new values in the order their
        // codes were given above.
        std::vector<Dictionary> grown(ncols);
        std::vector<ColumnSource> sources;
        for (std::size_t c = 0; c < ncols; ++c) {
            const Column& oc = old->columns[c];
            const Dictionary* dict = &oc.dict;
            if (!added[c].empty()) {
                const Dictionary& td = tail->columns[std::size_t(tailOf[c])].dict;
                grown[c].copyCodesOf(oc.dict);
                for (auto [k, hash] : added[c]) grown[c].add(td.text(k), hash, td.val(k));
                dict = &grown[c];
            }
            sources.push_back(ColumnSource{
                oc.name,
                oc.kind,
                dict,
                {{oc.codes.view(), std::size_t(oldRows)}, {CodeView{tailCodes[c].data(), 4}, tailCodes[c].size()}}});
        }
        for (std::size_t t = 0; t < tail->columns.size(); ++t) {
            if (tailTaken[t]) continue;
            const Column& tc = tail->columns[t];
            sources.push_back(ColumnSource{
                tc.name, tc.kind, &tc.dict, {{CodeView{}, std::size_t(oldRows)}, {tc.codes.view(), tc.codes.size()}}});
        }
        writeStore(sources, about, rows, id, content, columnsPath);
        ++detail::columnFileCompactions;
    } else {
        // Written past the last commit, synced, then committed in the other
        // slot; a failure before the commit cuts the file back to the last one.
        bool committed = false;
        try {
            if (::ftruncate(fd, off_t(was.fileSize)) != 0)
                throw IoError("cannot write '" + columnsPath + "': " + ioReason(errno));
            PartWriter out(fd, was.fileSize, columnsPath);
            std::string directory(std::size_t(directoryBytes), '\0');
            PartHeader ph{};
            std::memcpy(ph.magic, kPartMagic, 8);
            ph.previous = was.partOffset;
            ph.previousBytes = was.partBytes;
            ph.previousHash = was.partHash;
            ph.rowsBefore = oldRows;
            ph.rows = rows;
            ph.fieldsBytes = about.fieldsAtEnd.size();
            ph.columnCount = std::uint32_t(ncols);
            for (std::size_t c = 0; c < ncols; ++c) {
                PartColumn& pc = part[c];
                PartEntry& e = pc.entry;
                Checksum sum(0);
                out.padTo(e.codesOffset);
                codeBlocks(pc.codes, e.width, [&](const void* p, std::size_t n) {
                    sum.update(p, n);
                    out.write(p, n);
                });
                e.codesHash = sum.digest();
                const ColumnArrays& a = pc.values;
                out.padTo(e.offsetsOffset);
                out.write(a.offsets.data(), a.offsets.size() * 8);
                out.padTo(e.textOffset);
                out.write(a.text.data(), a.text.size());
                out.padTo(e.typesOffset);
                out.write(a.types.data(), a.types.size());
                out.padTo(e.numbersOffset);
                out.write(a.numbers.data(), a.numbers.size() * 8);
                out.padTo(e.slotsOffset);
                out.write(pc.slots.data(), pc.slots.size() * 8);
                std::memcpy(directory.data() + sizeof ph + c * sizeof e, &e, sizeof e);
            }
            std::memcpy(directory.data(), &ph, sizeof ph);
            std::memcpy(directory.data() + sizeof ph + ncols * sizeof(PartEntry), about.fieldsAtEnd.data(),
                        about.fieldsAtEnd.size());
            out.padTo(directoryAt);
            out.write(directory.data(), directory.size());
            out.flush();
            if (out.position() != newSize) throw IoError("cannot write '" + columnsPath + "': layout mismatch");
            if (detail::columnAppendStep) detail::columnAppendStep("part written");
            syncOrThrow(fd, columnsPath);
            if (detail::columnAppendStep) detail::columnAppendStep("data synced");
            Commit next = nextCommit(was, id, content);
            next.fileSize = newSize;
            next.rows = rows;
            next.skipped = about.skipped;
            next.parts = was.parts + 1;
            next.partOffset = directoryAt;
            next.partBytes = directoryBytes;
            next.partHash = detail::columnChecksum(directory.data(), directory.size());
            seal(next);
            PartWriter slot(fd, offsetof(FileHeader, commits) + (1 - state.slot) * sizeof(Commit), columnsPath);
            slot.write(&next, sizeof next);
            slot.flush();
            committed = true;  // readers may map the part from now on: it stays
            syncOrThrow(fd, columnsPath);
        } catch (...) {
            // The committed bytes were never touched: the file stays as it was.
            if (!committed && ::ftruncate(fd, off_t(was.fileSize)) != 0) {}
            ::close(fd);
            throw;
        }
        ::close(fd);
    }
    ++detail::columnFileAppends;
    old.reset();
    state.map.reset();
    return openStore(logPath, id, columnsPath, why, nullptr, false, nullptr);
}

void Dictionary::materialize() const {
    std::call_once(lazy_->once, [this] { materializeNow(); });
}

void Dictionary::materializeNow() const {
    const StoredDictionary& sd = lazy_->stored;
    sd.check();
    const ColumnLayout& L = *static_cast<const ColumnLayout*>(sd.keep.get());
    texts_.resize(L.count);
    vals_.resize(L.count);
    for (const DictPiece& p : L.pieces) {
        for (std::uint32_t k = p.from; k < p.to; ++k) {
            const std::uint32_t j = k - p.from;
            texts_[k] = std::string_view(p.text + p.offsets[j], std::size_t(p.offsets[j + 1] - p.offsets[j]));
            Cell& v = vals_[k];
            v.type = CellType(p.types[j]);
            if (v.type == CellType::Real)
                std::memcpy(&v.d, &p.numbers[j], 8);
            else
                v.i = p.numbers[j];
            if (v.type == CellType::Text || v.type == CellType::Null) v.i = 0;
            if (v.type == CellType::Text) v.s = texts_[k];
        }
    }
    // The hash table in force, with the codes added after it was written.
    const DictPiece& s = L.pieces[L.slotPiece];
    slots_.assign(s.slots, s.slots + s.slotCount);
    mask_ = std::size_t(s.slotCount) - 1;
    for (std::uint32_t k = s.to; k < L.count; ++k) {
        const std::uint64_t h = hashBytes(texts_[k].data(), texts_[k].size());
        std::size_t i = h & mask_;
        while (slots_[i]) i = (i + 1) & mask_;
        slots_[i] = (h >> 32 << 32) | k;
    }
    lazy_->done.store(true, std::memory_order_release);
}

}  // namespace vantorial::query
