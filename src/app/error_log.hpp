// The error log "error.log" of the data folder: problems that an operation met
// and went on from (a log file that would not convert, an ingestion error that
// the analysis run drops, a command that failed). One line per entry,
//   "[" time "]Error>" text ">" CR LF
// with every ">" of the text written as ">>", newest last. The file never
// passes kLimit characters: when an entry would take it past the limit, the
// oldest entries are dropped (down to seven eighths of the limit, so that a
// burst of errors does not rewrite the whole file for each one).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantorial::app {

class ErrorLog {
public:
    static constexpr std::size_t kLimit = 1048576;

    //! The limit counts bytes of the file (UTF-8), so it holds for characters too; it
    //! holds across runs because the file on disk is what is measured.
    explicit ErrorLog(std::string path, std::size_t limit = kLimit);

    //! Adds one entry stamped with `timeText`. Never throws: a log that cannot be
    //! written must not disturb the operation that reports; false then, and
    //! `lastFailure()` says why.
    bool add(std::string_view text, std::string_view timeText);

    const std::string& path() const { return path_; }
    const std::string& lastFailure() const { return lastFailure_; }

    //! The entry line for `text` (CR LF included); control characters become spaces.
    static std::string EntryLine(std::string_view text, std::string_view timeText);

private:
    void append(const std::string& line);
    void rewrite(const std::string& line);

    std::string path_;
    std::size_t limit_;
    std::string lastFailure_;
};

}  // namespace vantorial::app
