#include "app/error_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "app/exception_logger.hpp"
#include "logs/output_file.hpp"
#include "workspace/private_file.hpp"

namespace vantorial::app {

namespace {

// The longest text one entry keeps, so that a single entry never fills the log.
std::string_view Clip(std::string_view text, std::size_t most) {
    if (text.size() <= most) return text;
    std::size_t n = most;
    // Not in the middle of a UTF-8 sequence.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

std::string SystemFailure(const std::string& path, int error) { return path + ": " + std::strerror(error); }

}  // namespace

ErrorLog::ErrorLog(std::string path, std::size_t limit) : path_(std::move(path)), limit_(limit) { load(); }

std::string ErrorLog::EntryLine(std::string_view text, std::string_view timeText) {
    std::string line = "[";
    line += timeText;
    line += "]Error>";
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '>') line += ">>";
        else if (u < 0x20 || u == 0x7F) line += ' ';
        else line += c;
    }
    line += ">\r\n";
    return line;
}

std::optional<ErrorLogEntry> ErrorLog::ParseLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const std::size_t open = line.find('[');
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t close = line.find(']', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    ErrorLogEntry e;
    e.time = std::string(line.substr(open + 1, close - open - 1));
    std::string_view rest = line.substr(close + 1);
    const std::size_t sev = rest.find('>');
    const std::string_view severity = rest.substr(0, sev);
    e.severity = severity == "Error" || severity == "Warning" ? std::string(severity) : "Information";
    if (sev == std::string_view::npos) return e;
    rest = rest.substr(sev + 1);
    std::size_t i = 0;
    for (; i < rest.size(); ++i) {
        if (rest[i] != '>') {
            e.title += rest[i];
        } else if (i + 1 < rest.size() && rest[i + 1] == '>') {
            e.title += '>';
            ++i;
        } else {
            break;
        }
    }
    if (i < rest.size()) e.description = std::string(rest.substr(i + 1));
    return e;
}

void ErrorLog::load() {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        synced_ = errno == ENOENT;
        return;
    }
    struct stat st {};
    std::string text;
    bool whole = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // Only the tail can survive the limit; the file is never read past it.
        const auto size = static_cast<std::size_t>(st.st_size);
        const std::size_t from = size > limit_ ? size - limit_ : 0;
        text.resize(size - from);
        std::size_t got = 0;
        while (got < text.size()) {
            const ssize_t r = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(from + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        text.resize(got);
        if (from > 0) {
            // The first line was cut: it goes.
            const std::size_t lf = text.find('\n');
            text.erase(0, lf == std::string::npos ? text.size() : lf + 1);
        }
        whole = from == 0 && got == size;
    }
    ::close(fd);
    std::size_t start = 0;
    bool clean = whole;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        const std::size_t end = lf == std::string::npos ? text.size() : lf + 1;
        std::string_view line(text.data() + start, end - start);
        start = end;
        if (!ParseLine(line)) {
            clean = false;
            continue;
        }
        std::string kept(line);
        while (!kept.empty() && (kept.back() == '\n' || kept.back() == '\r')) kept.pop_back();
        kept += "\r\n";
        if (kept.size() != line.size()) clean = false;
        total_ += kept.size();
        lines_.push_back(std::move(kept));
    }
    synced_ = clean;
}

bool ErrorLog::add(std::string_view text, std::string_view timeText) {
    return add(std::vector<std::string>{std::string(text)}, timeText);
}

bool ErrorLog::add(const std::vector<std::string>& texts, std::string_view timeText) {
    const ThrowLogPause quiet;  // a failure here is reported by the result, not logged into this log
    std::lock_guard lock(mutex_);
    try {
        const std::size_t first = lines_.size();
        for (const std::string& text : texts) {
            std::string line = EntryLine(text, timeText);
            if (line.size() > limit_ / 4) line = EntryLine(std::string(Clip(text, limit_ / 8)) + " ...", timeText);
            total_ += line.size();
            lines_.push_back(std::move(line));
        }
        // The newest whole lines that fit the limit stay.
        std::size_t dropped = 0;
        while (total_ > limit_ && !lines_.empty()) {
            total_ -= lines_.front().size();
            lines_.pop_front();
            ++dropped;
        }
        write(dropped == 0, first);
        lastFailure_.clear();
        return true;
    } catch (const std::exception& e) {
        lastFailure_ = e.what();
        synced_ = false;
        return false;
    }
}

void ErrorLog::write(bool appendOnly, std::size_t appendFrom) {
    if (appendOnly && synced_) {
        // Only when the file is still what this log wrote: else it is rewritten whole.
        std::string tail;
        for (std::size_t i = appendFrom; i < lines_.size(); ++i) tail += lines_[i];
        const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) throw std::runtime_error(SystemFailure(path_, errno));
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::size_t>(st.st_size) + tail.size() == total_) {
            if (const int e = logs::WriteAll(fd, tail.data(), tail.size())) {
                ::close(fd);
                synced_ = false;
                throw std::runtime_error(SystemFailure(path_, e));
            }
            if (::close(fd) != 0) {
                synced_ = false;
                throw std::runtime_error(SystemFailure(path_, errno));
            }
            return;
        }
        ::close(fd);
    }
    std::string all;
    all.reserve(total_);
    for (const std::string& line : lines_) all += line;
    synced_ = false;
    workspace::WritePrivateFile(path_, all);
    synced_ = true;
}

std::vector<ErrorLogEntry> ErrorLog::entries() const {
    std::lock_guard lock(mutex_);
    std::vector<ErrorLogEntry> out;
    out.reserve(lines_.size());
    for (const std::string& line : lines_)
        if (auto e = ParseLine(line)) out.push_back(std::move(*e));
    return out;
}

std::string ErrorLog::lastFailure() const {
    std::lock_guard lock(mutex_);
    return lastFailure_;
}

}  // namespace vantorial::app
