#include "workspace/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "logs/error.hpp"
#include "logs/text_lines.hpp"
#include "workspace/provider_commands.hpp"

namespace vantorial::workspace {

std::string DataFolder() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    std::string base;
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) throw Error("cannot find the data folder: neither XDG_DATA_HOME nor HOME is set");
        base = std::string(home) + "/.local/share";
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base + "/Vantorial";
}

void EnsureFolder(const std::string& path) {
    if (path.empty()) return;
    std::string partial;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        partial = path.substr(0, next);
        pos = next + 1;
        if (partial.empty()) continue;  // the root
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            throw IoError(partial + ": cannot create folder: " + std::strerror(errno));
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw IoError(path + ": not a folder");
}

namespace {

const char* fileKind(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

}  // namespace

std::string ReadSecretFile(const std::string& path) {
    const bool standardInput = path == "-";
    const std::string shown = standardInput ? std::string("standard input") : path;
    const std::string limit = std::to_string(kMaxSecretFileBytes) + " bytes";
    int fd = STDIN_FILENO;
    if (!standardInput) {
        // Checked before the open, so that no device is opened, and again on what was opened.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) throw IoError(path + ": cannot read the key file: " + std::strerror(errno));
        const auto check = [&](const struct stat& s) {
            if (!S_ISREG(s.st_mode) && !S_ISFIFO(s.st_mode))
                throw IoError(path + ": " + fileKind(s.st_mode) +
                              ", not a key file (a regular file or a pipe is read)");
            if (S_ISREG(s.st_mode) && static_cast<std::uintmax_t>(s.st_size) > kMaxSecretFileBytes)
                throw IoError(path + ": " + std::to_string(s.st_size) + " bytes, too long for a key file (at most " +
                              limit + ")");
        };
        check(st);
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) throw IoError(path + ": cannot read the key file: " + std::strerror(errno));
        if (::fstat(fd, &st) != 0) {
            const int e = errno;
            ::close(fd);
            throw IoError(path + ": cannot read the key file: " + std::strerror(e));
        }
        try {
            check(st);
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    // The first line, read up to its line end: a pipe or a terminal is not read to its end.
    std::string text;
    char buf[512];
    bool ended = false;
    while (!ended && text.size() <= kMaxSecretFileBytes) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            if (!standardInput) ::close(fd);
            throw IoError(shown + ": cannot read the key file: " + std::strerror(e));
        }
        if (n == 0) break;
        const std::string_view got(buf, static_cast<std::size_t>(n));
        const std::size_t lf = got.find('\n');
        ended = lf != std::string_view::npos;
        text.append(got.substr(0, ended ? lf : got.size()));
    }
    if (!standardInput) ::close(fd);
    if (text.size() > kMaxSecretFileBytes)
        throw IoError(shown + ": more than " + limit + " in its first line, too long for a key file");
    while (!text.empty() && text.back() == '\r') text.pop_back();
    text = TrimText(text);
    if (text.empty()) throw IoError(shown + ": no key in it");
    return text;
}

void WritePrivateFile(const std::string& path, std::string_view bytes) { logs::WriteFileAtomic(path, bytes, 0600); }

}  // namespace vantorial::workspace
