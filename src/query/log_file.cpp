/*
 * Reads a log with pread at explicit offsets, so reads share no file position. The constructor
 * opens the file and takes its size. It skips a UTF-8 mark, decodes a UTF-16 file whole into
 * memory_, and probes the head for CR-only line ends. read, lineEndAfter and forEachWindow then
 * serve either the descriptor or memory_, turning CR into LF as they read when crOnly_ is set.
 */
#include "query/log_file.hpp"

#include "logs/error.hpp"
#include "logs/text_lines.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorial::query {

namespace detail {
// Empty unless a test sets it; the constructor calls it only when it is set.
std::function<void(const std::string&)> logOpenedHook;
}  // namespace detail

namespace {

// Bytes looked at for a line feed before a file is taken as ended by CR alone.
constexpr std::size_t kLineEndProbe = (1u << 20) + 2;

[[noreturn]] void failRead(const std::string& path, int err) {
    throw IoError("cannot read '" + path + "': " + std::strerror(err));
}

}  // namespace

LogFile::LogFile(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw IoError("cannot open '" + path + "': " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        // errno is saved before close, which may change it.
        int err = errno;
        ::close(fd_);
        failRead(path, err);
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd_);
        failRead(path, EISDIR);
    }
    // A negative size is taken as an empty file.
    end_ = st.st_size > 0 ? std::uint64_t(st.st_size) : 0;
    if (detail::logOpenedHook) detail::logOpenedHook(path_);
    try {
        char mark[3] = {};
        // Up to three bytes are read for a mark; a file of under three bytes reads only what it
        // has.
        const std::size_t markLen = std::size_t(std::min<std::uint64_t>(end_, 3));
        read(0, mark, markLen);
        if (markLen >= 2 && ((mark[0] == '\xFF' && mark[1] == '\xFE') || (mark[0] == '\xFE' && mark[1] == '\xFF'))) {
            // UTF-16 is decoded whole; offsets then refer to the decoded text.
            std::string bytes(std::size_t(end_), '\0');
            read(0, bytes.data(), bytes.size());
            memory_ = logs::DecodeText(bytes).text;
            inMemory_ = true;
            begin_ = 0;
            end_ = memory_.size();
            // With no line feed anywhere, every CR becomes LF in memory; crOnly_ stays false,
            // since the conversion is already done.
            if (memory_.find('\n') == std::string::npos) std::replace(memory_.begin(), memory_.end(), '\r', '\n');
            return;
        }
        if (markLen == 3 && std::string_view(mark, 3) == "\xEF\xBB\xBF") begin_ = 3;
        // Only this head decides: "a\rb\r" with no LF in the first kLineEndProbe bytes sets
        // crOnly_.
        const std::size_t probe = std::size_t(std::min<std::uint64_t>(end_ - begin_, kLineEndProbe));
        std::string head(probe, '\0');
        read(begin_, head.data(), probe);
        crOnly_ = head.find('\n') == std::string::npos && head.find('\r') != std::string::npos;
    } catch (...) {
        ::close(fd_);
        // A throwing constructor runs no destructor, so the descriptor is closed here before
        // rethrowing.
        throw;
    }
}

LogFile::~LogFile() {
    if (fd_ >= 0) ::close(fd_);
}

void LogFile::read(std::uint64_t at, char* out, std::size_t n) const {
    if (inMemory_) {
        std::memcpy(out, memory_.data() + at, n);
        return;
    }
    while (n > 0) {
        ssize_t got = ::pread(fd_, out, n, off_t(at));
        if (got < 0) {
            // An interrupted call is retried; a short read continues from where it stopped.
            if (errno == EINTR) continue;
            failRead(path_, errno);
        }
        // Zero bytes before n is met means the file shrank after its size was taken.
        if (got == 0)
            throw IoError("cannot read '" + path_ + "': the file was cut short while it was read (" +
                          std::to_string(end_) + " bytes when opened, none at byte " + std::to_string(at) + ")");
        out += got;
        n -= std::size_t(got);
        at += std::uint64_t(got);
    }
}

std::uint64_t LogFile::lineEndAfter(std::uint64_t at) const {
    if (inMemory_) {
        std::size_t nl = memory_.find('\n', std::size_t(at));
        return nl == std::string::npos ? end_ : nl + 1;
    }
    char buf[1 << 16];
    while (at < end_) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(sizeof buf, end_ - at));
        read(at, buf, n);
        // A CR counts as a line end here, as it does in the windows.
        if (crOnly_) std::replace(buf, buf + n, '\r', '\n');
        if (const void* nl = std::memchr(buf, '\n', n)) return at + std::uint64_t(static_cast<const char*>(nl) - buf) + 1;
        at += n;
    }
    return end_;
}

void LogFile::forEachWindow(std::uint64_t from, std::uint64_t to, std::size_t maxLine, std::size_t window,
                            const std::function<bool(std::string_view)>& lines, const std::function<bool()>& tooLong,
                            const std::function<void(std::uint64_t, const char*, std::size_t)>& raw) const {
    if (from >= to) return;
    if (inMemory_) {
        lines(std::string_view(memory_).substr(std::size_t(from), std::size_t(to - from)));
        return;
    }
    // A partial line carried to the next window holds at most maxLine bytes and a CR.
    const std::size_t keep = maxLine + 1;
    window = std::max<std::size_t>(window, 1);
    // Room for one window of new data plus the carried partial line.
    std::unique_ptr<char[]> buffer(new char[window + keep]);
    char* const b = buffer.get();
    std::size_t carry = 0;
    bool skipping = false;  // inside a line too long to keep, up to its line feed
    std::uint64_t pos = from;
    while (pos < to) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(window, to - pos));
        // New bytes go after the carried ones, so a partial line joins its rest.
        read(pos, b + carry, n);
        if (raw) raw(pos, b + carry, n);
        if (crOnly_) std::replace(b + carry, b + carry + n, '\r', '\n');
        pos += n;
        const std::size_t len = carry + n;
        std::size_t start = 0;
        // While skipping, carried bytes are dropped and only the line feed ending the long line is
        // sought; a window without one is discarded whole.
        if (skipping) {
            const void* nl = std::memchr(b, '\n', len);
            carry = 0;
            if (!nl) continue;
            start = std::size_t(static_cast<const char*>(nl) - b) + 1;
            skipping = false;
        }
        // The range's last window goes out whole, even without a final line feed.
        if (pos == to) {
            if (start < len) lines(std::string_view(b + start, len - start));
            return;
        }
        const void* last = start < len ? ::memrchr(b + start, '\n', len - start) : nullptr;
        // cut lies just past the last line feed; with none, nothing is passed on and the whole
        // window is carried.
        const std::size_t cut = last ? std::size_t(static_cast<const char*>(last) - b) + 1 : start;
        if (cut > start && !lines(std::string_view(b + start, cut - start))) return;
        carry = len - cut;
        // Example: maxLine 10 gives keep 11, so a 12-byte tail without a line feed is dropped,
        // tooLong is called, and reading resumes after the next line feed.
        if (carry > keep) {
            carry = 0;
            skipping = true;
            if (!tooLong()) return;
        } else if (carry) {
            std::memmove(b, b + cut, carry);
        }
    }
}

}  // namespace vantorial::query
