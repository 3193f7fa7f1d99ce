#include "logs/combined_manifest.hpp"

#include "logs/error.hpp"
#include "logs/hex.hpp"
#include "logs/output_file.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorial::logs {
namespace {

constexpr std::string_view kMagic = "vantorial combined-log manifest 1";
constexpr std::uint64_t kMaxManifestBytes = std::uint64_t(64) << 20;
constexpr std::size_t kBufferSize = 1 << 20;

std::uint64_t fnv(std::string_view s) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// A text as one field: "=" then the bytes, those that would cut the line or
// the field (controls, blanks, '%') as %XX.
std::string field(std::string_view s) {
    std::string out = "=";
    for (unsigned char c : s) {
        if (c <= 0x20 || c == 0x7f || c == '%') {
            out += '%';
            AppendHexByte(out, c);
        } else {
            out += char(c);
        }
    }
    return out;
}

bool unfield(std::string_view s, std::string& out) {
    if (s.empty() || s[0] != '=') return false;
    out.clear();
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return false;
        unsigned v = 0;
        auto r = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
        if (r.ec != std::errc() || r.ptr != s.data() + i + 3) return false;
        out += char(v);
        i += 2;
    }
    return true;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> w;
    std::size_t at = 0;
    while (at <= line.size()) {
        std::size_t sp = line.find(' ', at);
        if (sp == std::string_view::npos) sp = line.size();
        w.push_back(line.substr(at, sp - at));
        at = sp + 1;
    }
    return w;
}

bool number(std::string_view s, std::uint64_t& v) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string stateText(const FileState& s) {
    std::string t;
    for (std::uint64_t v : {s.size, s.mtimeSec, s.mtimeNsec, s.ctimeSec, s.ctimeNsec, s.inode, s.device})
        t += " " + std::to_string(v);
    return t;
}

bool readState(const std::vector<std::string_view>& w, std::size_t at, FileState& s) {
    if (w.size() < at + 7) return false;
    std::uint64_t* f[] = {&s.size, &s.mtimeSec, &s.mtimeNsec, &s.ctimeSec, &s.ctimeNsec, &s.inode, &s.device};
    for (std::size_t i = 0; i < 7; ++i)
        if (!number(w[at + i], *f[i])) return false;
    return true;
}

FileState stateOf(const struct stat& st) {
    FileState s;
    s.size = std::uint64_t(st.st_size);
    s.mtimeSec = std::uint64_t(st.st_mtim.tv_sec);
    s.mtimeNsec = std::uint64_t(st.st_mtim.tv_nsec);
    s.ctimeSec = std::uint64_t(st.st_ctim.tv_sec);
    s.ctimeNsec = std::uint64_t(st.st_ctim.tv_nsec);
    s.inode = std::uint64_t(st.st_ino);
    s.device = std::uint64_t(st.st_dev);
    return s;
}

