#include "sources/local_ingest.hpp"

#include "logs/canonical.hpp"
#include "logs/country.hpp"
#include "logs/error.hpp"
#include "logs/output_file.hpp"
#include "sources/line_reader.hpp"
#include "sources/log_records.hpp"
#include "sources/work_folder.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vantorial::sources {
namespace {

using namespace vantorial::logs;

constexpr std::size_t kChunk = 1 << 20;          // records handed on in pieces of this size
constexpr std::size_t kShownLineNumbers = 5;     // malformed lines named per file
constexpr std::uint64_t kDetectBytes = 4u << 20; // how far a log's kind is looked for

std::string progressText(std::uint64_t done, std::uint64_t total) {
    return std::to_string(done) + " files processed. " + std::to_string(total - done) + " remaining.";
}

bool endsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string printable(std::string s) {
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
    return s;
}

// One log to read: a file, or a member of a zip file.
struct Unit {
    enum class Container { Plain, Gzip, ZipMember };
    std::string shown;  // the user's path ("archive.zip (member)")
    std::string open;   // the file itself
    Container container = Container::Plain;
    std::uint64_t member = 0;
    Detection detection;
    std::string leftOut;  // why the log is not in the combined log
    // Stage 3's outcome.
    std::uint64_t records = 0, malformed = 0, bytes = 0;
    std::vector<std::uint64_t> malformedLines;
    std::string firstError, damage;
    bool complete = false;
    bool written = false;  // its records are in the combined log
};

std::unique_ptr<ByteStream> openUnit(const Unit& u, const InflateLimits& limits, bool whole = false) {
    switch (u.container) {
        case Unit::Container::Gzip: return OpenGzipStream(u.open, limits, whole);
        case Unit::Container::ZipMember: return OpenZipMemberStream(u.open, u.member, limits);
        case Unit::Container::Plain: break;
    }
    return OpenPlainStream(u.open);
}

// Stage 2 for one file: its logs and their kinds.
std::vector<Unit> gather(const FoundFile& f, const InflateLimits& limits) {
    std::vector<Unit> units;
    auto detect = [&](Unit& u) {
        try {
            auto stream = openUnit(u, limits);
            LineReader lines(*stream, kMaxLineBytes, kDetectBytes);
            u.detection = DetectLogKind(lines);
            if (u.detection.kind == LogKind::Unknown) {
                u.leftOut = !stream->damage().empty() ? stream->damage()
                                                      : "the kind of log cannot be told: " + u.detection.reason;
            }
        } catch (const std::exception& e) {
            u.leftOut = std::string("cannot be read: ") + e.what();
        }
    };
    if (endsWith(f.path, ".zip")) {
        std::vector<ZipMember> members;
        try {
            members = ListZipMembers(f.realPath);
        } catch (const std::exception& e) {
            Unit u;
            u.shown = f.path;
            u.leftOut = std::string("cannot be read: ") + e.what();
            units.push_back(std::move(u));
            return units;
        }
        for (const ZipMember& m : members) {
            Unit u;
            u.shown = f.path + " (" + printable(m.name) + ")";
            u.open = f.realPath;
            u.container = Unit::Container::ZipMember;
            u.member = m.index;
            detect(u);
            units.push_back(std::move(u));
        }
        return units;
    }
    Unit u;
    u.shown = f.path;
    u.open = f.realPath;
    u.container = endsWith(f.path, ".gz") ? Unit::Container::Gzip : Unit::Container::Plain;
    detect(u);
    units.push_back(std::move(u));
    return units;
}

// Converted records of one log on their way to the combined log, in order.
struct Part {
    std::deque<std::string> chunks;
    std::size_t memory = 0;
    int spill = -1;
    bool done = false;
    ~Part() {
        if (spill >= 0) ::close(spill);
    }
};

// Runs the workers of Stage 3 and the one ordered write on the calling thread.
class Pipeline {
public:
    Pipeline(std::vector<Unit*> units, unsigned threads, WorkingFolder& work, const InflateLimits& limits,
             const std::shared_ptr<const CountryTable>& table, std::size_t clientColumn, std::size_t partMemory)
        : units_(std::move(units)), parts_(units_.size()), threads_(threads), work_(work), limits_(limits),
          table_(table), clientColumn_(clientColumn), partMemory_(partMemory) {}

