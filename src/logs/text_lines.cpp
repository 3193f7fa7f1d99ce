#include "text_lines.hpp"

#include "output_file.hpp"
#include "utf8.hpp"

#include "error.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorial::logs {

void ForEachLine(std::string_view text, const std::function<bool(std::string_view)>& fn) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* q = LineEnd(p, end);
        if (!fn(std::string_view(p, q - p))) return;
        if (q < end && *q == '\r' && q + 1 < end && q[1] == '\n') ++q;
        p = q + 1;
    }
}

std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> out;
    ForEachLine(text, [&](std::string_view l) {
        out.push_back(l);
        return true;
    });
    return out;
}

std::string JoinLines(const std::vector<std::string>& lines) {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.size() + 2;
    std::string out;
    out.reserve(n);
    for (const auto& l : lines) {
        out += l;
        out += "\r\n";
    }
    return out;
}

namespace {
std::string decodeUtf16(std::string_view b, bool little) {
    std::string out;
    out.reserve(b.size());
    auto unit = [&](std::size_t i) -> char16_t {
        auto lo = static_cast<unsigned char>(b[i]), hi = static_cast<unsigned char>(b[i + 1]);
        return little ? char16_t(lo | (hi << 8)) : char16_t(hi | (lo << 8));
    };
    std::size_t i = 0;
    for (; i + 1 < b.size(); i += 2) {
        char16_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < b.size()) {
            char16_t v = unit(i + 2);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (v - 0xDC00));
                i += 2;
                continue;
            }
        }
        AppendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
    }
    if (i < b.size()) AppendUtf8(out, 0xFFFD);
    return out;
}

// Reads one code point from UTF-8; invalid bytes give U+FFFD and advance by one.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
    auto c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k) {
        auto d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (d & 0x3F);
    }
    i += len;
    return cp;
}
}  // namespace

DecodedText DecodeText(std::string_view bytes) {
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF")
        return {std::string(bytes.substr(3)), TextEncoding::Utf8Bom};
    if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE")
        return {decodeUtf16(bytes.substr(2), true), TextEncoding::Utf16LE};
    if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF")
        return {decodeUtf16(bytes.substr(2), false), TextEncoding::Utf16BE};
    return {std::string(bytes), TextEncoding::Plain};
}

std::string EncodeText(std::string_view utf8, TextEncoding encoding) {
    switch (encoding) {
        case TextEncoding::Plain: return std::string(utf8);
        case TextEncoding::Utf8Bom: return "\xEF\xBB\xBF" + std::string(utf8);
        case TextEncoding::Utf16LE:
        case TextEncoding::Utf16BE: break;
    }
    const bool little = encoding == TextEncoding::Utf16LE;
    std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
    out.reserve(2 + utf8.size() * 2);
    auto put = [&](char16_t u) {
        char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
        out.push_back(little ? lo : hi);
        out.push_back(little ? hi : lo);
    };
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t cp = nextCodePoint(utf8, i);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(char16_t(0xD800 + (cp >> 10)));
            put(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            put(char16_t(cp));
        }
    }
    return out;
}

void LineList::setText(std::string_view text) {
    lines.clear();
    ForEachLine(text, [&](std::string_view l) {
        lines.emplace_back(l);
        return true;
    });
}

void LineList::loadFromFile(const std::string& path) {
    DecodedText d = DecodeText(ReadFileBytes(path));
    encoding = d.encoding;
    setText(d.text);
}

void LineList::saveToFile(const std::string& path) const {
    WriteFileAtomic(path, EncodeText(text(), encoding));
}

std::string ReadFileBytes(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw IoError(path + ": " + std::strerror(errno));
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            throw IoError(path + ": " + std::strerror(e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

LineReader::LineReader(const std::string& path, std::size_t maxLine) : path_(path), maxLine_(maxLine) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw IoError(path + ": " + std::strerror(errno));
    buf_.resize(std::max<std::size_t>(maxLine_ + 2, 1u << 16));
    fill();
    std::string_view head(buf_.data(), len_);
    if (head.substr(0, 2) == "\xFF\xFE" || head.substr(0, 2) == "\xFE\xFF") {
        ::close(fd_);
        fd_ = -1;
        throw FormatError(0, "a UTF-16 text, expected UTF-8 or ANSI");
    }
    if (head.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
}

LineReader::~LineReader() {
    if (fd_ >= 0) ::close(fd_);
}

// Moves what is left to the front and reads more; false when nothing was added.
bool LineReader::fill() {
    if (eof_) return false;
    if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
        len_ -= pos_;
        pos_ = 0;
    }
    if (len_ == buf_.size()) return false;
    for (;;) {
        ssize_t n = ::read(fd_, buf_.data() + len_, buf_.size() - len_);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IoError(path_ + ": " + std::strerror(errno));
        }
        if (n == 0) {
            eof_ = true;
            return false;
        }
        len_ += static_cast<std::size_t>(n);
        return true;
    }
}

bool LineReader::next(std::string_view& line) {
    for (;;) {
        if (pendingLf_ && pos_ < len_) {
            if (buf_[pos_] == '\n') ++pos_;
            pendingLf_ = false;
        }
        const char* b = buf_.data() + pos_;
        const char* e = buf_.data() + len_;
        const char* q = LineEnd(b, e);
        if (q < e) {
            ++number_;
            if (static_cast<std::size_t>(q - b) > maxLine_)
                throw FormatError(number_, "a line longer than " + std::to_string(maxLine_) + " bytes");
            line = std::string_view(b, static_cast<std::size_t>(q - b));
            pos_ = static_cast<std::size_t>(q - buf_.data()) + 1;
            pendingLf_ = *q == '\r';
            return true;
        }
        if (!fill()) {
            if (pendingLf_ && pos_ < len_ && buf_[pos_] == '\n') ++pos_;
            pendingLf_ = false;
            if (pos_ == len_) return false;
            ++number_;
            if (len_ - pos_ > maxLine_ || !eof_)
                throw FormatError(number_, "a line longer than " + std::to_string(maxLine_) + " bytes");
            line = std::string_view(buf_.data() + pos_, len_ - pos_);
            pos_ = len_;
            return true;
        }
    }
}

}  // namespace vantorial::logs
