// Parsed columns kept on disk beside a log, so that reopening a report maps
// them instead of parsing the log again.
//
// The columns file ("<log>.columns") holds a fixed header (magic, format
// version, the log's size, modification time, inode and checksums of its
// first and last 64 KiB, the row count), a directory of columns and, per
// column, its codes and its dictionary (text offsets, texts, value types,
// numbers, hash slots), each section 64-byte aligned. Every offset and length
// is checked against the file before it is used; the header and directory
// carry checksums. A column's codes and dictionary are checked (checksum, text
// offsets, types, slots, every code below the dictionary's size) the first time
// a query uses that column, so columns a page does not need are never read.
//
// When the log grows, the new rows are appended in place as a part (their
// codes, the dictionaries' new values, the part's directory) committed last
// through one of two checksummed commit slots in the header; see the layout
// in detail below.
//
// The file is written whole through logs::OutputFile (an exclusive temporary
// file renamed into place, never through a link) and otherwise only appended
// to past the bytes any reader maps, so a mapped range never shrinks through
// this program. Another program truncating
// it while mapped would raise SIGBUS on access: a handler then names the file
// and ends the process with status 75 instead of dying silently.
#pragma once

#include "logs/error.hpp"
#include "query/table.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vantorial::query {

//! The columns file kept beside `logPath`.
std::string ColumnsPathFor(const std::string& logPath);

//! What identifies a log's content cheaply.
struct LogIdentity {
    std::uint64_t size = 0, mtimeSec = 0, mtimeNsec = 0, inode = 0, headHash = 0, tailHash = 0;
    bool operator==(const LogIdentity&) const = default;
};

//! The identity of the log at `path` now. Throws IoError naming it.
LogIdentity IdentifyLog(const std::string& path);

//! A checksum of the log's first `size` bytes, read in blocks on all cores.
//! Throws IoError naming the log when it cannot be read or is shorter.
std::uint64_t LogContentHash(const std::string& logPath, std::uint64_t size);

//! Parses the W3C log at `path` (identity `id`) for its columns file. A log
//! larger than two segments (detail::columnSegmentBytes) is read a segment at
//! a time, each merged into the columns built so far, whose codes are kept as
//! narrow as their dictionaries allow: memory holds those codes and one
//! segment, never every column four bytes wide. The log's content checksum
//! (LogContentHash) is taken on the way, a segment's blocks right after it is
//! parsed; `hashed` says whether it was (a log cut short meanwhile has none).
//! Throws IoError naming the log when it cannot be read.
//! With ReadFields::Typed only the typed fields are read (a first pass, see
//! Table::pending) and no checksum is taken. When `stop` is set between two
//! segments, the read ends there with an IoError.
std::shared_ptr<Table> ParseLogForColumns(const std::string& path, const LogIdentity& id, bool& hashed,
                                          std::uint64_t& contentHash, ReadFields fields = ReadFields::All,
                                          const std::atomic<bool>* stop = nullptr);

//! The whole table of a log read in two passes over the same bytes: `typed`
//! (ReadFields::Typed) and `text` (ReadFields::Text), its columns in the
//! order a whole read gives them. The typed columns are not copied: they stay
//! in `typed`'s storage, which the result keeps. nullptr when the two do not
//! hold the same rows and fields (the log changed between them).
std::shared_ptr<Table> JoinReads(const std::shared_ptr<const Table>& typed, Table&& text);

//! Writes `table`, parsed from a log of identity `id` whose content checksum
//! is `contentHash`, to `columnsPath`. Refuses (IoError) a target that is a
//! link or not a regular file, or a regular file that is not a columns file.
//! Throws IoError naming the path.
void WriteColumnStore(const Table& table, const LogIdentity& id, std::uint64_t contentHash,
                      const std::string& columnsPath);

//! The table stored in `columnsPath` for the log `logPath` of identity `id`,
//! mapped. nullptr when there is no such file (`why` empty) or when it is
//! stale (`stale` set) or damaged (`why` says why, naming the file).
std::shared_ptr<Table> OpenColumnStore(const std::string& logPath, const LogIdentity& id,
                                       const std::string& columnsPath, std::string& why, bool* stale = nullptr);

//! When the log has only grown since `columnsPath` was written (its earlier
//! bytes unchanged, checked by their checksum or vouched for by the combined
//! log's manifest, logs/combined_manifest.hpp), parses the new records alone,
//! appends a part with their codes and new values to the columns file in place
//! (under an exclusive lock, committed last; a failure cuts the file back to
//! its last commit) and returns it mapped. When the parts have grown large
//! beside the base, or the new records bring a new field, the file is written
//! whole instead.
//! nullptr when the log did not grow that way or the stored file cannot be
//! used (`why` says why when it is worth a note). Throws IoError when the
//! log cannot be read or the file cannot be written.
std::shared_ptr<Table> AppendColumnStore(const std::string& logPath, const LogIdentity& id,
                                         const std::string& columnsPath, std::string& why);

//! A mapped column found damaged when first used; the message names the file
//! and the column.
class DamagedColumnsError : public IoError {
public:
    using IoError::IoError;
};

