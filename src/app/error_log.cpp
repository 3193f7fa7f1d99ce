#include "app/error_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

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

}  // namespace

ErrorLog::ErrorLog(std::string path, std::size_t limit) : path_(std::move(path)), limit_(limit) {}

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

bool ErrorLog::add(std::string_view text, std::string_view timeText) {
    const std::size_t keep = limit_ - limit_ / 8;
    std::string line = EntryLine(text, timeText);
    if (line.size() > keep / 2) line = EntryLine(std::string(Clip(text, keep / 4)) + " ...", timeText);
    try {
        struct stat st {};
        const std::size_t size = ::stat(path_.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
        if (size + line.size() <= limit_) append(line);
        else rewrite(line);
        lastFailure_.clear();
        return true;
    } catch (const std::exception& e) {
        lastFailure_ = e.what();
        return false;
    }
}

void ErrorLog::append(const std::string& line) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(path_ + ": " + std::strerror(errno));
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t w = ::write(fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            const int e = errno;
            ::close(fd);
            throw std::runtime_error(path_ + ": " + std::strerror(e));
        }
        p += w;
        left -= static_cast<std::size_t>(w);
    }
    if (::close(fd) != 0) throw std::runtime_error(path_ + ": " + std::strerror(errno));
}

void ErrorLog::rewrite(const std::string& line) {
    std::string old;
    {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        old = s.str();
    }
    // Oldest entries go first, whole lines at a time, until the new one fits
    // with room to spare.
    const std::size_t keep = limit_ - limit_ / 8;
    std::size_t from = 0;
    while (from < old.size() && old.size() - from + line.size() > keep) {
        const std::size_t lf = old.find('\n', from);
        from = lf == std::string::npos ? old.size() : lf + 1;
    }
    workspace::WritePrivateFile(path_, old.substr(from) + line);
}

}  // namespace vantorial::app
