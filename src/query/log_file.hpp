// A log file read with pread into bounded buffers. Nothing maps the file, so a
// file cut short while it is read gives an error naming it instead of a
// signal, and whatever the readers keep is a copy of the bytes. A UTF-16 file
// (byte-order mark FF FE or FE FF) is decoded whole to UTF-8; a UTF-8 mark is
// skipped; lines ended by CR alone (no line feed in the first mebibyte) are
// read as lines ended by LF.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vantorial::query {

class LogFile {
public:
    //! Throws IoError naming the path and the system's reason.
    explicit LogFile(const std::string& path);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    const std::string& path() const { return path_; }
    //! The text's first and end offsets (the mark excluded).
    std::uint64_t begin() const { return begin_; }
    std::uint64_t end() const { return end_; }

    //! Copies the `n` bytes at `at` into `out`; throws IoError naming the file
    //! when it has become shorter since it was opened.
    void read(std::uint64_t at, char* out, std::size_t n) const;
    //! The offset just past the first line feed at or after `at`, or end().
    std::uint64_t lineEndAfter(std::uint64_t at) const;

    //! Passes the text of [from, to) (from at a line start) to `lines` in
    //! windows of whole lines: every window ends with a line feed except the
    //! range's last. A line longer than `maxLine` bytes (a CR before its line
    //! feed not counted) that does not fit a window is not passed on:
    //! `tooLong` is called in its place. Either callback stops the reading by
    //! returning false. A window's text is valid only during its call.
    //! `raw`, when given, sees the file's bytes as they are read, in order and
    //! before any change of line ends (never for a decoded UTF-16 file).
    void forEachWindow(std::uint64_t from, std::uint64_t to, std::size_t maxLine, std::size_t window,
                       const std::function<bool(std::string_view)>& lines, const std::function<bool()>& tooLong,
                       const std::function<void(std::uint64_t, const char*, std::size_t)>& raw = {}) const;

private:
    std::string path_;
    int fd_ = -1;
    std::uint64_t begin_ = 0, end_ = 0;
    bool crOnly_ = false;
    bool inMemory_ = false;
    std::string memory_;  // the decoded text of a UTF-16 file; offsets refer to it
};

namespace detail {
//! Called with the path once a log's size is known and before its text is
//! read; tests use it to change the file at that moment.
extern std::function<void(const std::string&)> logOpenedHook;
}  // namespace detail

}  // namespace vantorial::query