    //! Writes every log in order into `out`; `progress(done)` after each. Returns
    //! false when a cancel stopped it (the logs written so far are complete).
    template <class Pump>
    bool run(OutputFile& out, OperationContext& ctx, Pump progress) {
        const std::size_t window = threads_ + 2;
        std::vector<std::thread> pool;
        auto finish = [&] {
            {
                std::lock_guard lock(m_);
                stop_ = true;
            }
            cv_.notify_all();
            for (auto& t : pool) t.join();
            pool.clear();
        };
        try {
            for (unsigned t = 0; t < std::min<std::size_t>(threads_, units_.size()); ++t)
                pool.emplace_back([this, window] { worker(window); });
            for (std::size_t k = 0; k < units_.size(); ++k) {
                if (ctx.cancelled()) {
                    finish();
                    return false;
                }
                const std::uint64_t before = out.size();
                for (;;) {
                    std::deque<std::string> chunks;
                    bool done;
                    {
                        std::unique_lock lock(m_);
                        cv_.wait_for(lock, std::chrono::milliseconds(50), [&] {
                            return failure_ || !parts_[k].chunks.empty() || parts_[k].done;
                        });
                        if (failure_) std::rethrow_exception(failure_);
                        chunks.swap(parts_[k].chunks);
                        parts_[k].memory = 0;
                        done = parts_[k].done;
                    }
                    cv_.notify_all();
                    for (const std::string& c : chunks) out.write(c);
                    if (done) break;
                    ctx.pump();
                    if (ctx.cancelled()) {
                        finish();
                        out.truncate(before);  // only whole logs stay
                        return false;
                    }
                }
                if (parts_[k].spill >= 0) {
                    out.append(parts_[k].spill);
                    ::close(parts_[k].spill);
                    parts_[k].spill = -1;
                }
                units_[k]->written = true;
                {
                    std::lock_guard lock(m_);
                    written_ = k + 1;
                }
                cv_.notify_all();
                progress(k + 1);
                ctx.pump();
            }
        } catch (...) {
            finish();
            throw;
        }
        finish();
        return true;
    }

private:
    void worker(std::size_t window) {
        for (;;) {
            std::size_t i;
            {
                std::unique_lock lock(m_);
                cv_.wait(lock, [&] { return stop_ || next_ >= units_.size() || next_ < written_ + window; });
                if (stop_ || next_ >= units_.size()) return;
                i = next_++;
            }
            try {
                convert(i);
            } catch (...) {
                std::lock_guard lock(m_);
                if (!failure_) failure_ = std::current_exception();
                stop_ = true;
                cv_.notify_all();
                return;
            }
            {
                std::lock_guard lock(m_);
                parts_[i].done = true;
            }
            cv_.notify_all();
        }
    }

    // Hands a chunk of records on: to the writer when the log is the one being
    // written, else kept in memory up to a limit and spilled to disk past it.
    // False when the run stops.
    bool handOn(std::size_t i, std::string& chunk) {
        Part& p = parts_[i];
        std::unique_lock lock(m_);
        if (p.spill < 0) {
            if (i == written_) {
                // The writer takes it; wait while it is behind.
                cv_.wait(lock, [&] { return stop_ || p.memory < partMemory_; });
                if (stop_) return false;
                p.memory += chunk.size();
                p.chunks.push_back(std::move(chunk));
                chunk = std::string();
                chunk.reserve(kChunk + kMaxLineBytes);
                lock.unlock();
                cv_.notify_all();
                return true;
            }
            if (p.memory + chunk.size() <= partMemory_) {
                p.memory += chunk.size();
                p.chunks.push_back(std::move(chunk));
                chunk = std::string();
                chunk.reserve(kChunk + kMaxLineBytes);
                return true;
            }
            // Past the limit: what is kept goes to disk first, in order.
            std::deque<std::string> kept;
            kept.swap(p.chunks);
            p.memory = 0;
            lock.unlock();
            const int fd = work_.createSpill();
            {
                std::lock_guard relock(m_);
                p.spill = fd;
            }
            for (const std::string& c : kept) work_.writeSpill(fd, c.data(), c.size());
        } else {
            lock.unlock();
        }
        work_.writeSpill(p.spill, chunk.data(), chunk.size());
        chunk.clear();
        return !stopped();
    }

    bool stopped() {
        std::lock_guard lock(m_);
        return stop_;
    }

