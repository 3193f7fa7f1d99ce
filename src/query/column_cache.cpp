#include "query/column_cache.hpp"

#include "logs/error.hpp"
#include "query/column_store.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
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
    ino_t inode;
    std::shared_ptr<const Table> table;
};

std::mutex gMutex;
std::list<Entry> gEntries;  // most recently used first
std::size_t gCapacity = 4;
ColumnFiles gColumnFiles = ColumnFiles::CombinedLogs;
std::function<void(const std::string&)> gNotice;

void notice(const std::string& text) {
    std::function<void(const std::string&)> n;
    {
        std::lock_guard lock(gMutex);
        n = gNotice;
    }
    if (n)
        n(text);
    else
        std::fprintf(stderr, "vantorial: %s\n", text.c_str());
}

bool keepsColumns(const std::string& path, InputFormat format) {
    if (format != InputFormat::W3C) return false;
    ColumnFiles which;
    {
        std::lock_guard lock(gMutex);
        which = gColumnFiles;
    }
    if (which == ColumnFiles::Never) return false;
    return which == ColumnFiles::Always || std::filesystem::path(path).filename() == "combined.log";
}

// Maps the log's columns file when it is current; otherwise parses the log
// and writes the file again.
std::shared_ptr<const Table> load(const std::string& path, InputFormat format, bool rebuild) {
    if (!keepsColumns(path, format)) return format == InputFormat::W3C ? readW3CLog(path) : readCsvFile(path);
    const std::string columns = ColumnsPathFor(path);
    const LogIdentity id = IdentifyLog(path);
    std::string why;
    if (!rebuild) {
        bool stale = false;
        if (auto stored = OpenColumnStore(path, id, columns, why, &stale)) return stored;
        if (stale) {
            // A log that only grew: its new records alone are parsed and added.
            try {
                if (auto grown = AppendColumnStore(path, id, columns, why)) return grown;
            } catch (const IoError& e) {
                why = e.what();
            }
        }
        if (!why.empty()) notice(why + "; it is built again from the log");
    }
    bool hashed = false;
    std::uint64_t content = 0;
    std::shared_ptr<const Table> parsed = ParseLogForColumns(path, id, hashed, content);
    if (!hashed) return parsed;  // the log was cut short while it was read: nothing kept
    try {
        if (IdentifyLog(path) != id) return parsed;  // the log changed while it was read: nothing kept
        WriteColumnStore(*parsed, id, content, columns);
    } catch (const IoError& e) {
        notice(e.what());
        return parsed;
    }
    // The mapped file takes the place of the parsed columns, which are freed.
    if (auto stored = OpenColumnStore(path, id, columns, why)) return stored;
    if (!why.empty()) notice(why);
    return parsed;
}

std::shared_ptr<const Table> cached(const std::string& path, InputFormat format, bool rebuild) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw IoError("cannot open '" + path + "': " + std::strerror(errno));
    {
        std::lock_guard lock(gMutex);
        for (auto it = gEntries.begin(); it != gEntries.end(); ++it) {
            if (it->path != path || it->format != format) continue;
            if (!rebuild && it->size == st.st_size && it->mtime.tv_sec == st.st_mtim.tv_sec &&
                it->mtime.tv_nsec == st.st_mtim.tv_nsec && it->inode == st.st_ino) {
                gEntries.splice(gEntries.begin(), gEntries, it);
                return gEntries.front().table;
            }
            gEntries.erase(it);
            break;
        }
    }
    std::shared_ptr<const Table> table = load(path, format, rebuild);
    std::lock_guard lock(gMutex);
    if (gCapacity == 0) return table;
    for (auto it = gEntries.begin(); it != gEntries.end(); ++it)
        if (it->path == path && it->format == format) {
            gEntries.erase(it);
            break;
        }
    gEntries.push_front(Entry{path, format, st.st_size, st.st_mtim, st.st_ino, table});
    while (gEntries.size() > gCapacity) gEntries.pop_back();
    return table;
}

}  // namespace

std::shared_ptr<const Table> CachedTable(const std::string& path, InputFormat format) {
    return cached(path, format, false);
}

std::shared_ptr<const Table> RebuildCachedTable(const std::string& path, InputFormat format,
                                                const std::string& reason) {
    if (!reason.empty()) notice(reason + "; it is built again from the log");
    return cached(path, format, true);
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

void SetColumnFiles(ColumnFiles which) {
    std::lock_guard lock(gMutex);
    gColumnFiles = which;
}

void SetColumnFileNotice(std::function<void(const std::string&)> n) {
    std::lock_guard lock(gMutex);
    gNotice = std::move(n);
}

}  // namespace vantorial::query