bool parse(std::string_view text, CombinedManifest& m) {
    // The last line is the checksum of all before it.
    if (text.size() < 2 || text.back() != '\n') return false;
    const std::size_t lastStart = text.rfind('\n', text.size() - 2);
    if (lastStart == std::string_view::npos) return false;
    const std::string_view body = text.substr(0, lastStart + 1);
    const std::string_view last = text.substr(lastStart + 1, text.size() - lastStart - 2);
    if (last != "check " + std::to_string(fnv(body))) return false;
    std::size_t at = 0;
    bool first = true, sawLog = false, sawHeader = false;
    while (at < body.size()) {
        const std::size_t nl = body.find('\n', at);
        const std::string_view line = body.substr(at, nl - at);
        at = nl + 1;
        if (first) {
            if (line != kMagic) return false;
            first = false;
            continue;
        }
        auto w = words(line);
        if (w[0] == "kind" && w.size() == 2) {
            if (!unfield(w[1], m.kind)) return false;
        } else if (w[0] == "settings" && w.size() == 2) {
            if (!unfield(w[1], m.settings)) return false;
        } else if (w[0] == "layout" && w.size() == 2) {
            if (!unfield(w[1], m.layout)) return false;
        } else if (w[0] == "log" && w.size() == 8) {
            if (!readState(w, 1, m.log)) return false;
            sawLog = true;
        } else if (w[0] == "earlier" && w.size() == 4) {
            EarlierState e;
            if (!number(w[1], e.size) || !number(w[2], e.mtimeSec) || !number(w[3], e.mtimeNsec)) return false;
            m.earlier.push_back(e);
        } else if (w[0] == "header" && w.size() == 2) {
            if (!number(w[1], m.headerEnd)) return false;
            sawHeader = true;
        } else if (w[0] == "input" && w.size() == 12) {
            ManifestInput in;
            if (!number(w[1], in.end) || !number(w[2], in.records) || !number(w[3], in.logs) ||
                !readState(w, 4, in.state) || !unfield(w[11], in.path))
                return false;
            // Inputs follow each other: the log only grows from one to the next.
            const std::uint64_t before = m.inputs.empty() ? m.headerEnd : m.inputs.back().end;
            if (!sawHeader || in.end < before) return false;
            m.inputs.push_back(std::move(in));
        } else {
            return false;
        }
    }
    if (first || !sawLog || !sawHeader || m.kind.empty()) return false;
    const std::uint64_t end = m.inputs.empty() ? m.headerEnd : m.inputs.back().end;
    return end == m.log.size && m.earlier.size() <= kMaxEarlierStates;
}

}  // namespace

bool StateOf(const std::string& path, FileState& state, bool followLinks) {
    struct stat st {};
    if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return false;
    if (!followLinks && !S_ISREG(st.st_mode)) return false;
    state = stateOf(st);
    return true;
}

std::string ManifestPathFor(const std::string& combinedLogPath) { return combinedLogPath + ".manifest"; }

std::optional<CombinedManifest> ReadManifest(const std::string& combinedLogPath, std::string* why) {
    const std::string path = ManifestPathFor(combinedLogPath);
    auto refuse = [&](const std::string& text) -> std::optional<CombinedManifest> {
        if (why) *why = path + ": " + text;
        return std::nullopt;
    };
    if (why) why->clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? std::nullopt : refuse(std::strerror(errno));
    struct stat st {};
    std::string text;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && std::uint64_t(st.st_size) <= kMaxManifestBytes;
    if (ok) {
        text.resize(std::size_t(st.st_size));
        std::size_t got = 0;
        while (ok && got < text.size()) {
            const ssize_t r = ::read(fd, text.data() + got, text.size() - got);
            if (r < 0 && errno == EINTR) continue;
            ok = r > 0;
            if (ok) got += std::size_t(r);
        }
    }
    ::close(fd);
    if (!ok) return refuse("cannot be read as a manifest (not a regular file, too large or unreadable)");
    CombinedManifest m;
    if (!parse(text, m)) return refuse("is damaged or of another version");
    return m;
}

std::optional<CombinedManifest> TrustedManifest(const std::string& combinedLogPath, std::string_view kind) {
    auto m = ReadManifest(combinedLogPath);
    if (!m || m->kind != kind) return std::nullopt;
    FileState now;
    if (!StateOf(combinedLogPath, now, false) || !(now == m->log)) return std::nullopt;
    return m;
}

void WriteManifest(const std::string& combinedLogPath, const CombinedManifest& m) {
    std::string t = std::string(kMagic) + "\n";
    t += "kind " + field(m.kind) + "\n";
    t += "settings " + field(m.settings) + "\n";
    t += "layout " + field(m.layout) + "\n";
    t += "log" + stateText(m.log) + "\n";
    for (const EarlierState& e : m.earlier)
        t += "earlier " + std::to_string(e.size) + " " + std::to_string(e.mtimeSec) + " " +
             std::to_string(e.mtimeNsec) + "\n";
    t += "header " + std::to_string(m.headerEnd) + "\n";
    for (const ManifestInput& in : m.inputs)
        t += "input " + std::to_string(in.end) + " " + std::to_string(in.records) + " " + std::to_string(in.logs) +
             stateText(in.state) + " " + field(in.path) + "\n";
    t += "check " + std::to_string(fnv(t)) + "\n";
    WriteFileAtomic(ManifestPathFor(combinedLogPath), t);
}