    void convert(std::size_t i) {
        Unit& u = *units_[i];
        std::unique_ptr<CountryTagger> tagger;
        if (table_) tagger = std::make_unique<CountryTagger>(*table_);
        std::string chunk;
        chunk.reserve(kChunk + kMaxLineBytes);
        std::unique_ptr<ByteStream> stream;
        try {
            stream = openUnit(u, limits_, true);
        } catch (const std::exception& e) {
            u.damage = std::string("cannot be read: ") + e.what();
            return;
        }
        LineReader lines(*stream);
        RecordConverter converter(u.detection, tagger.get(), clientColumn_);
        std::string_view line;
        std::string error;
        std::uint64_t sinceCheck = 0;
        auto malformed = [&](const std::string& why) {
            ++u.malformed;
            if (u.malformedLines.size() < kShownLineNumbers) u.malformedLines.push_back(lines.lineNumber());
            if (u.firstError.empty()) u.firstError = "line " + std::to_string(lines.lineNumber()) + ": " + why;
        };
        try {
            for (;;) {
                auto r = lines.next(line);
                if (r == LineReader::Next::End) break;
                if (r == LineReader::Next::TooLong) {
                    malformed("longer than " + std::to_string(kMaxLineBytes / 1024) + " KiB");
                    continue;
                }
                switch (converter.convert(line, lines.lineNumber(), chunk, error)) {
                    case RecordConverter::Result::Record: ++u.records; break;
                    case RecordConverter::Result::Malformed: malformed(error); break;
                    case RecordConverter::Result::Skipped: break;
                }
                if (chunk.size() >= kChunk && !handOn(i, chunk)) return;
                if (++sinceCheck == 65536) {
                    sinceCheck = 0;
                    if (stopped()) return;
                }
            }
        } catch (const IoError& e) {
            u.damage = std::string("reading stopped: ") + e.what();
        }
        if (!chunk.empty() && !handOn(i, chunk)) return;
        if (u.damage.empty()) u.damage = stream->damage();
        u.bytes = lines.bytes();
        u.complete = true;
    }

    std::vector<Unit*> units_;
    std::vector<Part> parts_;
    unsigned threads_;
    WorkingFolder& work_;
    const InflateLimits& limits_;
    std::shared_ptr<const CountryTable> table_;
    std::size_t clientColumn_;
    std::size_t partMemory_;

    std::mutex m_;
    std::condition_variable cv_;
    std::size_t next_ = 0, written_ = 0;
    bool stop_ = false;
    std::exception_ptr failure_;
};

}  // namespace

