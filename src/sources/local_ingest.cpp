#include "sources/local_ingest.hpp"

#include "logs/logs.hpp"
#include "sources/archive.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vantorial::sources {
namespace {

using namespace vantorial::logs;

// All regular files below `root`, in a stable order.
std::vector<std::string> findFiles(const std::string& root) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code fe;
        if (it->is_regular_file(fe)) out.push_back(it->path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string progressText(std::uint64_t done, std::uint64_t total) {
    return std::to_string(done) + " files processed. " + std::to_string(total - done) + " remaining.";
}

// Work runs on worker threads; talking runs on the calling thread. Workers
// record errors here and read the stop flag; the calling thread passes errors
// and progress on, pumps, and turns a Cancel into a stop the workers see.
class Relay {
public:
    explicit Relay(OperationContext& ctx) : ctx(ctx) {}
    OperationContext& ctx;

    bool stopped() const { return stop_.load(std::memory_order_relaxed); }
    void stop() { stop_ = true; }
    void logError(std::string text) {
        std::lock_guard lock(mutex_);
        errors_.push_back(std::move(text));
    }
    //! On the calling thread: passes errors on and reads the Cancel request.
    void poll() {
        std::vector<std::string> errors;
        {
            std::lock_guard lock(mutex_);
            errors.swap(errors_);
        }
        for (auto& e : errors) ctx.logError(e);
        if (ctx.cancelled()) stop_ = true;
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> errors_;
};

// Runs `work(i)` for i in [0, n) on `threads` workers (taken in order of i),
// stopping early on cancel; `done(i)` runs on the calling thread after each
// item. One thread runs everything in order on the calling thread.
template <class Work, class Done>
void forEachParallel(std::size_t n, unsigned threads, Relay& relay, Work work, Done done) {
    relay.poll();
    if (threads <= 1 || n <= 1) {
        for (std::size_t i = 0; i < n && !relay.stopped(); ++i) {
            relay.ctx.pump();
            work(i);
            relay.poll();
            done(i);
            relay.poll();
        }
        return;
    }
    std::atomic<std::size_t> next{0};
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::size_t> finished;
    unsigned running = threads;
    auto worker = [&] {
        for (;;) {
            if (relay.stopped()) break;
            std::size_t i = next.fetch_add(1);
            if (i >= n) break;
            work(i);
            std::lock_guard lock(m);
            finished.push_back(i);
            cv.notify_one();
        }
        std::lock_guard lock(m);
        --running;
        cv.notify_one();
    };
    std::vector<std::thread> pool;
    try {
        for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
        for (bool end = false; !end;) {
            std::vector<std::size_t> batch;
            {
                std::unique_lock lock(m);
                cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return !finished.empty() || running == 0; });
                batch.swap(finished);
                end = running == 0;
            }
            relay.poll();
            for (std::size_t i : batch) done(i);
            relay.ctx.pump();
            relay.poll();
        }
    } catch (...) {  // the workers stop before the failure goes on
        relay.stop();
        for (auto& t : pool) t.join();
        throw;
    }
    for (auto& t : pool) t.join();
    relay.poll();
}

// Puts `src` into the working folder as `dest`: a hard link where the file
// system allows one (working copies are only read), a copy otherwise.
void linkOrCopy(const std::string& src, const std::string& dest) {
    std::error_code ec;
    fs::remove(dest, ec);
    fs::create_hard_link(src, dest, ec);
    if (ec) fs::copy_file(src, dest, fs::copy_options::overwrite_existing);
}

// Removes the working folder whatever happens.
struct WorkingFolder {
    std::string path;
    ~WorkingFolder() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

void writeFile(const std::string& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw IoError(path + ": " + std::strerror(errno));
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            int e = errno;
            ::close(fd);
            throw IoError(path + ": " + std::strerror(e));
        }
        p += w;
        left -= static_cast<std::size_t>(w);
    }
    if (::close(fd) != 0) throw IoError(path + ": " + std::strerror(errno));
}

