#include "query/column_cache.hpp"

#include "logs/error.hpp"
#include "query/column_store.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <malloc.h>
#include <mutex>
#include <optional>
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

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
ColumnFileWrites gWrites = ColumnFileWrites::BeforeAnswer;
bool gFirstPass = false;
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

// A parsed log whose columns file is still to be written; or, `readWhole`
// set, a log's first pass (its typed fields) whose whole read comes first.
struct PendingWrite {
    std::string path;
    InputFormat format = InputFormat::W3C;
    LogIdentity id;
    std::uint64_t content = 0;
    std::shared_ptr<const Table> parsed;
    bool readWhole = false;
};

// Writes the columns file of a parsed log and maps it; nullptr when the log
// changed meanwhile or the file could not be written (noted) or mapped.
std::shared_ptr<const Table> writeColumns(const PendingWrite& w) {
    const std::string columns = ColumnsPathFor(w.path);
    try {
        if (IdentifyLog(w.path) != w.id) return nullptr;  // the log changed while it was read: nothing kept
        WriteColumnStore(*w.parsed, w.id, w.content, columns);
    } catch (const IoError& e) {
        notice(e.what());
        return nullptr;
    }
    std::string why;
    if (auto stored = OpenColumnStore(w.path, w.id, columns, why)) return stored;
    if (!why.empty()) notice(why);
    return nullptr;
}

// Puts `now` in the place of `before` in the cache; queries still holding
// `before` keep it until they end.
void replaceCached(const std::string& path, InputFormat format, const std::shared_ptr<const Table>& before,
                   const std::shared_ptr<const Table>& now) {
    std::lock_guard lock(gMutex);
    for (auto& e : gEntries)
        if (e.path == path && e.format == format && e.table == before) e.table = now;
}

// The columns files written after their tables were returned, and the whole
// reads that follow first passes: one at a time on a thread of its own, with
// at most one more waiting (a parse that outruns the writer waits for it, so
// memory holds at most two parsed tables for writing). The thread ends when
// nothing is left to do; at the process's end a whole read still running
// stops at its next segment.
class BackgroundWrites {
public:
    BackgroundWrites() = default;
    BackgroundWrites(const BackgroundWrites&) = delete;
    BackgroundWrites& operator=(const BackgroundWrites&) = delete;
    ~BackgroundWrites() {
        stopping_ = true;
        waitAll();
    }

    void submit(PendingWrite w) {
        std::unique_lock lock(m_);
        changed_.wait(lock, [&] { return !queued_; });
        queued_.emplace(std::move(w));
        if (!running_) {
            if (thread_.joinable()) thread_.join();  // done: it took the lock for the last time
            running_ = true;
            thread_ = std::thread([this] { run(); });
        }
        changed_.notify_all();
    }
    // Until no write of `path` is running or waiting.
    void waitFor(const std::string& path) {
        std::unique_lock lock(m_);
        changed_.wait(lock, [&] { return current_ != path && (!queued_ || queued_->path != path); });
    }
    // Until no whole read of `path` is running or waiting.
    void waitForWhole(const std::string& path) {
        std::unique_lock lock(m_);
        changed_.wait(lock, [&] { return !wholePending(path); });
    }
    bool pendingWhole(const std::string& path) {
        std::lock_guard lock(m_);
        return wholePending(path);
    }
    void waitAll() {
        std::unique_lock lock(m_);
        changed_.wait(lock, [&] { return !running_ && !queued_; });
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        // Below the queries in priority (and so the threads it starts): the pages asked for come first.
        ::setpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)), 10);
        for (;;) {
            PendingWrite w;
            {
                std::lock_guard lock(m_);
                if (!queued_) {
                    running_ = false;
                    changed_.notify_all();
                    return;
                }
                w = std::move(*queued_);
                queued_.reset();
                current_ = w.path;
                if (w.readWhole) reading_ = w.path;
                changed_.notify_all();
            }
            if (w.readWhole) readWhole(w);
            std::shared_ptr<const Table> stored;
            try {
                if (w.parsed) stored = writeColumns(w);
            } catch (const std::exception& e) {
                notice("the columns file of '" + w.path + "' was not written: " + e.what());
            }
            // The mapped file takes the place of the parsed columns in the
            // cache; they are freed once the last query using them ends.
            if (stored) replaceCached(w.path, w.format, w.parsed, stored);
            w.parsed.reset();
            stored.reset();
            std::lock_guard lock(m_);
            current_.clear();
            changed_.notify_all();
        }
    }
    bool wholePending(const std::string& path) const {
        return reading_ == path || (queued_ && queued_->path == path && queued_->readWhole);
    }

    // Reads the whole log after its first pass, puts it in the first pass's
    // place and leaves it in `w` for its columns file (nothing when the read
    // failed or the log was cut short meanwhile: a later load reads it again).
    void readWhole(PendingWrite& w) {
        std::shared_ptr<const Table> whole;
        bool hashed = false;
        try {
            // The text fields are read now and joined to the typed ones read
            // first; should the two not match (the log changed between them),
            // the log is read whole again.
            std::shared_ptr<Table> text =
                ParseLogForColumns(w.path, w.id, hashed, w.content, ReadFields::Text, &stopping_);
            whole = JoinReads(w.parsed, std::move(*text));
            text.reset();
            if (!whole) whole = ParseLogForColumns(w.path, w.id, hashed, w.content, ReadFields::All, &stopping_);
        } catch (const std::exception& e) {
            if (!stopping_) notice("the fields of '" + w.path + "' could not all be read: " + e.what());
        }
        if (whole) replaceCached(w.path, w.format, w.parsed, whole);
        w.parsed = hashed ? whole : nullptr;
        std::lock_guard lock(m_);
        reading_.clear();
        changed_.notify_all();
    }

    std::mutex m_;
    std::condition_variable changed_;
    std::optional<PendingWrite> queued_;
    std::atomic<bool> stopping_{false};
    std::string reading_;  // the log whose whole read is running
    std::string current_;  // the log whose file is being written (or read whole first)
    bool running_ = false;
    std::thread thread_;
};

