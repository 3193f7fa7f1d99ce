#include "sources/discover.hpp"

#include "logs/error.hpp"
#include "logs/output_file.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorial::sources {
namespace {

std::string realPathOf(const std::string& path, int& error) {
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r) {
        error = errno;
        return {};
    }
    std::string out(r);
    std::free(r);
    return out;
}

bool inside(const std::string& path, const std::string& root) {
    if (path == root) return true;
    if (root == "/") return true;
    return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

struct Walker {
    std::string rootReal;
    const std::vector<OwnFile>& own;
    std::vector<std::string> ownReal;  // each own file's place, links resolved
    std::set<std::pair<dev_t, ino_t>> seenFolders;
    std::set<std::pair<dev_t, ino_t>> seenFiles;
    Discovery out;

    // The run's own file that `st` is, or nullptr; `sameName`: reached by its own name.
    const OwnFile* ownFile(const struct stat& st, const std::string& real, bool& sameName) const {
        for (std::size_t k = 0; k < own.size(); ++k)
            if (own[k].id.dev == st.st_dev && own[k].id.ino == st.st_ino) {
                sameName = !ownReal[k].empty() && ownReal[k] == real;
                return &own[k];
            }
        return nullptr;
    }

    void skip(const std::string& path, std::string reason) { out.skipped.push_back({path, std::move(reason)}); }

    // `shown` is the user's path, `real` the place it leads to.
    void folder(const std::string& shown, const std::string& real, const struct stat& st) {
        if (!seenFolders.insert({st.st_dev, st.st_ino}).second) {
            skip(shown, "the same folder as one already read (a link loop or a second link)");
            return;
        }
        DIR* d = ::opendir(real.c_str());
        if (!d) {
            skip(shown, std::string("cannot read the folder: ") + std::strerror(errno));
            return;
        }
        std::vector<std::string> names;
        errno = 0;
        while (dirent* e = ::readdir(d)) {
            std::string_view n(e->d_name);
            if (n != "." && n != "..") names.emplace_back(n);
        }
        ::closedir(d);
        std::sort(names.begin(), names.end());
        // Entries themselves first, links after them: a folder or file reached
        // both ways is read under its own name and the link is the one named.
        std::vector<std::string> links;
        for (const std::string& name : names) {
            struct stat lst {};
            if (::lstat((real + "/" + name).c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
                links.push_back(name);
                continue;
            }
            entry(shown + "/" + name, real + "/" + name, name);
        }
        for (const std::string& name : links) entry(shown + "/" + name, real + "/" + name, name);
    }

    void entry(const std::string& shown, const std::string& path, const std::string& name) {
        struct stat lst {};
        if (::lstat(path.c_str(), &lst) != 0) {
            skip(shown, std::strerror(errno));
            return;
        }
        std::string real = path;
        struct stat st = lst;
        if (S_ISLNK(lst.st_mode)) {
            int error = 0;
            real = realPathOf(path, error);
            if (real.empty()) {
                skip(shown, error == ELOOP ? "a symbolic link loop" : std::string("a broken symbolic link (") +
                                                                           std::strerror(error) + ")");
                return;
            }
            if (!inside(real, rootReal)) {
                skip(shown, "a symbolic link to " + real + ", outside the folder");
                return;
            }
            if (::stat(real.c_str(), &st) != 0) {
                skip(shown, std::strerror(errno));
                return;
            }
        }
        bool sameName = false;
        if (const OwnFile* o = ownFile(st, real, sameName)) {
            if (!sameName)
                skip(shown, "it is " + o->what + " itself (" + o->path +
                                ", a hard link to this file): not read; the new output replaces that link, so "
                                "this file keeps its content");
            return;
        }
        if (S_ISDIR(st.st_mode)) {
            if (name.size() == 38 && name.front() == '{' && name.back() == '}' &&
                ::access((real + "/" + kWorkingFolderMarker).c_str(), F_OK) == 0)
                return;  // a working folder of this program
            folder(shown, real, st);
            return;
        }
        if (!S_ISREG(st.st_mode)) {
            skip(shown, "not a regular file");
            return;
        }
        if (name.ends_with(logs::kTemporarySuffix)) return;  // an output being written
        if (!seenFiles.insert({st.st_dev, st.st_ino}).second) {
            skip(shown, "the same file as one already read (a link)");
            return;
        }
        out.files.push_back({shown, real, static_cast<std::uint64_t>(st.st_size)});
    }
};

}  // namespace

bool IdentityOf(const std::string& path, FileId& id) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

Discovery DiscoverFiles(const std::string& root, const std::vector<OwnFile>& own) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
        if (errno == ENOENT) throw IoError(root + ": the folder does not exist");
        throw IoError(root + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) throw IoError(root + ": not a folder");
    int error = 0;
    Walker w{realPathOf(root, error), own, {}, {}, {}, {}};
    if (w.rootReal.empty()) throw IoError(root + ": " + std::strerror(error));
    for (const OwnFile& o : own) {
        int ignored = 0;
        w.ownReal.push_back(realPathOf(o.path, ignored));
    }
    DIR* probe = ::opendir(w.rootReal.c_str());
    if (!probe) throw IoError(root + ": cannot read the folder: " + std::strerror(errno));
    ::closedir(probe);
    std::string shown = root;
    while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
    w.folder(shown, w.rootReal, st);
    std::stable_sort(w.out.files.begin(), w.out.files.end(),
                     [](const FoundFile& a, const FoundFile& b) { return a.path < b.path; });
    return std::move(w.out);
}

}  // namespace vantorial::sources
