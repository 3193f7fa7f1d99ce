#include "sources/line_reader.hpp"

#include "logs/text_lines.hpp"
#include "logs/utf8.hpp"

#include <cstring>

namespace vantorial::sources {
namespace {
constexpr std::size_t kBuffer = 1 << 20;
}

LineReader::LineReader(ByteStream& stream, std::size_t maxLine, std::uint64_t readLimit)
    : stream_(stream), maxLine_(maxLine), readLimit_(readLimit), buf_(std::max(kBuffer, maxLine * 2)) {}

std::size_t LineReader::decodeUtf16(char* out, std::size_t room) {
    const bool little = encoding_ == Encoding::Utf16LE;
    std::size_t o = 0;
    auto unit = [&](std::size_t at) {
        auto a = static_cast<unsigned char>(raw_[at]), b = static_cast<unsigned char>(raw_[at + 1]);
        return static_cast<char32_t>(little ? a | (b << 8) : (a << 8) | b);
    };
    while (room - o >= 4) {
        const std::size_t left = rawEnd_ - rawBegin_;
        if (left < 2) break;
        char32_t cp = unit(rawBegin_);
        std::size_t used = 2;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (left < 4 && !eof_) break;  // the low half is still to come
            char32_t lo = left >= 4 ? unit(rawBegin_ + 2) : 0;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                used = 4;
            } else {
                cp = 0xFFFD;
            }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        rawBegin_ += used;
        o += logs::EncodeUtf8(cp, out + o);
    }
    return o;
}

bool LineReader::fill() {
    const bool utf16 = encoding_ == Encoding::Utf16LE || encoding_ == Encoding::Utf16BE;
    if (eof_ && (!utf16 || rawEnd_ - rawBegin_ < 2)) return false;
    if (begin_ > 0) {  // keep the partial line at the front
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (readLimit_ && bytes_ >= readLimit_) {
        eof_ = true;
        return false;
    }
    const std::size_t room = buf_.size() - end_;
    if (room == 0) return false;
    if (encoding_ == Encoding::Unknown) {
        // The first bytes tell the encoding.
        unsigned char b[3];
        std::size_t got = 0;
        while (got < 3) {
            std::size_t r = stream_.read(reinterpret_cast<char*>(b) + got, 3 - got);
            if (r == 0) break;
            got += r;
        }
        encoding_ = Encoding::Utf8;
        if (got >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
            got = 0;
        } else if (got >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) {
            encoding_ = b[0] == 0xFF ? Encoding::Utf16LE : Encoding::Utf16BE;
            raw_.resize(kBuffer);
            if (got == 3) raw_[rawEnd_++] = static_cast<char>(b[2]);
            got = 0;
        }
        std::memcpy(buf_.data() + end_, b, got);
        end_ += got;
        bytes_ += got;
        if (got > 0) return true;
    }
    if (encoding_ == Encoding::Utf8) {
        std::size_t r = stream_.read(buf_.data() + end_, room);
        if (r == 0) eof_ = true;
        end_ += r;
        bytes_ += r;
        return r > 0;
    }
    // UTF-16: raw bytes in, UTF-8 out.
    for (;;) {
        if (!eof_ && rawEnd_ - rawBegin_ < 4) {
            if (rawBegin_ > 0) {
                std::memmove(raw_.data(), raw_.data() + rawBegin_, rawEnd_ - rawBegin_);
                rawEnd_ -= rawBegin_;
                rawBegin_ = 0;
            }
            std::size_t r = stream_.read(raw_.data() + rawEnd_, raw_.size() - rawEnd_);
            if (r == 0) eof_ = true;
            rawEnd_ += r;
        }
        std::size_t o = decodeUtf16(buf_.data() + end_, buf_.size() - end_);
        end_ += o;
        bytes_ += o;
        if (o > 0) return true;
        if (eof_) return false;
    }
}

LineReader::Next LineReader::next(std::string_view& line) {
    for (;;) {
        const char* base = buf_.data();
        const char* p = base + begin_;
        const char* end = base + end_;
        const char* e = logs::LineEnd(p, end);
        if (e < end) {
            // A CR at the end of the buffer may be the first half of CR LF.
            if (*e == '\r' && e + 1 == end && !eof_) {
                if (!fill() && !eof_) return Next::End;
                continue;
            }
            std::size_t next = static_cast<std::size_t>(e - base) + 1;
            if (*e == '\r' && e + 1 < end && e[1] == '\n') ++next;
            const std::size_t length = static_cast<std::size_t>(e - p);
            begin_ = next;
            ++lineNo_;
            if (skipping_) {  // the end of a line past the limit
                skipping_ = false;
                return Next::TooLong;
            }
            if (length > maxLine_) return Next::TooLong;
            line = std::string_view(p, length);
            return Next::Line;
        }
        // No line end in the buffer.
        if (static_cast<std::size_t>(end - p) > maxLine_) {
            skipping_ = true;  // drop what is there and read on to the line end
            begin_ = end_;
        }
        if (fill()) continue;
        // The end of the data.
        if (begin_ < end_ || skipping_) {
            const std::size_t length = end_ - begin_;
            const char* start = buf_.data() + begin_;
            begin_ = end_;
            ++lineNo_;
            if (!stream_.damage().empty()) {  // cut off by the damage
                skipping_ = false;
                return Next::End;
            }
            if (skipping_) {
                skipping_ = false;
                return Next::TooLong;
            }
            line = std::string_view(start, length);
            return Next::Line;
        }
        return Next::End;
    }
}

}  // namespace vantorial::sources