// Declared after the cache's state, so that it is destroyed (waiting for the
// last write) before that state.
BackgroundWrites gBackground;

// Maps the log's columns file when it is current; otherwise parses the log
// and writes the file again, now or (`later` set) after the table is returned.
std::shared_ptr<const Table> load(const std::string& path, InputFormat format, bool rebuild, bool whole,
                                  std::optional<PendingWrite>& later) {
    if (!keepsColumns(path, format)) return format == InputFormat::W3C ? readW3CLog(path) : readCsvFile(path);
    gBackground.waitFor(path);  // a file still being written is read once it is there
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
    ColumnFileWrites when;
    bool firstPass;
    {
        std::lock_guard lock(gMutex);
        when = gWrites;
        firstPass = gFirstPass;
    }
    bool hashed = false;
    std::uint64_t content = 0;
    if (!whole && firstPass && when == ColumnFileWrites::Background && id.size >= detail::firstPassBytes.load()) {
        std::shared_ptr<const Table> typed = ParseLogForColumns(path, id, hashed, content, ReadFields::Typed);
        // The read's buffers go back to the system before the whole read takes its own.
        ::malloc_trim(0);
        later.emplace(PendingWrite{path, format, id, 0, typed, true});
        return typed;
    }
    std::shared_ptr<const Table> parsed = ParseLogForColumns(path, id, hashed, content);
    if (!hashed) return parsed;  // the log was cut short while it was read: nothing kept
    PendingWrite w{path, format, id, content, parsed};
    if (when == ColumnFileWrites::Background) {
        later.emplace(std::move(w));
        return parsed;
    }
    // The mapped file takes the place of the parsed columns, which are freed.
    if (auto stored = writeColumns(w)) return stored;
    return parsed;
}

// `whole`: a first pass in the cache does not do; the log is read whole.
std::shared_ptr<const Table> cached(const std::string& path, InputFormat format, bool rebuild, bool whole) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw IoError("cannot open '" + path + "': " + std::strerror(errno));
    {
        std::lock_guard lock(gMutex);
        for (auto it = gEntries.begin(); it != gEntries.end(); ++it) {
            if (it->path != path || it->format != format) continue;
            if (!rebuild && !(whole && it->table->partial()) && it->size == st.st_size &&
                it->mtime.tv_sec == st.st_mtim.tv_sec && it->mtime.tv_nsec == st.st_mtim.tv_nsec &&
                it->inode == st.st_ino) {
                gEntries.splice(gEntries.begin(), gEntries, it);
                return gEntries.front().table;
            }
            gEntries.erase(it);
            break;
        }
    }
    std::optional<PendingWrite> later;
    std::shared_ptr<const Table> table = load(path, format, rebuild, whole, later);
    {
        std::lock_guard lock(gMutex);
        if (gCapacity > 0) {
            for (auto it = gEntries.begin(); it != gEntries.end(); ++it)
                if (it->path == path && it->format == format) {
                    gEntries.erase(it);
                    break;
                }
            gEntries.push_front(Entry{path, format, st.st_size, st.st_mtim, st.st_ino, table});
            while (gEntries.size() > gCapacity) gEntries.pop_back();
        }
    }
    // Handed over once the entry is there, so that the writer can put the mapped file in its place.
    if (later) gBackground.submit(std::move(*later));
    return table;
}

}  // namespace

std::shared_ptr<const Table> CachedTable(const std::string& path, InputFormat format) {
    return cached(path, format, false, false);
}

bool WholeReadPending(const std::string& path) { return gBackground.pendingWhole(path); }

std::shared_ptr<const Table> WholeCachedTable(const std::string& path, InputFormat format) {
    gBackground.waitForWhole(path);  // the whole read after a first pass takes its place in the cache
    return cached(path, format, false, true);
}

std::shared_ptr<const Table> RebuildCachedTable(const std::string& path, InputFormat format,
                                                const std::string& reason) {
    if (!reason.empty()) notice(reason + "; it is built again from the log");
    return cached(path, format, true, false);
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

void SetColumnFileWrites(ColumnFileWrites when) {
    std::lock_guard lock(gMutex);
    gWrites = when;
}

void WaitForColumnFiles() { gBackground.waitAll(); }

void SetFirstPass(bool on) {
    std::lock_guard lock(gMutex);
    gFirstPass = on;
}

std::atomic<std::uint64_t> detail::firstPassBytes{std::uint64_t(256) << 20};

void SetColumnFileNotice(std::function<void(const std::string&)> n) {
    std::lock_guard lock(gMutex);
    gNotice = std::move(n);
}

}  // namespace vantorial::query
