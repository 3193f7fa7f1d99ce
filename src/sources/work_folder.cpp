#include "sources/work_folder.hpp"

#include "logs/error.hpp"
#include "logs/output_file.hpp"
#include "sources/archive.hpp"
#include "sources/discover.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace vantorial::sources {
namespace {
constexpr std::uint64_t kCheckEvery = 32u << 20;

bool isGuidName(std::string_view n) { return n.size() == 38 && n.front() == '{' && n.back() == '}'; }
}  // namespace

std::string WorkingFolder::problem(const char* doing, int error) const {
    if (error == ENOSPC || error == EDQUOT)
        return temp_ + ": the temporary folder is full (" + std::strerror(error) + "; TMPDIR names another)";
    return temp_ + ": the temporary folder: " + doing + ": " + std::strerror(error);
}

std::string SystemTempFolder() {
    const char* t = std::getenv("TMPDIR");
    std::string s = t && *t ? t : "/tmp";
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

WorkingFolder::WorkingFolder(const std::string& tempFolder, std::uint64_t reserveBytes)
    : temp_(tempFolder), reserve_(reserveBytes) {
    for (int attempt = 0;; ++attempt) {
        std::string p = tempFolder + "/" + NewGuidText();
        if (::mkdir(p.c_str(), 0700) == 0) {
            path_ = p;
            break;
        }
        if (errno != EEXIST || attempt > 8) throw IoError(problem("cannot create a working folder in it", errno));
    }
    const std::string marker = path_ + "/" + kWorkingFolderMarker;
    marker_ = ::open(marker.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (marker_ < 0 || ::flock(marker_, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        throw IoError(problem("cannot create a working folder in it", e));
    }
}

WorkingFolder::~WorkingFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (marker_ >= 0) ::close(marker_);
}

int WorkingFolder::createSpill() const {
    int fd = ::open(path_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string tmpl = path_ + "/spill-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throw IoError(problem("cannot create a working file in it", errno));
    ::unlink(name.data());
    return fd;
}

void WorkingFolder::writeSpill(int fd, const char* p, std::size_t n) {
    if ((sinceCheck_ += n) >= kCheckEvery) {
        sinceCheck_ = 0;
        struct statvfs vs {};
        if (::fstatvfs(fd, &vs) == 0) {
            const std::uint64_t free = static_cast<std::uint64_t>(vs.f_bavail) * vs.f_frsize;
            if (free < reserve_ + n)
                throw IoError(temp_ + ": the temporary folder is full (" + std::to_string(free >> 20) +
                              " MB left; TMPDIR names another)");
        }
    }
    if (const int error = logs::WriteAll(fd, p, n)) throw IoError(problem("cannot write a working file in it", error));
}

unsigned RemoveStaleWorkingFolders(const std::string& tempFolder) {
    DIR* d = ::opendir(tempFolder.c_str());
    if (!d) return 0;
    std::vector<std::string> candidates;
    while (dirent* e = ::readdir(d))
        if (isGuidName(e->d_name)) candidates.emplace_back(e->d_name);
    ::closedir(d);
    unsigned removed = 0;
    for (const std::string& name : candidates) {
        const std::string folder = tempFolder + "/" + name;
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        int fd = ::open((folder + "/" + kWorkingFolderMarker).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;  // not ours
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (free) {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
            if (!ec) ++removed;
        }
        ::close(fd);
    }
    return removed;
}

}  // namespace vantorial::sources