LocalIngestResult ProcessFiles(const LocalIngestRequest& request, OperationContext& ctx) {
    LocalIngestResult result;
    const unsigned threads = request.threads ? request.threads : std::max(1u, std::thread::hardware_concurrency());
    const std::string temp = request.tempFolder.empty() ? SystemTempFolder() : request.tempFolder;
    const std::string& target = request.combinedLogPath;
    auto note = [&](std::string file, std::string text, bool leftOut) {
        if (leftOut) ++result.failedFiles;
        ctx.logError(file + ": " + text);
        result.notes.push_back({std::move(file), std::move(text), leftOut});
    };

    // The output first: a path that cannot be written fails before any work.
    {
        const std::string folder = OutputFolder(target);
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) throw IoError(folder + ": cannot create the folder: " + ec.message());
    }
    RemoveStaleTemporaries(target);
    RemoveStaleWorkingFolders(temp);
    OutputFile out(target);

    // Stage 2: finding the logs and telling their kinds.
    ctx.clearCancel();
    ctx.status("Stage 2: Processing Logs");
    WorkingFolder work(temp, request.reserveBytes);
    std::vector<FileId> exclude;
    FileId id;
    if (IdentityOf(target, id)) exclude.push_back(id);
    if (IdentityOf(out.temporaryPath(), id)) exclude.push_back(id);
    if (IdentityOf(work.path(), id)) exclude.push_back(id);
    Discovery found = DiscoverFiles(request.sourceFolder, exclude);
    result.sourceFiles = found.files.size();
    for (const SkippedPath& s : found.skipped) note(s.path, "skipped: " + s.reason, true);

    std::vector<std::vector<Unit>> gathered(found.files.size());
    {
        std::atomic<std::size_t> next{0}, done{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < std::min<std::size_t>(threads, found.files.size()); ++t)
            pool.emplace_back([&] {
                for (std::size_t i; !stop && (i = next++) < found.files.size();) {
                    gathered[i] = gather(found.files[i], request.limits);
                    ++done;
                }
            });
        std::size_t shown = 0;
        auto joinAll = [&] {
            stop = true;
            for (auto& t : pool) t.join();
            pool.clear();
        };
        try {
            while (shown < found.files.size()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ctx.pump();
                const std::size_t d = done.load();
                if (d != shown) ctx.status(progressText(shown = d, found.files.size()));
                if (ctx.cancelled()) break;
            }
        } catch (...) {
            joinAll();
            throw;
        }
        joinAll();
    }
    ctx.status("Stage 2: Files processed");

    if (ctx.cancelled()) {
        // A cancelled Stage 2 hands nothing on: the run goes on with no logs.
        result.cancelled = true;
        if (!request.writeAfterCancel) return result;
        gathered.clear();
    }
    std::vector<Unit> units;
    for (auto& g : gathered)
        for (auto& u : g) units.push_back(std::move(u));
    result.workingFiles = units.size();

    // One header for the combined log: that of the last W3C log, else the
    // default one. Logs of another layout are left out and named.
    std::string header1(kVersionLine), header2(kFieldsLine);
    for (const Unit& u : units)
        if (u.leftOut.empty() && u.detection.kind == LogKind::W3C) {
            header1 = u.detection.header1;
            header2 = u.detection.header2;
        }
    std::vector<Unit*> toConvert;
    for (Unit& u : units) {
        if (u.leftOut.empty()) {
            const std::string fields = u.detection.kind == LogKind::W3C ? u.detection.header2 : std::string(kFieldsLine);
            if (fields != header2)
                u.leftOut = "its fields (" + fields + ") differ from the combined log's (" + header2 + ")";
        }
        if (!u.leftOut.empty()) {
            note(u.shown, "left out: " + u.leftOut, true);
            continue;
        }
        toConvert.push_back(&u);
    }
    if (toConvert.empty() && !result.cancelled)
        throw IoError(request.sourceFolder + ": the folder holds no log files" +
                      (result.failedFiles ? " (" + std::to_string(result.failedFiles) +
                                                (result.failedFiles == 1 ? " file" : " files") +
                                                " could not be read as logs; see the messages above)"
                                          : std::string()));

    // The country question, before the long work.
    bool countries = request.countries.has_value() ? *request.countries
                                                   : (ctx.confirm(kCountryQuestion) && !result.cancelled);
    std::shared_ptr<const CountryTable> table;
    std::size_t column = 0;
    if (countries) {
        try {
            auto c = ClientColumn(header2);
            if (!c) throw FormatError(0, "the logs' #Fields line names no c-ip field");
            column = *c;
            table = CountryTableFor(request.countryTablePath);
        } catch (const std::exception& e) {
            ctx.logError(std::string("Country report skipped: ") + e.what());
            table.reset();
        }
    }

    // Stage 3: every log converted, tagged and written in order. A cancel given
    // during Stage 2 holds: the run writes what it has, which is nothing.
    ctx.status("Stage 3: Processing Logs");
    out.write(header1 + "\r\n" + header2 + (table ? " " + std::string(kCountryField) : std::string()) + "\r\n");
    Pipeline pipeline(toConvert, threads, work, request.limits, table, column, request.partMemory);
    const bool complete = pipeline.run(out, ctx, [&](std::size_t done) {
        ctx.status(progressText(done, toConvert.size()));
    });
    result.cancelled = result.cancelled || !complete;

    for (Unit* u : toConvert) {
        if (!u->complete && !u->damage.empty() && u->records == 0) {
            note(u->shown, "left out: " + u->damage, true);
            continue;
        }
        if (!u->written) continue;  // cut short by a cancel: nothing of it was written
        ++result.convertedFiles;
        result.records += u->records;
        result.malformedLines += u->malformed;
        result.bytesRead += u->bytes;
        if (u->malformed)
            note(u->shown,
                 std::to_string(u->malformed) + (u->malformed == 1 ? " malformed line" : " malformed lines") +
                     " skipped (" + LineNumberList(u->malformedLines, u->malformed) + "; " + u->firstError + ")",
                 false);
        if (!u->damage.empty())
            note(u->shown, u->damage + "; the " + std::to_string(u->records) + " records before it were kept", false);
    }

    if (complete || request.writeAfterCancel) {
        out.commit();
        result.written = true;
        result.countriesTagged = table != nullptr;
    }
    std::string finalStatus = "Stage 3: Files processed";
    if (result.failedFiles)
        finalStatus += " (" + std::to_string(result.failedFiles) + (result.failedFiles == 1 ? " file" : " files") +
                       " left out; see the error log)";
    ctx.status(finalStatus);
    return result;
}

std::string NotesText(const LocalIngestResult& r, std::size_t shown) {
    std::string s = std::to_string(r.failedFiles) + (r.failedFiles == 1 ? " file was" : " files were") +
                    " left out and " + std::to_string(r.notes.size() - r.failedFiles) + " read in part:";
    for (std::size_t i = 0; i < r.notes.size() && i < shown; ++i) s += "\n" + r.notes[i].file + ": " + r.notes[i].text;
    if (r.notes.size() > shown)
        s += "\n... and " + std::to_string(r.notes.size() - shown) + " more, listed in the error log.";
    return s;
}

std::string IngestSummary(const LocalIngestResult& r, const std::string& target) {
    std::string s = std::to_string(r.records) + " records from " + std::to_string(r.convertedFiles) + " of " +
                    std::to_string(r.workingFiles) + (r.workingFiles == 1 ? " log" : " logs");
    if (r.countriesTagged) s += ", with countries";
    if (r.malformedLines) s += ", " + std::to_string(r.malformedLines) + " malformed lines skipped";
    if (r.failedFiles) s += ", " + std::to_string(r.failedFiles) + " left out";
    if (r.cancelled) s += ", cancelled";
    s += r.written ? " -> " + target : "; " + target + " was not changed";
    return s;
}

}  // namespace vantorial::sources