namespace detail {
// The file's layout (native byte order): the header at 0 (with its two commit
// slots), the directory (one entry per column, then the column names) right
// after it, the base's columns, then the parts appended since, each ending
// with its own directory.
// Version 2: a column's codes take 1, 2 or 4 bytes each, by its dictionary's
// size (CodeWidthFor of the entry's count).
// Version 3: appended parts and the commit slots.
inline constexpr std::uint32_t kColumnFileVersion = 3;

// What the file holds as of one commit. Two slots, written in turn: a reader
// takes the valid one of the higher sequence, so a commit torn by a crash
// leaves the one before it in force.
struct ColumnFileCommit {
    std::uint64_t sequence;  // 0: an empty slot
    std::uint64_t fileSize;  // the bytes committed; any past them are ignored
    std::uint64_t logSize, logMtimeSec, logMtimeNsec, logInode, logHeadHash, logTailHash;
    std::uint64_t logContentHash;
    std::uint64_t rows, skipped, parts;
    std::uint64_t partOffset, partBytes, partHash;  // the last part's directory (0: the base alone)
    std::uint64_t commitHash;                       // of the bytes above
};
static_assert(sizeof(ColumnFileCommit) == 128);

struct ColumnFileHeader {
    char magic[8];
    std::uint32_t version;
    std::uint32_t columnCount;
    std::uint64_t fileSize;  // of the base (the header, the directory and the columns it lists)
    std::uint64_t logSize, logMtimeSec, logMtimeNsec, logInode, logHeadHash, logTailHash;
    std::uint64_t logContentHash;  // of the whole log, in blocks (LogContentHash)
    std::uint64_t rows, skipped, sawHeader;
    std::uint64_t directoryOffset, directoryBytes, directoryHash;
    std::uint64_t fieldsBytes;  // the layout at the log's end, last in the directory
    std::uint64_t headerHash;   // of the bytes above
    ColumnFileCommit commits[2];
};
static_assert(sizeof(ColumnFileHeader) == 144 + 2 * 128);
struct ColumnFileEntry {
    std::uint64_t nameOffset, nameBytes;
    std::uint32_t kind, count;  // count: dictionary codes, null included
    std::uint64_t codesOffset, codesHash;
    std::uint64_t offsetsOffset, textOffset, textBytes, typesOffset, numbersOffset, slotsOffset, slotCount;
    std::uint64_t dictHash;
};
static_assert(sizeof(ColumnFileEntry) == 104);

// An appended part: per column, its codes (page-aligned; those of the rows
// before it from the start of the page where they end, so that the column's
// pages map into one run) and its dictionary's new values, then this
// directory, found through the commit and linked to the part before it.
struct ColumnPartHeader {
    char magic[8];
    std::uint64_t previous, previousBytes, previousHash;  // the part before (0: the base)
    std::uint64_t rowsBefore, rows;
    std::uint64_t fieldsBytes;
    std::uint32_t columnCount, reserved;
};
static_assert(sizeof(ColumnPartHeader) == 64);
struct ColumnPartEntry {
    std::uint32_t width, count;  // the codes' width and the dictionary's size after this part
    std::uint64_t codesFrom;     // where in the column's run these codes start (page-aligned)
    std::uint64_t codesOffset, codesBytes, codesHash;
    std::uint64_t offsetsOffset, textOffset, textBytes, typesOffset, numbersOffset;  // the new values
    std::uint64_t slotsOffset, slotCount;  // a hash table of the new values, or of all when it grew
    std::uint64_t dictHash;
    std::uint32_t restart;     // 1: the codes of all rows, at a new width
    std::uint32_t slotsWhole;  // 1: the hash table holds every value (it grew), 0: the new ones
};
static_assert(sizeof(ColumnPartEntry) == 112);

//! Appended parts grow a file until their bytes would pass this share of the
//! base's (or their number columnFileMaxParts); the file is then written whole.
//! Tests change them.
extern std::atomic<double> columnFileCompactShare;
extern std::atomic<std::uint64_t> columnFileMaxParts;

//! Test hook: called between the steps of an append in place ("codes",
//! "data synced", "committed"); throwing from it fails the append there.
extern std::function<void(const char*)> columnAppendStep;

//! How many times a columns file was grown by appending new records, and how
//! many of those were written whole.
extern std::atomic<std::uint64_t> columnFileAppends;
extern std::atomic<std::uint64_t> columnFileCompactions;

//! Bytes of log read per segment by ParseLogForColumns (tests make it small).
extern std::atomic<std::uint64_t> columnSegmentBytes;

//! Seconds spent by first opens, summed over the process (benchmarks print them).
struct FirstOpenTimes {
    std::atomic<double> parse{0}, checksum{0}, arrays{0}, write{0}, commit{0};
};
extern FirstOpenTimes firstOpenTimes;

//! The checksum the columns file uses.
std::uint64_t columnChecksum(const void* data, std::size_t n, std::uint64_t seed = 0);
}  // namespace detail

}  // namespace vantorial::query
