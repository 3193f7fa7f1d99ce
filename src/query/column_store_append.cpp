// Growing a columns file in place when its log has grown: the new records
// are parsed alone and appended as a part, committed last; the file is
// written whole instead when the parts have grown large beside the base.
#include "query/column_store_internal.hpp"

#include "logs/parallel.hpp"

#include "query/log_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorial::query {
using namespace colstore;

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

// Whether the log grew after a whole last line since the commit `was`, and
// is not UTF-16 (read decoded, so that its offsets are not the file's: such
// a log is parsed whole).
bool grewAfterWholeLine(const std::string& logPath, const Commit& was) {
    int fd = ::open(logPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw IoError("cannot open '" + logPath + "': " + ioReason(errno));
    char last = 0, mark[2] = {};
    const bool read = preadAll(fd, &last, 1, was.logSize - 1) && preadAll(fd, mark, 2, 0);
    ::close(fd);
    if (!read || last != '\n') return false;
    return !((mark[0] == '\xFF' && mark[1] == '\xFE') || (mark[0] == '\xFE' && mark[1] == '\xFF'));
}

// The new records: their codes in the stored dictionaries' numbering and the
// values they add to them.
struct Tail {
    std::shared_ptr<Table> table;
    std::vector<std::vector<std::uint32_t>> codes;                            // per stored column, a code a row
    std::vector<std::vector<std::pair<std::uint32_t, std::uint64_t>>> added;  // per stored column: tail code, hash
    std::vector<int> of;      // per stored column, its column in `table` (-1: none)
    std::vector<bool> taken;  // per column of `table`: one of the stored columns
    bool newField = false;    // a column of `table` is not stored
};

// Looks the values of the new records (`result.table`) up in the stored
// dictionaries as they lie in the file (their hash tables probed, no
// dictionary read whole); whatever a lookup meets is checked for range
// (DamagedColumnsError), and the dictionaries are checked whole when a query
// first uses them.
void lookUpTail(Tail& result, const std::string& columnsPath, const Table& old, const StoreState& state) {
    const std::size_t ncols = old.columns.size();
    const auto& layouts = state.map->layouts;
    const Table& tail = *result.table;
    auto& tailCodes = result.codes;
    auto& added = result.added;
    auto& tailOf = result.of;
    tailCodes.resize(ncols);
    added.resize(ncols);
    tailOf.assign(ncols, -1);
    logs::parallelFor(ncols, logs::hardwareThreads(), [&](std::size_t from, std::size_t to) {
        for (std::size_t c = from; c < to; ++c) {
            const StoredLookup lookup(layouts[c], columnsPath, old.columns[c].name);
            const int t = tailOf[c] = tail.find(old.columns[c].name);
            auto& codes = tailCodes[c];
            codes.assign(std::size_t(tail.rows), 0);
            if (t < 0) continue;
            const Column& tc = tail.columns[std::size_t(t)];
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
    result.taken.assign(tail.columns.size(), false);
    for (int k : tailOf)
        if (k >= 0) result.taken[std::size_t(k)] = true;
    result.newField = std::find(result.taken.begin(), result.taken.end(), false) != result.taken.end();
}

// Column `c`'s share of the part appended at `at` (its codes stretch
// page-aligned, then its new values); returns where it ends. A hash table is
// written the whole dictionary's when the one in force would grow too full
// (amortised by doubling), else one of the new values.
std::uint64_t layOutPartColumn(PartColumn& pc, const ColumnLayout& L, const Column& oc, const Tail& tail, std::size_t c,
                               std::uint64_t oldRows, const std::string& columnsPath, std::uint64_t at) {
    const auto& tailCodes = tail.codes;
    const auto& added = tail.added;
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
    const Dictionary* td = n ? &tail.table->columns[std::size_t(tail.of[c])].dict : nullptr;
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
    e.dictHash = dictChecksum(a.offsets.data(), n, a.text.data(), a.text.size(), a.types.data(), a.numbers.data(),
                              pc.slots.data(), pc.slots.size());
    return at;
}

// Writes the file whole (through a new file renamed into place): the stored
// dictionaries grown by the new values in the order their codes were given,
// and the new records' fields not stored before.
void rewriteWhole(const Table& old, const Tail& tail, const Table& about, std::uint64_t rows, const LogIdentity& id,
                  std::uint64_t content, const std::string& columnsPath) {
    const std::size_t ncols = old.columns.size();
    const std::uint64_t oldRows = old.rows;
    const auto& tailCodes = tail.codes;
    std::vector<Dictionary> grown(ncols);
    std::vector<ColumnSource> sources;
    for (std::size_t c = 0; c < ncols; ++c) {
        const Column& oc = old.columns[c];
        const Dictionary* dict = &oc.dict;
        if (!tail.added[c].empty()) {
            const Dictionary& td = tail.table->columns[std::size_t(tail.of[c])].dict;
            grown[c].copyCodesOf(oc.dict);
            for (auto [k, hash] : tail.added[c]) grown[c].add(td.text(k), hash, td.val(k));
            dict = &grown[c];
        }
        sources.push_back(ColumnSource{
            oc.name,
            oc.kind,
            dict,
            {{oc.codes.view(), std::size_t(oldRows)}, {CodeView{tailCodes[c].data(), 4}, tailCodes[c].size()}}});
    }
    for (std::size_t t = 0; t < tail.table->columns.size(); ++t) {
        if (tail.taken[t]) continue;
        const Column& tc = tail.table->columns[t];
        sources.push_back(ColumnSource{
            tc.name, tc.kind, &tc.dict, {{CodeView{}, std::size_t(oldRows)}, {tc.codes.view(), tc.codes.size()}}});
    }
    writeStore(sources, about, rows, id, content, columnsPath);
}

// The part appended in place to `fd` (opened by openForAppend): written past
// the last commit, synced, then committed in the other slot; a failure before
// the commit cuts the file back to the last one. Closes `fd`.
void appendPart(int fd, std::vector<PartColumn>& part, const StoreState& state, const Table& about,
                std::uint64_t oldRows, std::uint64_t rows, std::uint64_t directoryAt, std::uint64_t directoryBytes,
                std::uint64_t newSize, const LogIdentity& id, std::uint64_t content, const std::string& columnsPath) {
    const Commit& was = state.commit;
    const std::size_t ncols = part.size();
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
    if (!grewAfterWholeLine(logPath, was)) return nullptr;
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
    const std::size_t ncols = old->columns.size();
    const auto& layouts = state.map->layouts;
    Tail tail;
    tail.table = readW3CLogFrom(logPath, was.logSize, &old->fieldsAtEnd);
    try {
        lookUpTail(tail, columnsPath, *old, state);
    } catch (const DamagedColumnsError& e) {
        why = e.what();
        return nullptr;
    }
    const std::uint64_t oldRows = old->rows, rows = old->rows + tail.table->rows;
    Table about;
    about.skipped = old->skipped + tail.table->skipped;
    about.sawHeader = true;
    about.fieldsAtEnd = tail.table->sawHeader ? tail.table->fieldsAtEnd : old->fieldsAtEnd;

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
        for (std::size_t c = 0; c < ncols && !tail.newField; ++c)
            at = layOutPartColumn(part[c], layouts[c], old->columns[c], tail, c, oldRows, columnsPath, at);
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
    const bool compact = tail.newField || was.parts + 1 > detail::columnFileMaxParts.load() ||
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
        rewriteWhole(*old, tail, about, rows, id, content, columnsPath);
        ++detail::columnFileCompactions;
    } else {
        appendPart(fd, part, state, about, oldRows, rows, directoryAt, directoryBytes, newSize, id, content,
                   columnsPath);
    }
    ++detail::columnFileAppends;
    old.reset();
    state.map.reset();
    return openStore(logPath, id, columnsPath, why, nullptr, false, nullptr);
}
}  // namespace vantorial::query
