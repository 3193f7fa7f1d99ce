#include "query/column_cache.hpp"

#include "logs/error.hpp"

#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <sys/stat.h>

namespace vantorial::query {
namespace {

struct Entry {
    std::string path;
    InputFormat format;
    off_t size;
    struct timespec mtime;
    std::shared_ptr<const Table> table;
};

std::mutex gMutex;
std::list<Entry> gEntries;  // most recently used first
std::size_t gCapacity = 4;

}  // namespace

std::shared_ptr<const Table> CachedTable(const std::string& path, InputFormat format) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw IoError("cannot open '" + path + "': " + std::strerror(errno));
    {
        std::lock_guard lock(gMutex);
        for (auto it = gEntries.begin(); it != gEntries.end(); ++it) {
            if (it->path != path || it->format != format) continue;
            if (it->size == st.st_size && it->mtime.tv_sec == st.st_mtim.tv_sec &&
                it->mtime.tv_nsec == st.st_mtim.tv_nsec) {
                gEntries.splice(gEntries.begin(), gEntries, it);
                return gEntries.front().table;
            }
            gEntries.erase(it);
            break;
        }
    }
    std::shared_ptr<const Table> table = format == InputFormat::W3C ? readW3CLog(path) : readCsvFile(path);
    std::lock_guard lock(gMutex);
    if (gCapacity == 0) return table;
    for (auto it = gEntries.begin(); it != gEntries.end(); ++it)
        if (it->path == path && it->format == format) {
            gEntries.erase(it);
            break;
        }
    gEntries.push_front(Entry{path, format, st.st_size, st.st_mtim, table});
    while (gEntries.size() > gCapacity) gEntries.pop_back();
    return table;
}

void SetColumnCacheCapacity(std::size_t files) {
    std::lock_guard lock(gMutex);
    gCapacity = files;
    while (gEntries.size() > gCapacity) gEntries.pop_back();
}

void ClearColumnCache() {
    std::lock_guard lock(gMutex);
    gEntries.clear();
}

}  // namespace vantorial::query
