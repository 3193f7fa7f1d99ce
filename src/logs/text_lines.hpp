// Log texts as lists of lines. A text is cut into lines at CR LF, LF or CR and
// joined again with CR LF after every line, the last one included. Reading a
// file picks its encoding from a byte-order mark (UTF-8, UTF-16LE, UTF-16BE)
// and keeps it for writing; text without a mark is UTF-8 bytes passed through
// unchanged. In memory every text is UTF-8.
#pragma once

#include "logs/output_file.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorial::logs {

//! The end of the line starting at `p`: the first CR or LF, or `end`.
//! Searches in windows so that text broken by CR alone stays linear.
inline const char* LineEnd(const char* p, const char* end) {
    while (p < end) {
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(end - p), 4096);
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', n));
        const char* limit = lf ? lf : p + n;
        if (const void* cr = std::memchr(p, '\r', static_cast<std::size_t>(limit - p)))
            return static_cast<const char*>(cr);
        if (lf) return lf;
        p += n;
    }
    return end;
}

enum class TextEncoding { Plain, Utf8Bom, Utf16LE, Utf16BE };

//! Calls `fn(line)` for every line of `text`; a final line break does not start an empty line.
//! Stops early when `fn` returns false.
void ForEachLine(std::string_view text, const std::function<bool(std::string_view)>& fn);

//! Cuts `text` into views of its lines.
std::vector<std::string_view> SplitLines(std::string_view text);

//! Joins lines with CR LF after every line.
std::string JoinLines(const std::vector<std::string>& lines);

//! A decoded text and the encoding it was read with.
struct DecodedText {
    std::string text;  // UTF-8
    TextEncoding encoding = TextEncoding::Plain;
};

//! Detects a byte-order mark and decodes the bytes to UTF-8 (the mark is removed).
//! Invalid UTF-16 (a lone surrogate, an odd byte count) becomes U+FFFD.
DecodedText DecodeText(std::string_view bytes);

//! Encodes UTF-8 text in `encoding`, the byte-order mark first.
std::string EncodeText(std::string_view utf8, TextEncoding encoding);

//! A list of lines read from and written to files, keeping the file's encoding.
class LineList {
public:
    std::vector<std::string> lines;
    TextEncoding encoding = TextEncoding::Plain;

    void setText(std::string_view text);
    std::string text() const { return JoinLines(lines); }

    //! Reads a whole file; throws IoError naming the path and the system's reason.
    void loadFromFile(const std::string& path);
    //! Writes the lines (CR LF after each) in the encoding last read, through a
    //! temporary file and a rename, so a failure never leaves a half-written file.
    void saveToFile(const std::string& path) const;
};

//! A whole file's bytes; throws IoError naming the path. (Whole files are
//! written by WriteFileAtomic, output_file.hpp.)
std::string ReadFileBytes(const std::string& path);

//! Reads a file line by line through a fixed buffer (lines cut at CR LF, LF or
//! CR; a UTF-8 byte-order mark skipped). A line longer than `maxLine` bytes is
//! an error naming the file and line. Throws IoError when the file cannot be
//! read, FormatError for a UTF-16 text, which it does not decode.
class LineReader {
public:
    explicit LineReader(const std::string& path, std::size_t maxLine = 1u << 20);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    //! The next line, valid until the next call; false at the end.
    bool next(std::string_view& line);
    //! 1-based number of the line last returned.
    std::size_t lineNumber() const { return number_; }

private:
    bool fill();
    std::string path_;
    int fd_ = -1;
    std::size_t maxLine_;
    std::string buf_;
    std::size_t pos_ = 0, len_ = 0;
    bool eof_ = false, pendingLf_ = false;
    std::size_t number_ = 0;
};

}  // namespace vantorial::logs
