#include "logs/output_file.hpp"

#include "logs/error.hpp"

#include <algorithm>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vantorial::logs {
namespace {

constexpr std::size_t kBufferSize = 1 << 20;

std::string baseName(const std::string& target) {
    auto slash = target.find_last_of('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
}

}  // namespace

int WriteAll(int fd, const char* p, std::size_t n) noexcept {
    while (n) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (w == 0) return EIO;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

std::string OutputFolder(const std::string& target) {
    auto slash = target.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return target.substr(0, slash);
}

namespace {

//! Refuses a target that names no file, or one that exists as anything but a
//! regular file; true when it exists. Leaves errno as lstat set it otherwise.
bool ExistingTarget(const std::string& target) {
    if (target.empty() || target.back() == '/') throw IoError("'" + target + "': not a file name");
    const std::string name = baseName(target);
    if (name == "." || name == "..") throw IoError(target + ": not a file name");
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) throw IoError(target + ": is a symbolic link; refusing to replace it");
    if (S_ISDIR(st.st_mode)) throw IoError(target + ": is a folder");
    if (!S_ISREG(st.st_mode)) throw IoError(target + ": is not a regular file; refusing to replace it");
    return true;
}

}  // namespace

void CheckOutputPath(const std::string& target) {
    if (ExistingTarget(target)) return;
    if (errno != ENOENT && errno != ENOTDIR) throw IoError(target + ": " + std::strerror(errno));
    struct stat st {};
    // The nearest folder that exists: a file there (or a dangling link) cannot hold folders.
    for (std::string folder = OutputFolder(target);; folder = OutputFolder(folder)) {
        if (::stat(folder.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) throw IoError(folder + ": not a folder");
            return;
        }
        if (errno != ENOENT && errno != ENOTDIR) throw IoError(folder + ": " + std::strerror(errno));
        if (folder == "." || folder == "/") return;
    }
}

void CheckOutputTarget(const std::string& target) {
    if (!ExistingTarget(target) && errno != ENOENT) throw IoError(target + ": " + std::strerror(errno));
    struct stat st {};
    const std::string folder = OutputFolder(target);
    if (::stat(folder.c_str(), &st) != 0) throw IoError(folder + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) throw IoError(folder + ": not a folder");
}

OutputFile::OutputFile(std::string target, mode_t mode) : target_(std::move(target)) {
    CheckOutputTarget(target_);
    const std::string folder = OutputFolder(target_);
    std::string tmpl = (folder == "/" ? "" : folder) + "/." + baseName(target_) + ".XXXXXX" + std::string(kTemporarySuffix);
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    fd_ = ::mkostemps(name.data(), static_cast<int>(kTemporarySuffix.size()), O_CLOEXEC);
    if (fd_ < 0) fail(errno);
    temp_ = name.data();
    ::flock(fd_, LOCK_EX | LOCK_NB);  // marks the file as in use
    if (::fchmod(fd_, mode) != 0) fail(errno);
    buffer_.reserve(kBufferSize);
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void OutputFile::fail(int error) const {
    throw IoError(target_ + ": cannot write: " + std::strerror(error));
}

void OutputFile::flush() {
    if (buffer_.empty()) return;
    if (const int error = WriteAll(fd_, buffer_.data(), buffer_.size())) fail(error);
    written_ += buffer_.size();
    buffer_.clear();
    startWriteback();
}

// Hands what is written to the disk as the file grows, so that the sync at
// the end has little left to wait for.
void OutputFile::startWriteback() {
    constexpr std::uint64_t kStep = 16u << 20;
    if (written_ - synced_ < kStep) return;
    ::sync_file_range(fd_, static_cast<off_t>(synced_), static_cast<off_t>(written_ - synced_), SYNC_FILE_RANGE_WRITE);
    synced_ = written_;
}

void OutputFile::truncate(std::uint64_t size) {
    flush();
    if (size >= written_) return;
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0 || ::lseek(fd_, static_cast<off_t>(size), SEEK_SET) < 0)
        fail(errno);
    written_ = size;
    synced_ = std::min(synced_, size);
}

void OutputFile::write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > kBufferSize) {
        flush();
        if (bytes.size() >= kBufferSize) {
            if (const int error = WriteAll(fd_, bytes.data(), bytes.size())) fail(error);
            written_ += bytes.size();
            startWriteback();
            return;
        }
    }
    buffer_.append(bytes);
}

void OutputFile::append(int from) {
    flush();
    struct stat st {};
    if (::fstat(from, &st) != 0) fail(errno);
    off_t offset = 0;
    std::uint64_t left = static_cast<std::uint64_t>(st.st_size);
    while (left > 0) {
        ssize_t n = ::copy_file_range(from, &offset, fd_, nullptr, left, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
        if (n < 0) fail(errno);
        if (n == 0) break;
        left -= static_cast<std::uint64_t>(n);
        written_ += static_cast<std::uint64_t>(n);
        startWriteback();
    }
    // Where the kernel cannot copy between these files, plain reads and writes.
    std::vector<char> buf(left ? (1 << 20) : 0);
    while (left > 0) {
        ssize_t r = ::pread(from, buf.data(), buf.size(), offset);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) fail(errno);
        if (r == 0) break;
        if (const int error = WriteAll(fd_, buf.data(), static_cast<std::size_t>(r))) fail(error);
        offset += r;
        left -= static_cast<std::uint64_t>(r);
        written_ += static_cast<std::uint64_t>(r);
    }
}

void OutputFile::commit() {
    flush();
    if (::fsync(fd_) != 0) fail(errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail(errno);
    // The target may have become a link or a device since the start.
    CheckOutputTarget(target_);
    if (::rename(temp_.c_str(), target_.c_str()) != 0) fail(errno);
    committed_ = true;
}

void WriteFileAtomic(const std::string& target, std::string_view bytes, mode_t mode) {
    OutputFile out(target, mode);
    out.write(bytes);
    out.commit();
}

namespace {

// Removes the temporaries in `folder` that `matches` accepts and whose writer is gone.
template <class Match>
unsigned removeStale(const std::string& folder, Match matches) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return 0;
    unsigned removed = 0;
    while (dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (!matches(name)) continue;
        const std::string path = (folder == "/" ? "" : folder) + "/" + std::string(name);
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (::unlink(path.c_str()) == 0) ++removed;
        }
        ::close(fd);
    }
    ::closedir(d);
    return removed;
}

}  // namespace

unsigned RemoveStaleTemporaries(const std::string& target) {
    const std::string prefix = "." + baseName(target) + ".";
    return removeStale(OutputFolder(target), [&](std::string_view name) {
        return name.size() == prefix.size() + 6 + kTemporarySuffix.size() && name.starts_with(prefix) &&
               name.ends_with(kTemporarySuffix);
    });
}

unsigned RemoveStaleTemporariesIn(const std::string& folder) {
    return removeStale(folder, [](std::string_view name) {
        // ".NAME.XXXXXX.vantorial-tmp" with a NAME of at least one character
        if (name.size() < 1 + 1 + 1 + 6 + kTemporarySuffix.size() || name[0] != '.' ||
            name.substr(name.size() - kTemporarySuffix.size()) != kTemporarySuffix)
            return false;
        return name[name.size() - kTemporarySuffix.size() - 7] == '.';
    });
}

}  // namespace vantorial::logs
