// The columns file: its writer and its reader in one file on purpose, so
// that the layout written and the checks made on reading it can be compared
// line by line and cannot drift apart. The shared layout, checksums and commit
// records are in column_store_internal.hpp; the segmented first parse and the
// append in place in column_store_parse.cpp and column_store_append.cpp.
#include "query/column_store_internal.hpp"

#include "logs/ascii.hpp"
#include "logs/output_file.hpp"
#include "logs/parallel.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorial::query {
using namespace colstore;

namespace colstore {

Mapping::~Mapping() {
    unguard(runsGuard);
    if (runs != MAP_FAILED) ::munmap(runs, runsSize);
    unguard(guard);
    if (base != MAP_FAILED) ::munmap(base, size);
    if (fd >= 0) ::close(fd);
}

}  // namespace colstore

namespace {

// ---- writing ----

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

}  // namespace

void colstore::writeStore(const std::vector<ColumnSource>& sources, const Table& about, std::uint64_t rows,
                          const LogIdentity& id, std::uint64_t contentHash, const std::string& columnsPath) {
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

void WriteColumnStore(const Table& table, const LogIdentity& id, std::uint64_t contentHash,
                      const std::string& columnsPath) {
    std::vector<ColumnSource> sources;
    for (const Column& c : table.columns)
        sources.push_back(ColumnSource{c.name, c.kind, &c.dict, {{c.codes.view(), c.codes.size()}}});
    writeStore(sources, table, table.rows, id, contentHash, columnsPath);
}

// ---- reading ----

namespace colstore {

[[noreturn]] void damagedColumn(const std::string& columnsPath, const std::string& name, const std::string& what) {
    throw DamagedColumnsError(describe(columnsPath, "is damaged: column '" + name + "' " + what));
}

}  // namespace colstore

namespace {

bool within(std::uint64_t offset, std::uint64_t bytes, std::uint64_t fileSize, std::uint64_t align) {
    return offset % align == 0 && offset <= fileSize && bytes <= fileSize - offset;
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
// An appended part's directory as read.
struct Part {
    PartHeader header;
    std::vector<PartEntry> entries;
};

// The steps of opening a columns file, in order. Each returns false with
// `why` naming the file and what is wrong with it (left empty when there is
// no file), after which the reader is not used again.
class StoreReader {
public:
    StoreReader(const std::string& columnsPath, std::string& why) : path_(columnsPath), why_(why) {}

    // The file opened, its header read and checked, and the commit in force.
    bool readHeader();
    // Whether the commit in force was made for the log of identity `id`.
    bool builtFrom(const LogIdentity& id) const;
    // The base's directory: the columns' entries and names, the layout at the log's end.
    bool readDirectory();
    // The appended parts' directories, from the last back to the base.
    bool readParts();
    // The committed bytes mapped, and each column's codes and dictionary laid
    // out over the base and the parts.
    bool mapColumns();
    // The table over the mapping for `logPath`.
    std::shared_ptr<Table> table(const std::string& logPath);
    // What the append in place needs.
    void keep(StoreState& state) const;

private:
    bool fail(const std::string& what) {
        why_ = describe(path_, what);
        return false;
    }
    bool layOutColumn(std::size_t k, std::uint64_t& runPages);
    bool mapRuns(std::uint64_t runPages);

    const std::string& path_;
    std::string& why_;
    std::shared_ptr<Mapping> map_ = std::make_shared<Mapping>();
    std::uint64_t actualSize_ = 0;
    FileHeader h_{};
    std::size_t slot_ = 0;  // the commit's slot
    Commit c_{};
    std::uint64_t fileSize_ = 0;  // of the committed bytes
    std::string directory_;
    std::vector<ColumnEntry> entries_;
    std::string fieldsAtEnd_;
    std::vector<Part> parts_;
};

bool StoreReader::readHeader() {
    map_->fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (map_->fd < 0) {
        if (errno != ENOENT) why_ = describe(path_, "cannot be opened: " + ioReason(errno));
        return false;
    }
    struct stat st {};
    if (::fstat(map_->fd, &st) != 0) return fail("cannot be read: " + ioReason(errno));
    if (!S_ISREG(st.st_mode)) return fail("is not a regular file");
    actualSize_ = std::uint64_t(st.st_size);
    FileHeader& h = h_;
    if (actualSize_ < sizeof h || !preadAll(map_->fd, &h, sizeof h, 0))
        return fail("is cut short (" + std::to_string(actualSize_) + " bytes)");
    if (std::memcmp(h.magic, kMagic, 8) != 0) return fail("does not start as a columns file");
    if (h.version != kVersion)
        return fail("has format version " + std::to_string(h.version) + ", not " + std::to_string(kVersion));
    if (h.headerHash != detail::columnChecksum(&h, offsetof(FileHeader, headerHash)))
        return fail("has a damaged header");
    const Commit* inForce = commitInForce(h);
    if (!inForce) return fail("has a damaged commit record");
    slot_ = std::size_t(inForce - h.commits);
    c_ = *inForce;
    const Commit& c = c_;
    // Bytes past the commit are those of an append that never finished: ignored.
    fileSize_ = c.fileSize;
    if (fileSize_ > actualSize_)
        return fail("holds " + std::to_string(actualSize_) + " bytes where its header says " +
                    std::to_string(fileSize_));
    if (h.fileSize > fileSize_ || (c.parts == 0) != (c.partOffset == 0) || (c.parts == 0 && h.fileSize != fileSize_) ||
        c.parts > 4096 || c.rows < h.rows || c.rows > fileSize_ + 1)
        return fail("has a damaged commit record");
    return true;
}

bool StoreReader::builtFrom(const LogIdentity& id) const {
    const Commit& c = c_;
    return c.logSize == id.size && c.logMtimeSec == id.mtimeSec && c.logMtimeNsec == id.mtimeNsec &&
           c.logInode == id.inode && c.logHeadHash == id.headHash && c.logTailHash == id.tailHash;
}

bool StoreReader::readDirectory() {
    const FileHeader& h = h_;
    const std::uint64_t baseSize = h.fileSize;
    if (h.directoryOffset != sizeof h || h.columnCount > 100000 ||
        !within(h.directoryOffset, h.directoryBytes, baseSize, 8) ||
        h.directoryBytes < std::uint64_t(h.columnCount) * sizeof(ColumnEntry) ||
        h.fieldsBytes > h.directoryBytes - std::uint64_t(h.columnCount) * sizeof(ColumnEntry) || h.rows > baseSize + 1)
        return fail("has a directory out of range");
    std::string& directory = directory_;
    directory.assign(std::size_t(h.directoryBytes), '\0');
    if (!preadAll(map_->fd, directory.data(), directory.size(), h.directoryOffset) ||
        detail::columnChecksum(directory.data(), directory.size()) != h.directoryHash)
        return fail("has a damaged directory");
    const std::size_t ncols = h.columnCount;
    entries_.resize(ncols);
    if (!entries_.empty()) std::memcpy(entries_.data(), directory.data(), entries_.size() * sizeof(ColumnEntry));
    for (std::size_t k = 0; k < ncols; ++k) {
        const ColumnEntry& e = entries_[k];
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
        if (!ok) return fail("has column " + std::to_string(k + 1) + " out of range");
    }
    fieldsAtEnd_ = directory.substr(directory.size() - std::size_t(h.fieldsBytes));
    return true;
}

bool StoreReader::readParts() {
    const Commit& c = c_;
    const std::uint64_t baseSize = h_.fileSize, fileSize = fileSize_;
    const std::size_t ncols = entries_.size();
    const std::string bad = "has a damaged appended part";
    std::uint64_t at = c.partOffset, bytes = c.partBytes, hash = c.partHash, rowsAfter = c.rows;
    const std::uint64_t fixed = sizeof(PartHeader) + std::uint64_t(ncols) * sizeof(PartEntry);
    for (std::uint64_t k = 0; k < c.parts; ++k) {
        std::string dir;
        bool ok = at % 8 == 0 && at >= baseSize && at <= fileSize && bytes <= fileSize - at && bytes >= fixed;
        if (ok) {
            dir.resize(std::size_t(bytes));
            ok = preadAll(map_->fd, dir.data(), dir.size(), at) &&
                 detail::columnChecksum(dir.data(), dir.size()) == hash;
        }
        Part p{};
        if (ok) {
            std::memcpy(&p.header, dir.data(), sizeof p.header);
            ok = std::memcmp(p.header.magic, kPartMagic, 8) == 0 && p.header.columnCount == ncols &&
                 p.header.fieldsBytes == bytes - fixed && p.header.rows == rowsAfter &&
                 p.header.rowsBefore <= p.header.rows &&
                 (k + 1 < c.parts ? p.header.previous >= baseSize && p.header.previous < at : p.header.previous == 0);
        }
        if (!ok) return fail(bad);
        p.entries.resize(ncols);
        if (ncols) std::memcpy(p.entries.data(), dir.data() + sizeof p.header, ncols * sizeof(PartEntry));
        if (k == 0) fieldsAtEnd_ = dir.substr(std::size_t(fixed));
        rowsAfter = p.header.rowsBefore;
        at = p.header.previous;
        bytes = p.header.previousBytes;
        hash = p.header.previousHash;
        parts_.push_back(std::move(p));
    }
    if (rowsAfter != h_.rows) return fail(bad);
    std::reverse(parts_.begin(), parts_.end());
    return true;
}

bool StoreReader::mapColumns() {
    if (fileSize_ > 0) {
        map_->base = ::mmap(nullptr, std::size_t(fileSize_), PROT_READ, MAP_SHARED, map_->fd, 0);
        if (map_->base == MAP_FAILED) return fail("cannot be mapped: " + ioReason(errno));
        map_->size = std::size_t(fileSize_);
        map_->guard = guardRange(map_->base, map_->size, path_);
    }
    map_->layouts.resize(entries_.size());
    std::uint64_t runPages = 0;
    for (std::size_t k = 0; k < entries_.size(); ++k)
        if (!layOutColumn(k, runPages)) return false;
    if (runPages > 0 && !mapRuns(runPages)) return false;
    // The mapping is used only when the file still holds the committed bytes now that it is mapped.
    struct stat st {};
    if (::fstat(map_->fd, &st) != 0 || std::uint64_t(st.st_size) < fileSize_)
        return fail("changed size while it was opened");
    return true;
}

// Column `k`'s codes and dictionary over the base and the parts; a column
// whose codes lie in several parts adds its run's pages to `runPages`.
bool StoreReader::layOutColumn(std::size_t k, std::uint64_t& runPages) {
    const unsigned char* base = map_->bytes();
    const std::uint64_t fileSize = fileSize_;
    const ColumnEntry& e = entries_[k];
    ColumnLayout& L = map_->layouts[k];
    L.width = CodeWidthFor(e.count);
    L.count = e.count;
    L.delta = e.codesOffset % kPage;
    std::uint64_t end = L.delta + h_.rows * L.width;
    L.runs.push_back(CodeRun{0, e.codesOffset - L.delta, end});
    L.regions.push_back(CodeRegion{L.delta, h_.rows * L.width, e.codesHash});
    L.pieces.push_back(DictPiece{0, e.count, reinterpret_cast<const std::uint64_t*>(base + e.offsetsOffset),
                                 reinterpret_cast<const char*>(base + e.textOffset), e.textBytes, base + e.typesOffset,
                                 reinterpret_cast<const std::int64_t*>(base + e.numbersOffset),
                                 reinterpret_cast<const std::uint64_t*>(base + e.slotsOffset), e.slotCount,
                                 e.dictHash});
    const std::string outOfRange = "has column " + std::to_string(k + 1) + " out of range in an appended part";
    for (const Part& p : parts_) {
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
        if (!ok) return fail(outOfRange);
        L.width = pe.width;
        L.runs.push_back(CodeRun{pe.codesFrom, pe.codesOffset, pe.codesBytes});
        L.regions.push_back(CodeRegion{pe.codesFrom, pe.codesBytes, pe.codesHash});
        end = L.delta + p.header.rows * L.width;
        if (pe.slotsWhole) L.slotPiece = L.pieces.size();
        L.pieces.push_back(DictPiece{L.count, pe.count, reinterpret_cast<const std::uint64_t*>(base + pe.offsetsOffset),
                                     reinterpret_cast<const char*>(base + pe.textOffset), pe.textBytes,
                                     base + pe.typesOffset,
                                     reinterpret_cast<const std::int64_t*>(base + pe.numbersOffset),
                                     reinterpret_cast<const std::uint64_t*>(base + pe.slotsOffset), pe.slotCount,
                                     pe.dictHash, pe.slotsWhole != 0});
        L.count = pe.count;
    }
    if (L.count >= L.pieces[L.slotPiece].slotCount) return fail(outOfRange);  // the hash table needs a free slot
    if (L.runs.size() == 1) {
        L.codes = base + L.runs[0].fileOffset + L.delta;
    } else {
        L.runPages = pageUp(end) / kPage;
        runPages += L.runPages;
    }
    return true;
}

// A column whose codes lie in several parts is seen as one run: its stretches,
// each page-aligned in the file, mapped one after another.
bool StoreReader::mapRuns(std::uint64_t runPages) {
    map_->runsSize = std::size_t(runPages * kPage);
    map_->runs = ::mmap(nullptr, map_->runsSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map_->runs == MAP_FAILED) return fail("cannot be mapped: " + ioReason(errno));
    auto* at = static_cast<unsigned char*>(map_->runs);
    for (ColumnLayout& L : map_->layouts) {
        if (!L.runPages) continue;
        for (const CodeRun& r : L.runs) {
            if (!r.bytes) continue;
            void* got = ::mmap(at + r.from, std::size_t(pageUp(r.bytes)), PROT_READ, MAP_SHARED | MAP_FIXED, map_->fd,
                               off_t(r.fileOffset));
            if (got == MAP_FAILED) return fail("cannot be mapped: " + ioReason(errno));
        }
        L.codes = at + L.delta;
        at += L.runPages * kPage;
    }
    map_->runsGuard = guardRange(map_->runs, map_->runsSize, path_);
    return true;
}

std::shared_ptr<Table> StoreReader::table(const std::string& logPath) {
    const FileHeader& h = h_;
    const Commit& c = c_;
    auto table = std::make_shared<Table>();
    table->path = logPath;
    table->format = InputFormat::W3C;
    table->rows = c.rows;
    table->skipped = c.skipped;
    table->sawHeader = h.sawHeader != 0;
    table->fieldsAtEnd = fieldsAtEnd_;
    std::shared_ptr<const void> keep = map_;
    for (std::size_t k = 0; k < entries_.size(); ++k) {
        const ColumnEntry& e = entries_[k];
        const ColumnLayout& L = map_->layouts[k];
        Column col;
        col.name = directory_.substr(std::size_t(e.nameOffset - h.directoryOffset), std::size_t(e.nameBytes));
        col.kind = ColumnKind(e.kind);
        col.codes = Codes::view(keep, L.codes, std::size_t(c.rows), L.width);
        col.dict = storedDictionary(map_, k, path_, col.name, c.rows);
        auto [it, added] = table->byName.try_emplace(logs::LowerAscii(col.name), int(table->columns.size()));
        if (!added) {
            fail("names column '" + col.name + "' twice");
            return nullptr;
        }
        table->columns.push_back(std::move(col));
    }
    return table;
}

void StoreReader::keep(StoreState& state) const {
    state.header = h_;
    state.commit = c_;
    state.slot = slot_;
    state.map = map_;
}

}  // namespace

// Opens and checks the columns file; with `anyLog`, whatever log it was built
// from (what the append needs returned in `state`).
std::shared_ptr<Table> colstore::openStore(const std::string& logPath, const LogIdentity& id,
                                           const std::string& columnsPath, std::string& why, bool* stale, bool anyLog,
                                           StoreState* state) {
    why.clear();
    if (stale) *stale = false;
    StoreReader reader(columnsPath, why);
    if (!reader.readHeader()) return nullptr;
    if (!anyLog && !reader.builtFrom(id)) {
        why = describe(columnsPath, "was built from an earlier version of '" + logPath + "'");
        if (stale) *stale = true;
        return nullptr;
    }
    if (!reader.readDirectory() || !reader.readParts() || !reader.mapColumns()) return nullptr;
    auto table = reader.table(logPath);
    if (table && state) reader.keep(*state);
    return table;
}

std::shared_ptr<Table> OpenColumnStore(const std::string& logPath, const LogIdentity& id,
                                       const std::string& columnsPath, std::string& why, bool* stale) {
    return openStore(logPath, id, columnsPath, why, stale, false, nullptr);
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
