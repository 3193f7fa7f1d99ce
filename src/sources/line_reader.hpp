// Lines of a byte stream through one fixed buffer. A byte-order mark picks the
// encoding (UTF-8, UTF-16LE, UTF-16BE; UTF-16 becomes UTF-8), lines end at CR
// LF, LF or CR, and a line longer than the limit is skipped whole and reported,
// so memory stays bounded whatever the input.
#pragma once

#include "sources/archive.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace vantorial::sources {

//! The longest line read: 64 KiB. Real access log lines stay below 8 KiB even
//! with long query strings and cookies; a longer line is counted as malformed.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

class LineReader {
public:
    enum class Next { Line, TooLong, End };

    //! `readLimit` (0: none) ends the text after that many bytes, for a look at
    //! the start of a file that may have no line breaks at all.
    explicit LineReader(ByteStream& stream, std::size_t maxLine = kMaxLineBytes, std::uint64_t readLimit = 0);

    //! The next line (valid until the next call), a line past the limit, or the
    //! end. A last line cut off by damage to the stream is not returned.
    Next next(std::string_view& line);
    //! The 1-based number of the line last returned.
    std::uint64_t lineNumber() const { return lineNo_; }
    //! Text bytes read so far (after decoding).
    std::uint64_t bytes() const { return bytes_; }

private:
    enum class Encoding { Unknown, Utf8, Utf16LE, Utf16BE };
    bool fill();  // more bytes into the buffer; false at the end
    std::size_t decodeUtf16(char* out, std::size_t room);

    ByteStream& stream_;
    std::size_t maxLine_;
    std::uint64_t readLimit_;
    std::vector<char> buf_;
    std::size_t begin_ = 0, end_ = 0;
    std::vector<char> raw_;  // UTF-16 bytes waiting for decoding
    std::size_t rawBegin_ = 0, rawEnd_ = 0;
    Encoding encoding_ = Encoding::Unknown;
    bool eof_ = false, skipping_ = false;
    std::uint64_t lineNo_ = 0, bytes_ = 0;
};

}  // namespace vantorial::sources