// Appends the file at `from` to the open descriptor `to`.
void appendFile(int to, const std::string& from, const std::string& target) {
    int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw IoError(from + ": " + std::strerror(errno));
    struct stat st {};
    ::fstat(fd, &st);
    off_t left = st.st_size;
    while (left > 0) {
        ssize_t n = ::copy_file_range(fd, nullptr, to, nullptr, static_cast<std::size_t>(left), 0);
        if (n <= 0) {  // fall back to read/write (other file systems, old kernels)
            char buf[1 << 16];
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r <= 0) break;
            for (ssize_t off = 0; off < r;) {
                ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(r - off));
                if (w < 0) {
                    int e = errno;
                    ::close(fd);
                    throw IoError(target + ": " + std::strerror(e));
                }
                off += w;
            }
            left -= r;
            continue;
        }
        left -= n;
    }
    ::close(fd);
}

// A file written under a temporary name beside its target and renamed over it
// by commit(); dropped when not committed.
class TempOutput {
public:
    explicit TempOutput(std::string target) : target_(std::move(target)) {
        fs::create_directories(fs::path(target_).parent_path());
        tmp_ = target_ + ".tmp-" + std::to_string(::getpid());
        fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) fail();
    }
    TempOutput(const TempOutput&) = delete;
    ~TempOutput() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_) ::unlink(tmp_.c_str());
    }
    int fd() const { return fd_; }
    void seek(std::size_t offset) {
        if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) fail();
    }
    void write(std::string_view bytes) {
        for (const char* p = bytes.data(); !bytes.empty();) {
            ssize_t w = ::write(fd_, p, bytes.size());
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) fail();
            p += w;
            bytes.remove_prefix(static_cast<std::size_t>(w));
        }
    }
    void writeAt(std::size_t offset, std::string_view bytes) {
        if (::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size()))
            fail();
    }
    void commit() {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 || ::rename(tmp_.c_str(), target_.c_str()) != 0) fail();
        committed_ = true;
    }

private:
    [[noreturn]] void fail() { throw IoError(target_ + ": " + std::strerror(errno)); }
    std::string target_, tmp_;
    int fd_ = -1;
    bool committed_ = false;
};

std::uint64_t countLines(std::string_view s) { return static_cast<std::uint64_t>(std::count(s.begin(), s.end(), '\n')); }

// Every "" becomes ".
void collapseDoubledQuotes(std::string& s) {
    if (s.find("\"\"") == std::string::npos) return;
    std::string r;
    r.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        r.push_back(s[i]);
        if (s[i] == '"' && i + 1 < s.size() && s[i + 1] == '"') ++i;
    }
    s.swap(r);
}

// The position of field `p` in a record of single-space separated values.
std::string_view fieldAt(std::string_view line, std::size_t p) {
    std::size_t start = 0;
    for (std::size_t k = 0; k < p; ++k) {
        auto sp = line.find(' ', start);
        if (sp == std::string_view::npos) return {};
        start = sp + 1;
    }
    auto sp = line.find(' ', start);
    return line.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
}

// Country values as records carry them: spaces as "+", an unknown range as "-".
// Names are shared by many ranges, so each is rewritten once.
class CountryTagger {
public:
    explicit CountryTagger(const CountryTable& table) : table_(table) {}

    std::string_view countryOf(std::string_view address) {
        if (address.find(':') != std::string_view::npos) return kOtherCountry;
        for (char c : address)
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return kOtherCountry;
        if (address == lastAddress_) return lastCountry_;
        std::uint32_t n;
        try {
            n = GetIPNumber(address);
        } catch (const FormatError&) {
            return kOtherCountry;  // not an address at all ("-", a truncated value)
        }
        std::string_view name = table_.lookup(n);
        auto it = plus_.find(name);
        if (it == plus_.end()) {
            std::string v = name.empty() ? "-" : std::string(name);
            std::replace(v.begin(), v.end(), ' ', '+');
            it = plus_.emplace(name, std::move(v)).first;
        }
        lastAddress_.assign(address);
        lastCountry_ = it->second;
        return lastCountry_;
    }

private:
    const CountryTable& table_;
    std::map<std::string_view, std::string, std::less<>> plus_;
    std::string lastAddress_;
    std::string_view lastCountry_;
};

// Appends each record of `in` with " " + its client's country to `out`; false
// when a stop cut it short.
bool tagRecords(std::string_view in, std::size_t column, CountryTagger& tagger, const Relay& relay, std::string& out,
                std::atomic<std::uint64_t>* progress) {
    out.reserve(out.size() + in.size() + in.size() / 8);
    std::uint64_t local = 0;
    for (const char *p = in.data(), *end = p + in.size(); p < end;) {
        const char* e = LineEnd(p, end);
        std::string_view line(p, static_cast<std::size_t>(e - p));
        p = (e < end && *e == '\r' && e + 1 < end && e[1] == '\n') ? e + 2 : e + 1;
        if ((++local & 0xFFFF) == 0) {
            if (relay.stopped()) return false;
            if (progress) *progress += 0x10000;
        }
        out += line;
        out += ' ';
        out += tagger.countryOf(fieldAt(line, column));
        out += "\r\n";
    }
    return true;
}

