// What went into a combined log, kept beside it ("combined.log.manifest"), so
// that the next run can add only what is new instead of writing the whole log
// again, and the columns file can trust the log's earlier bytes without reading
// them.
//
// The manifest lists the inputs in the order their records entered the log
// (path and state: size, modification and change time, inode, device), the
// log's size after each, what else shaped the log (its header, the country
// table, ...) and the state the combined log itself had when it was written.
// It is believed only while the combined log still has exactly that state
// (size, modification and change time, inode, device): an edit, a touch, a
// replacement or a link in its place makes it worthless, and the next run
// writes the whole log again. A manifest that cannot be read in full (damaged,
// cut short, of another version) is the same as none.
//
// A run that appends opens the combined log itself (CombinedLogAppender): only
// after checking it is the regular file the manifest recorded (no link
// followed, same inode and state), locked against a second writer; a failure
// or an interrupted run cuts it back to the size it had.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace vantorial::logs {

//! What a file was when it was looked at; a change of content changes it.
struct FileState {
    std::uint64_t size = 0, mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0, inode = 0, device = 0;
    bool operator==(const FileState&) const = default;
};

//! The state of `path`; links are followed only with `followLinks`. False when
//! it is missing or, unless links are followed, not a regular file.
bool StateOf(const std::string& path, FileState& state, bool followLinks);

struct ManifestInput {
    std::string path;
    FileState state;        //!< all zero: named, but no file was there
    std::uint64_t end = 0;  //!< the combined log's size after this input's records
    std::uint64_t records = 0;
    std::uint64_t logs = 0;  //!< logs of this input whose records went in
};

//! A size and modification time the combined log had earlier, each of its
//! bytes then still its bytes now (it was only appended to since).
struct EarlierState {
    std::uint64_t size = 0, mtimeSec = 0, mtimeNsec = 0;
    bool operator==(const EarlierState&) const = default;
};

struct CombinedManifest {
    std::string kind;                   //!< which writer made the log ("local", "combine")
    std::string settings;               //!< all else that shaped the log, compared as a whole
    std::string layout;                 //!< the writer's own note of how it chose the header
    FileState log;                      //!< the combined log as it was left
    std::vector<EarlierState> earlier;  //!< oldest first, at most kMaxEarlierStates
    std::uint64_t headerEnd = 0;        //!< the size of the header lines
    std::vector<ManifestInput> inputs;
};

inline constexpr std::size_t kMaxEarlierStates = 64;

std::string ManifestPathFor(const std::string& combinedLogPath);

//! The manifest of `combinedLogPath`, or nothing when there is none or it
//! cannot be used (`why` then says why, when it exists).
std::optional<CombinedManifest> ReadManifest(const std::string& combinedLogPath, std::string* why = nullptr);

//! The manifest of `combinedLogPath` when the log is now exactly as it
//! describes (and of `kind`); nothing otherwise.
std::optional<CombinedManifest> TrustedManifest(const std::string& combinedLogPath, std::string_view kind);

//! Replaces the manifest (temporary file and rename). Throws IoError.
void WriteManifest(const std::string& combinedLogPath, const CombinedManifest& manifest);

//! Removes the manifest, so that nothing vouches for the log. Throws IoError
//! when it exists and cannot be removed.
void RemoveManifest(const std::string& combinedLogPath);

//! True when the manifest vouches that the first `size` bytes of the log at
//! `logPath` are those it held when it had that size, modification time and
//! inode: the log is as the manifest describes and was only appended to since.
bool ManifestVouchesPrefix(const std::string& logPath, std::uint64_t size, std::uint64_t mtimeSec,
                           std::uint64_t mtimeNsec, std::uint64_t inode);

//! The combined log opened to add records at its end. The constructor checks
//! that `path` is the regular file of state `expected` (not following a link)
//! and takes its lock; it throws IoError naming the path otherwise. Unless
//! committed, the destructor cuts the log back to the size it had.
class CombinedLogAppender {
public:
    CombinedLogAppender(std::string path, const FileState& expected);
    CombinedLogAppender(const CombinedLogAppender&) = delete;
    CombinedLogAppender& operator=(const CombinedLogAppender&) = delete;
    ~CombinedLogAppender();

    void write(std::string_view bytes);
    //! Appends the whole content of the open file `fd` (read from its start).
    void append(int fd);
    void flush();
    //! Drops everything past `size` (never below the size the log had).
    void truncate(std::uint64_t size);
    std::uint64_t size() const { return written_ + buffer_.size(); }
    //! Writes out, syncs and keeps the records; the log's state afterwards.
    FileState commit();

private:
    [[noreturn]] void fail(int error) const;
    std::string path_, buffer_;
    std::uint64_t base_ = 0, written_ = 0;
    int fd_ = -1;
    bool touched_ = false, committed_ = false;
};

}  // namespace vantorial::logs