void RemoveManifest(const std::string& combinedLogPath) {
    const std::string path = ManifestPathFor(combinedLogPath);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw IoError(path + ": cannot be removed: " + std::strerror(errno));
}

bool ManifestVouchesPrefix(const std::string& logPath, std::uint64_t size, std::uint64_t mtimeSec,
                           std::uint64_t mtimeNsec, std::uint64_t inode) {
    std::optional<CombinedManifest> m;
    for (const char* kind : {"local", "combine"})
        if (!m) m = TrustedManifest(logPath, kind);
    if (!m || m->log.inode != inode) return false;
    const EarlierState wanted{size, mtimeSec, mtimeNsec};
    return std::find(m->earlier.begin(), m->earlier.end(), wanted) != m->earlier.end();
}

CombinedLogAppender::CombinedLogAppender(std::string path, const FileState& expected) : path_(std::move(path)) {
    FileState before;
    if (!StateOf(path_, before, false) || !(before == expected))
        throw IoError(path_ + ": is not the combined log this program wrote (changed, replaced or a link)");
    fd_ = ::open(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) fail(errno);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) fail(errno);
    if (!S_ISREG(st.st_mode) || !(stateOf(st) == expected)) {
        ::close(fd_);
        fd_ = -1;
        throw IoError(path_ + ": is not the combined log this program wrote (changed while it was opened)");
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::close(fd_);
        fd_ = -1;
        throw IoError(path_ + ": is being written by another run (" + std::strerror(e) + ")");
    }
    base_ = written_ = expected.size;
    if (::lseek(fd_, off_t(base_), SEEK_SET) < 0) fail(errno);
    buffer_.reserve(kBufferSize);
}

CombinedLogAppender::~CombinedLogAppender() {
    if (fd_ < 0) return;
    if (!committed_ && touched_) {
        // What this run added goes; the log keeps the bytes it had.
        if (::ftruncate(fd_, off_t(base_)) == 0) (void)::fsync(fd_);
    }
    ::close(fd_);
}

void CombinedLogAppender::fail(int error) const {
    throw IoError(path_ + ": cannot append to the combined log: " + std::strerror(error));
}

void CombinedLogAppender::flush() {
    if (buffer_.empty()) return;
    touched_ = true;
    if (const int e = WriteAll(fd_, buffer_.data(), buffer_.size())) fail(e);
    written_ += buffer_.size();
    buffer_.clear();
}

void CombinedLogAppender::write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > kBufferSize) {
        flush();
        if (bytes.size() >= kBufferSize) {
            touched_ = true;
            if (const int e = WriteAll(fd_, bytes.data(), bytes.size())) fail(e);
            written_ += bytes.size();
            return;
        }
    }
    buffer_.append(bytes);
}

void CombinedLogAppender::append(int fd) {
    flush();
    if (::lseek(fd, 0, SEEK_SET) < 0) fail(errno);
    std::string chunk(kBufferSize, '\0');
    for (;;) {
        const ssize_t r = ::read(fd, chunk.data(), chunk.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) fail(errno);
        if (r == 0) break;
        write(std::string_view(chunk.data(), std::size_t(r)));
    }
}

void CombinedLogAppender::truncate(std::uint64_t size) {
    flush();
    size = std::max(size, base_);
    if (size >= written_) return;
    if (::ftruncate(fd_, off_t(size)) != 0 || ::lseek(fd_, off_t(size), SEEK_SET) < 0) fail(errno);
    written_ = size;
}

FileState CombinedLogAppender::commit() {
    flush();
    if (touched_ && ::fsync(fd_) != 0) fail(errno);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) fail(errno);
    committed_ = true;
    const FileState s = stateOf(st);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw IoError(path_ + ": cannot close the combined log: " + std::strerror(errno));
    return s;
}

}  // namespace vantorial::logs