// The position of the client address among a record's values, from a "#Fields:" line.
std::optional<std::size_t> clientColumn(std::string_view fieldsLine) {
    SplitFields f;
    f.split(fieldsLine, ' ', '"');
    for (std::size_t i = 1; i < f.size(); ++i) {
        std::string name(f[i]);
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        if (name == "c-ip") return i - 1;
    }
    return std::nullopt;
}

struct Converted {
    std::string header1, header2;  // set for a CloudFront-style file
    bool cloudFront = false;
    bool used = false;
    bool tagged = false;
    std::uint64_t records = 0;
};

}  // namespace

LocalIngestResult ProcessFiles(const LocalIngestRequest& request, OperationContext& ctx) {
    LocalIngestResult result;
    const unsigned threads = request.threads ? request.threads : std::max(1u, std::thread::hardware_concurrency());
    std::string temp = request.tempFolder;
    if (temp.empty()) {
        const char* t = std::getenv("TMPDIR");
        temp = t && *t ? t : "/tmp";
    }

    // Stage 2: gathering.
    ctx.clearCancel();
    Relay relay(ctx);
    WorkingFolder work{temp + "/" + NewGuidText()};
    fs::create_directories(work.path);
    const std::string gathered = work.path + "/files", parts = work.path + "/parts";
    fs::create_directories(gathered);
    fs::create_directories(parts);
    auto sources = findFiles(request.sourceFolder);
    result.sourceFiles = sources.size();
    ctx.status("Stage 2: Processing Logs");
    std::uint64_t done = 0;
    // Working file -> the source it came from, for messages that a user can act on.
    std::map<std::string, std::string> origin;
    std::set<std::string> compressed;  // working files still gzip-compressed
    std::mutex originMutex;
    forEachParallel(
        sources.size(), threads, relay,
        [&](std::size_t i) {
            const std::string& src = sources[i];
            const std::string copyName = Md5HexUpper(src);
            const std::string ext = fs::path(src).extension().string();
            std::vector<std::string> written;
            try {
                if (ext == ".gz") {
                    // The member lands under its stored name, and is inflated when
                    // Stage 3 reads it: the inflated bytes never touch the disk.
                    const std::string name = GzipStoredName(src);
                    const std::string dest = gathered + "/" + (name.empty() ? copyName : name);
                    linkOrCopy(src, dest);
                    written.push_back(dest);
                    std::lock_guard lock(originMutex);
                    compressed.insert(dest);
                } else if (ext == ".zip") {
                    written = UnzipToFolder(src, gathered, copyName);
                } else {
                    // The working copy is read only, so a hard link serves where the
                    // file system allows one; otherwise the bytes are copied.
                    const std::string copy = gathered + "/" + copyName;
                    linkOrCopy(src, copy);
                    written.push_back(copy);
                }
            } catch (const std::exception& e) {
                relay.logError(std::string("Cannot read ") + src + ": " + e.what());
            }
            std::lock_guard lock(originMutex);
            for (auto& w : written)
                origin[w] = ext == ".zip" ? src + " (" + fs::path(w).filename().string() + ")" : src;
        },
        [&](std::size_t) {
            ++done;
            ctx.status(progressText(done, sources.size()));
        });
    ctx.status("Stage 2: Files processed");

    // With the answer given in advance, records are tagged as they are converted.
    std::shared_ptr<const CountryTable> earlyTable;
    if (request.countries.value_or(false)) {
        try {
            earlyTable = CountryTableFor(request.countryTablePath);
        } catch (const std::exception& e) {
            ctx.logError(std::string("Country report skipped: ") + e.what());
        }
    }

    // Stage 3: conversion, each working file into its own part.
    auto working = findFiles(gathered);
    result.workingFiles = working.size();
    ctx.status("Stage 3: Processing Logs");
    std::vector<Converted> converted(working.size());
    auto sourceOf = [&](std::size_t n) {
        auto it = origin.find(working[n]);
        return it == origin.end() ? working[n] : it->second;
    };
    std::mutex errors;
    done = 0;
    forEachParallel(
        working.size(), threads, relay,
        [&](std::size_t n) {
            Converted& c = converted[n];
            std::string text;
            try {
                text = DecodeText(compressed.count(working[n]) ? GunzipToMemory(working[n])
                                                               : ReadFileBytes(working[n]))
                           .text;
            } catch (const std::exception& e) {
                std::lock_guard lock(errors);
                relay.logError(sourceOf(n) + ": " + e.what());
                ++result.failedFiles;
                return;
            }
            const char* p = text.data();
            const char* end = p + text.size();
            if (p == end) return;
            std::string_view first(p, static_cast<std::size_t>(LineEnd(p, end) - p));
            std::string out;
            try {
                if (first.find("#Version") != std::string_view::npos) {
                    // The first two lines are the file's header; the rest are records.
                    auto nextLine = [end](const char* e) {
                        if (e < end && *e == '\r' && e + 1 < end && e[1] == '\n') ++e;
                        return e < end ? e + 1 : end;
                    };
                    const char* second = nextLine(first.data() + first.size());
                    const char* secondEnd = LineEnd(second, end);
                    const char* rest = nextLine(secondEnd);
                    c.cloudFront = true;
                    c.header1 = std::string(first);
                    c.header2 = std::string(second, static_cast<std::size_t>(secondEnd - second));
                    out = NormalizeCloudFront(std::string_view(rest, static_cast<std::size_t>(end - rest)));
                } else {
                    SplitFields f;
                    f.split(first, ' ', '"');
                    if (f.size() < 4) return;  // not a log we know
                    if (f[2].find('/') != std::string_view::npos) out = ConvertS3LogtoW3CLog(text, false);
                    else if (f[3].find('/') != std::string_view::npos) out = ConvertCommonLogtoW3CLog(text, false);
                    else return;
                    collapseDoubledQuotes(out);
                }
            } catch (const FormatError& e) {
                std::lock_guard lock(errors);
                relay.logError(sourceOf(n) + ": " + e.what());
                ++result.failedFiles;
                return;
            }
            if (earlyTable) {
                const auto column = c.cloudFront ? clientColumn(c.header2) : std::optional<std::size_t>(2);
                if (column) {
                    CountryTagger tagger(*earlyTable);
                    std::string tagged;
                    c.tagged = tagRecords(out, *column, tagger, relay, tagged, nullptr);
                    if (c.tagged) out.swap(tagged);
                }
            }
            try {
                writeFile(parts + "/" + std::to_string(n), out);
            } catch (const std::exception& e) {
                std::lock_guard lock(errors);
                relay.logError(sourceOf(n) + ": " + e.what());
                ++result.failedFiles;
                return;
            }
            c.records = countLines(out);
            c.used = true;
            std::lock_guard lock(errors);
            result.bytesRead += text.size();
        },
        [&](std::size_t) {
            ++done;
            ctx.status(progressText(done, working.size()));
        });

    // The header: that of the last CloudFront-style file, else the default one.
    std::string header1(kVersionLine), header2(kFieldsLine);
    for (const auto& c : converted) {
        if (c.cloudFront) {
            header1 = c.header1;
            header2 = c.header2;
        }
        if (c.used) {
            ++result.convertedFiles;
            result.records += c.records;
        }
    }
    // Every record of the combined log has the layout its header names: files
    // whose fields differ from the header are left out and named.
    std::vector<std::size_t> usedParts;
    for (std::size_t n = 0; n < converted.size(); ++n) {
        const Converted& c = converted[n];
        if (!c.used) continue;
        const std::string& fields = c.cloudFront ? c.header2 : std::string(kFieldsLine);
        if (fields != header2) {
            ctx.logError(sourceOf(n) + ": left out: its fields (" + fields + ") differ from the combined log's (" +
                         header2 + ")");
            ++result.failedFiles;
            --result.convertedFiles;
            result.records -= c.records;
            continue;
        }
        usedParts.push_back(n);
    }

    // Records tagged on the way give the log its country column; a part that
    // could not be tagged (cut short, or no client address field) is left out
    // and named, so every record has the layout the header names.
    if (earlyTable) {
        std::vector<std::size_t> taggedParts;
        for (std::size_t n : usedParts)
            if (converted[n].tagged) taggedParts.push_back(n);
        if (!taggedParts.empty()) {
            for (std::size_t n : usedParts) {
                if (converted[n].tagged) continue;
                ctx.logError(sourceOf(n) + ": left out: its records could not be tagged with countries");
                ++result.failedFiles;
                --result.convertedFiles;
                result.records -= converted[n].records;
            }
            usedParts.swap(taggedParts);
            header2 += " ";
            header2 += kCountryField;
            result.countriesTagged = true;
        }
    }

    // Country pass.
    const bool askNow = !request.countries.has_value();
    if (askNow && ctx.confirm(kCountryQuestion) && !ctx.cancelled()) {
        std::shared_ptr<const CountryTable> table;
        std::optional<std::size_t> column;
        try {
            table = CountryTableFor(request.countryTablePath);
            column = clientColumn(header2);
            if (!column) throw FormatError(2, "the #Fields line names no c-ip field");
        } catch (const std::exception& e) {
            ctx.logError(std::string("Country report skipped: ") + e.what());
        }
        if (table && column) {
            // Tagged records go straight into the combined log, in order, after
            // room for the header; the header is written last, once every record
            // has its country, so the log never mixes two layouts.
            const std::string taggedHead = header1 + "\r\n" + header2 + " " + std::string(kCountryField) + "\r\n";
            TempOutput out(request.combinedLogPath);
            out.seek(taggedHead.size());
            std::atomic<std::uint64_t> tagged{0};
            std::atomic<bool> failed{false};
            std::mutex writeMutex;
            std::condition_variable writeTurn;
            std::size_t nextToWrite = 0;
            const std::uint64_t total = result.records;
            forEachParallel(
                usedParts.size(), threads, relay,
                [&](std::size_t k) {
                    std::string buffer;
                    bool complete = false;
                    try {
                        const std::string in = ReadFileBytes(parts + "/" + std::to_string(usedParts[k]));
                        buffer.reserve(in.size() + in.size() / 8);
                        CountryTagger tagger(*table);
                        std::uint64_t local = 0;
                        complete = true;
                        for (const char *p = in.data(), *end = p + in.size(); p < end;) {
                            const char* e = LineEnd(p, end);
                            std::string_view line(p, static_cast<std::size_t>(e - p));
                            p = (e < end && *e == '\r' && e + 1 < end && e[1] == '\n') ? e + 2 : e + 1;
                            if ((++local & 0xFFFF) == 0) {
                                if (relay.stopped()) {
                                    complete = false;
                                    break;
                                }
                                tagged += 0x10000;
                            }
                            buffer += line;
                            buffer += ' ';
                            buffer += tagger.countryOf(fieldAt(line, *column));
                            buffer += "\r\n";
                        }
                    } catch (const std::exception& e) {
                        relay.logError(std::string("Country report: ") + e.what());
                    }
                    if (!complete) failed = true;
                    // Every part taken reaches its turn, so no worker waits forever.
                    std::unique_lock lock(writeMutex);
                    writeTurn.wait(lock, [&] { return nextToWrite == k; });
                    try {
                        if (!failed) out.write(buffer);
                    } catch (const std::exception& e) {
                        relay.logError(std::string("Country report: ") + e.what());
                        failed = true;
                    }
                    ++nextToWrite;
                    writeTurn.notify_all();
                },
                [&](std::size_t) {
                    std::uint64_t k = std::min<std::uint64_t>(tagged.load(), total);
                    ctx.status("Processing country report. " + std::to_string(k) + " logs processed. " +
                               std::to_string(total - k) + " remaining.");
                });
            if (!ctx.cancelled() && !failed && nextToWrite == usedParts.size()) {
                out.writeAt(0, taggedHead);
                out.commit();
                result.countriesTagged = true;
            }
        }
    }
    result.cancelled = ctx.cancelled();

    if (!result.countriesTagged) {
        // Header and untagged parts into a temporary file renamed over combined.log.
        TempOutput out(request.combinedLogPath);
        out.write(header1 + "\r\n" + header2 + "\r\n");
        for (std::size_t n : usedParts) appendFile(out.fd(), parts + "/" + std::to_string(n), request.combinedLogPath);
        out.commit();
    }
    std::string finalStatus = "Stage 3: Files processed";
    if (result.failedFiles)
        finalStatus += " (" + std::to_string(result.failedFiles) + (result.failedFiles == 1 ? " file" : " files") +
                       " could not be read or converted and were left out; see the error log)";
    ctx.status(finalStatus);
    return result;
}

}  // namespace vantorial::sources
