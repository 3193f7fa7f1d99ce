#include "workspace/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "logs/error.hpp"
#include "logs/text_lines.hpp"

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

void WritePrivateFile(const std::string& path, std::string_view bytes) { logs::WriteFileAtomic(path, bytes, 0600); }

}  // namespace vantorial::workspace
