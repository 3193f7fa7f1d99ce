// The error log "error.log" of the data folder: problems that an operation met
// and went on from (a log file that would not convert, an ingestion error that
// the analysis run drops, a command that failed) and every exception raised
// while the window exists (app/exception_logger.*). One line per entry,
//   "[" time "]" severity ">" title ">" description CR LF
// with every ">" of the title written as ">>", newest last. This program writes
// the severity "Error" and an empty description.
//
// The file never passes the limit: it keeps the newest whole lines whose total
// length (brackets, separators and CR LF included) is at most kLimit. The file
// on disk is read back at start, so the limit holds across runs.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorial::app {

struct ErrorLogEntry {
    std::string time;
    std::string severity;  //!< "Error", "Warning" or "Information"
    std::string title;
    std::string description;
};

class ErrorLog {
public:
    static constexpr std::size_t kLimit = 1048576;

    //! Reads the entries of an existing file (its last `limit` bytes at most; lines
    //! that do not parse are dropped at the next write). A file that does not read
    //! counts as empty. The limit counts bytes of the file (UTF-8), so it holds for
    //! characters too.
    explicit ErrorLog(std::string path, std::size_t limit = kLimit);

    //! Adds one entry stamped with `timeText`. Never throws: a log that cannot be
    //! written must not disturb the operation that reports; false then, and
    //! `lastFailure()` says why.
    bool add(std::string_view text, std::string_view timeText);
    //! Adds several entries with one write (the entries of one exception).
    bool add(const std::vector<std::string>& texts, std::string_view timeText);

    //! The entries as they stand (a copy: other threads may add meanwhile).
    std::vector<ErrorLogEntry> entries() const;

    const std::string& path() const { return path_; }
    std::string lastFailure() const;

    //! The entry line for `text` (CR LF included); control characters become spaces.
    static std::string EntryLine(std::string_view text, std::string_view timeText);
    //! One line (without or with its CR LF) read back: text before the first "["
    //! is skipped, the time runs to the next "]", the severity to the next ">",
    //! the title to the next ">" that is not part of a ">>" pair, the rest is the
    //! description. Nothing for a line without "[" or without a "]" after it.
    static std::optional<ErrorLogEntry> ParseLine(std::string_view line);

private:
    void load();
    void write(bool appendOnly, std::size_t appendFrom);

    mutable std::mutex mutex_;
    std::string path_;
    std::size_t limit_;
    std::deque<std::string> lines_;  // each with its CR LF
    std::size_t total_ = 0;
    bool synced_ = false;  // the file holds exactly `lines_`
    std::string lastFailure_;
};

}  // namespace vantorial::app
