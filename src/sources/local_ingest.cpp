#include "sources/local_ingest.hpp"

#include "logs/canonical.hpp"
#include "logs/combined_manifest.hpp"
#include "logs/country.hpp"
#include "logs/country_sources.hpp"
#include "logs/error.hpp"
#include "logs/field_layout.hpp"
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
#include <sys/stat.h>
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
    std::size_t file = 0;    // its index among the files found
    bool transient = false;  // a read failed: another run may read it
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
            // A log without a usable field list, or without records, is left out
            // and never decides the combined log's layout.
            if (u.detection.kind == LogKind::Unknown) {
                u.leftOut = !stream->damage().empty() ? stream->damage()
                                                      : "the kind of log cannot be told: " + u.detection.reason;
            } else if (u.detection.unusable) {
                u.leftOut = "a W3C log that cannot be read: " + u.detection.reason;
            } else if (u.detection.noRecords) {
                u.leftOut = "a W3C log with no records after its header";
            }
        } catch (const std::exception& e) {
            u.leftOut = std::string("cannot be read: ") + e.what();
            u.transient = dynamic_cast<const IoError*>(&e) != nullptr;
        }
    };
    if (f.path.ends_with(".zip")) {
        std::vector<ZipMember> members;
        try {
            members = ListZipMembers(f.realPath);
        } catch (const std::exception& e) {
            Unit u;
            u.shown = f.path;
            u.leftOut = std::string("cannot be read: ") + e.what();
            u.transient = dynamic_cast<const IoError*>(&e) != nullptr;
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
    u.container = f.path.ends_with(".gz") ? Unit::Container::Gzip : Unit::Container::Plain;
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
    Pipeline(std::vector<Unit*> units, std::vector<std::string> target, unsigned threads, WorkingFolder& work,
             const InflateLimits& limits, const std::shared_ptr<const CountryTable>& table, std::size_t clientColumn,
             std::size_t partMemory)
        : units_(std::move(units)),
          target_(std::move(target)),
          parts_(units_.size()),
          threads_(threads),
          work_(work),
          limits_(limits),
          table_(table),
          clientColumn_(clientColumn),
          partMemory_(partMemory) {}

    //! Writes every log in order into `out`; `progress(done, out.size())` after
    //! each. Returns false when a cancel stopped it (the logs written so far are
    //! complete).
    template <class Out, class Pump>
    bool run(Out& out, OperationContext& ctx, Pump progress) {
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
                progress(k + 1, out.size());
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
            u.transient = dynamic_cast<const IoError*>(&e) != nullptr;
            return;
        }
        LineReader lines(*stream);
        RecordConverter converter(u.detection, target_, tagger.get(), clientColumn_);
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
            u.transient = true;
        }
        if (!chunk.empty() && !handOn(i, chunk)) return;
        if (u.damage.empty()) u.damage = stream->damage();
        u.bytes = lines.bytes();
        u.complete = true;
    }

    std::vector<Unit*> units_;
    std::vector<std::string> target_;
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

namespace {

// All else that shapes the combined log besides its inputs: a run may add to
// the log only when this is what the earlier run wrote down.
std::string ingestSettings(const LocalIngestRequest& request, const std::string& headerText,
                           const std::shared_ptr<const CountryTable>& table) {
    // "records N" is raised whenever the same files would give other records.
    std::string s = "records 2\nfolder " + request.sourceFolder + "\nheader " + headerText + "\ncountries ";
    FileState t;
    if (!table)
        s += "no";
    else if (StateOf(request.countryTablePath, t, true))
        s += request.countryTablePath + " " + std::to_string(t.size) + " " + std::to_string(t.mtimeSec) + "." +
             std::to_string(t.mtimeNsec) + " " + std::to_string(t.ctimeSec) + "." + std::to_string(t.ctimeNsec) + " " +
             std::to_string(t.inode) + " " + std::to_string(t.device);
    else
        s += "unknown " + std::to_string(reinterpret_cast<std::uintptr_t>(table.get()));  // never matches again
    s += "\nlimits " + std::to_string(request.limits.maxBytes) + " " + std::to_string(request.limits.maxRatio) + " " +
         std::to_string(request.limits.ratioFloor);
    return s;
}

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
        CheckOutputPath(target);  // before any folder is made
        const std::string folder = OutputFolder(target);
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) throw IoError(folder + ": cannot create the folder: " + ec.message());
    }
    RemoveStaleTemporaries(target);
    RemoveStaleWorkingFolders(temp);
    // The combined log is added to in place when the manifest of the run that
    // wrote it still describes it; otherwise it is written again whole.
    std::optional<CombinedManifest> previous = TrustedManifest(target, "local");
    // A combined log with other names (hard links) is never written in place:
    // the file behind those names keeps its content.
    if (struct stat st{}; previous && ::lstat(target.c_str(), &st) == 0 && st.st_nlink > 1) previous.reset();
    std::unique_ptr<CombinedLogAppender> appender;
    std::unique_ptr<OutputFile> rebuild;
    if (previous) {
        try {
            appender = std::make_unique<CombinedLogAppender>(target, previous->log);
        } catch (const IoError&) {
            previous.reset();  // changed meanwhile or another run writes it: written again whole
        }
    }
    if (!appender) rebuild = std::make_unique<OutputFile>(target);

    // Stage 2: finding the logs and telling their kinds.
    ctx.clearCancel();
    ctx.status("Stage 2: Processing Logs");
    WorkingFolder work(temp, request.reserveBytes);
    std::vector<OwnFile> own;
    FileId id;
    if (IdentityOf(target, id)) own.push_back({id, target, "the combined log being written"});
    if (rebuild && IdentityOf(rebuild->temporaryPath(), id))
        own.push_back({id, rebuild->temporaryPath(), "the combined log being written"});
    if (IdentityOf(ManifestPathFor(target), id))
        own.push_back({id, ManifestPathFor(target), "the combined log's list of files"});
    if (IdentityOf(work.path(), id)) own.push_back({id, work.path(), "the run's working folder"});
    Discovery found = DiscoverFiles(request.sourceFolder, own);
    result.sourceFiles = found.files.size();
    for (const SkippedPath& s : found.skipped) note(s.path, "skipped: " + s.reason, true);
    // Each file's state before it is read: a file changed later is not taken
    // for the one read now by the next run.
    std::vector<FileState> states(found.files.size());
    for (std::size_t i = 0; i < found.files.size(); ++i) StateOf(found.files[i].realPath, states[i], true);

    // The files of the earlier run that are still there, unchanged and in
    // their places, come first: their records are kept as they are.
    std::size_t keep = 0;
    if (previous) {
        const auto& inputs = previous->inputs;
        bool same = inputs.size() <= found.files.size();
        for (std::size_t i = 0; same && i < inputs.size(); ++i)
            same = inputs[i].path == found.files[i].path && inputs[i].state == states[i];
        keep = same ? inputs.size() : 0;
        if (!same) {
            appender.reset();  // untouched, so left as it was
            previous.reset();
            rebuild = std::make_unique<OutputFile>(target);
        }
    }

    std::vector<std::vector<Unit>> gathered(found.files.size());
    // Stage 2 for files [from, to); false when cancelled.
    auto gatherFiles = [&](std::size_t from, std::size_t to) {
        std::atomic<std::size_t> next{from}, done{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < std::min<std::size_t>(threads, to - from); ++t)
            pool.emplace_back([&] {
                for (std::size_t i; !stop && (i = next++) < to;) {
                    gathered[i] = gather(found.files[i], request.limits);
                    for (Unit& u : gathered[i]) u.file = i;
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
            while (shown < to - from) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ctx.pump();
                const std::size_t d = done.load();
                if (d != shown) ctx.status(progressText(shown = d, to - from));
                if (ctx.cancelled()) break;
            }
        } catch (...) {
            joinAll();
            throw;
        }
        joinAll();
        return !ctx.cancelled();
    };
    // The earlier log cannot be kept: the whole folder goes in again.
    // `gatherEarlier` false: a cancelled Stage 2, which hands nothing on.
    auto writeWhole = [&](bool gatherEarlier) {
        appender.reset();  // untouched, so left as it was
        if (!rebuild) rebuild = std::make_unique<OutputFile>(target);
        const std::size_t kept = keep;
        keep = 0;
        previous.reset();
        return gatherEarlier && (kept == 0 || gatherFiles(0, kept));
    };
    bool stage2 = gatherFiles(keep, found.files.size());
    ctx.status("Stage 2: Files processed");
    auto stage2Cancelled = [&] {
        // The run goes on with no logs.
        result.cancelled = true;
        if (request.writeAfterCancel) {
            writeWhole(false);
            gathered.clear();
        }
        return !request.writeAfterCancel;
    };
    if (!stage2 && stage2Cancelled()) return result;

    std::vector<Unit> units;
    std::vector<Unit*> toConvert;
    std::vector<FileNote> leftOutNotes;
    std::string header1, header2;
    std::vector<std::string> layout;  // the combined log's fields, without the country
    bool countries = false, asked = false;
    std::shared_ptr<const CountryTable> table;
    std::size_t column = 0;
    std::string headerText, settings;
    for (;;) {
        units.clear();
        toConvert.clear();
        leftOutNotes.clear();
        for (std::size_t f = keep; f < gathered.size(); ++f)
            for (auto& u : gathered[f]) units.push_back(u);

        // One header for the combined log. Its fields are the union of its
        // logs' fields in the order first met (path order; the earlier run's
        // fields first when its log is added to), each log's records placed
        // under them by name; the #Version line is the first CloudFront-style
        // log's. Logs of other fields are never left out for it.
        header1 = kVersionLine;
        header2.clear();
        FieldUnion fields;
        bool versionTaken = false;
        if (appender) {
            const auto nl = previous->layout.find('\n');
            header1 = previous->layout.substr(0, nl);
            header2 = nl == std::string::npos ? std::string() : previous->layout.substr(nl + 1);
            fields.add(W3CFieldNames(header2));
            versionTaken = true;
        }
        for (const Unit& u : units) {
            if (!u.leftOut.empty()) continue;
            if (u.detection.kind == LogKind::W3C && !versionTaken) {
                header1 = u.detection.header1;
                versionTaken = true;
            }
            const auto names = RecordFields(u.detection);
            // The first list keeps its own text while nothing is added to it.
            if (header2.empty())
                header2 = u.detection.kind == LogKind::W3C ? u.detection.header2 : FieldUnion(names).fieldsLine();
            if (fields.add(names) && fields.names().size() > names.size()) header2 = fields.fieldsLine();
        }
        if (header2.empty()) {
            header2 = kFieldsLine;
            fields.add(W3CFieldNames(header2));
        } else if (!SameFields(W3CFieldNames(header2), fields.names())) {
            header2 = fields.fieldsLine();
        }
        layout = fields.names();
        if (appender && header1 + "\n" + header2 != previous->layout) {
            if (!writeWhole(true) && stage2Cancelled()) return result;
            continue;
        }
        for (Unit& u : units) {
            if (!u.leftOut.empty()) {
                leftOutNotes.push_back({u.shown, "left out: " + u.leftOut, true});
                continue;
            }
            toConvert.push_back(&u);
        }
        std::uint64_t keptLogs = 0;
        for (std::size_t i = 0; i < keep; ++i) keptLogs += previous->inputs[i].logs;
        if (toConvert.empty() && keptLogs == 0 && !result.cancelled) {
            for (FileNote& n : leftOutNotes) note(n.file, n.text, true);
            throw IoError(request.sourceFolder + ": the folder holds no log files" +
                          (result.failedFiles ? " (" + std::to_string(result.failedFiles) +
                                                    (result.failedFiles == 1 ? " file" : " files") +
                                                    " could not be read as logs; see the messages above)"
                                              : std::string()));
        }

        // The country question, before the long work.
        if (!asked) {
            asked = true;
            countries = request.countries.has_value() ? *request.countries
                                                      : (ctx.confirm(kCountryQuestion) && !result.cancelled);
        }
        table.reset();
        if (countries) {
            try {
                auto c = ClientColumn(header2);
                if (!c) throw FormatError(0, "the logs' #Fields line names no c-ip field");
                column = *c;
                if (!request.countryDumpFolder.empty())
                    logs::EnsureCountryTable(
                        request.countryDumpFolder, request.countryTablePath, request.countryData,
                        [&ctx](double) {
                            ctx.pump();
                            return !ctx.cancelled();
                        },
                        [&ctx] { ctx.status("Building the country table..."); });
                table = CountryTableFor(request.countryTablePath);
            } catch (const std::exception& e) {
                ctx.logError(std::string("Country report skipped: ") + e.what());
                table.reset();
            }
        }
        headerText = header1 + "\r\n" + header2 + (table ? " " + std::string(kCountryField) : std::string()) + "\r\n";
        settings = ingestSettings(request, headerText, table);
        if (appender && settings != previous->settings) {
            if (!writeWhole(true) && stage2Cancelled()) return result;
            continue;
        }
        break;
    }
    for (FileNote& n : leftOutNotes) note(n.file, n.text, true);
    result.workingFiles = units.size();

    // Stage 3: every log converted, tagged and written in order. A cancel given
    // during Stage 2 holds: the run writes what it has, which is nothing.
    ctx.status("Stage 3: Processing Logs");
    if (rebuild) rebuild->write(headerText);
    const std::uint64_t headerEnd = appender ? previous->headerEnd : headerText.size();
    std::vector<std::uint64_t> unitEnd(toConvert.size(), 0);
    auto progress = [&](std::size_t done, std::uint64_t size) {
        unitEnd[done - 1] = size;
        ctx.status(progressText(done, toConvert.size()));
    };
    Pipeline pipeline(toConvert, layout, threads, work, request.limits, table, column, request.partMemory);
    const bool complete = rebuild ? pipeline.run(*rebuild, ctx, progress) : pipeline.run(*appender, ctx, progress);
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

    // Logs were there but not one record came of them: that is no combined log
    // to report on, and the earlier one is kept.
    std::uint64_t keptRecords = 0;
    for (std::size_t i = 0; i < keep; ++i) keptRecords += previous->inputs[i].records;
    if (!result.cancelled && result.records == 0 && keptRecords == 0) {
        std::string why =
            std::to_string(result.failedFiles) + (result.failedFiles == 1 ? " file" : " files") + " left out";
        if (result.malformedLines)
            why += ", " + std::to_string(result.malformedLines) +
                   (result.malformedLines == 1 ? " malformed line" : " malformed lines") + " skipped";
        throw IoError(request.sourceFolder + ": not one record could be read from its logs (" + why +
                      "; see the messages above); " + target + " was not changed");
    }

    if (complete || request.writeAfterCancel) {
        // What went in, file by file, for the next run: the files whose logs
        // all went in (or were left out for what they hold), up to the first
        // that a cancel cut short or whose reading failed.
        CombinedManifest m;
        m.kind = "local";
        m.settings = settings;
        m.layout = header1 + "\n" + header2;
        m.headerEnd = headerEnd;
        if (appender) {
            m.inputs.assign(previous->inputs.begin(), previous->inputs.begin() + std::ptrdiff_t(keep));
            m.earlier = previous->earlier;
            m.earlier.push_back({previous->log.size, previous->log.mtimeSec, previous->log.mtimeNsec});
        }
        std::uint64_t end = m.inputs.empty() ? headerEnd : m.inputs.back().end;
        if (!gathered.empty()) {  // a cancelled Stage 2 gathered nothing
            std::size_t k = 0, u = 0;
            for (std::size_t f = keep; f < found.files.size(); ++f) {
                ManifestInput in{found.files[f].path, states[f], end, 0, 0};
                bool whole = states[f].inode != 0;
                for (; u < units.size() && units[u].file == f; ++u) {
                    const Unit& unit = units[u];
                    whole = whole && !unit.transient;
                    if (k < toConvert.size() && toConvert[k] == &unit) {
                        whole = whole && unit.written;
                        if (unit.written) {
                            in.end = unitEnd[k];
                            in.records += unit.records;
                            ++in.logs;
                        }
                        ++k;
                    }
                }
                if (!whole) break;
                end = in.end;
                m.inputs.push_back(std::move(in));
            }
        }
        FileState logState;
        if (appender) {
            logState = appender->commit();
            if (logState == previous->log) m.earlier.pop_back();  // nothing was added
        } else {
            RemoveManifest(target);  // vouches for the earlier log only
            rebuild->commit();
            StateOf(target, logState, false);
        }
        result.written = true;
        result.appended = appender != nullptr;
        result.keptFiles = keep;
        result.countriesTagged = table != nullptr;
        for (std::size_t i = 0; i < keep; ++i) {
            result.convertedFiles += previous->inputs[i].logs;
            result.workingFiles += previous->inputs[i].logs;
            result.records += previous->inputs[i].records;
        }
        if (m.earlier.size() > kMaxEarlierStates) m.earlier.erase(m.earlier.begin());
        m.log = logState;
        try {
            if (logState.size == end)
                WriteManifest(target, m);
            else
                RemoveManifest(target);  // the log ends inside a file: the next run writes it whole
        } catch (const std::exception& e) {
            // The log is written; without a manifest the next run writes it whole.
            ctx.logError(std::string("The list of the combined log's files was not kept: ") + e.what());
            try {
                RemoveManifest(target);
            } catch (const std::exception&) {}
        }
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
    if (r.appended)
        s += ", " + std::to_string(r.keptFiles) + (r.keptFiles == 1 ? " unchanged file" : " unchanged files") +
             " kept, new records appended";
    s += r.written ? " -> " + target : "; " + target + " was not changed";
    return s;
}

}  // namespace vantorial::sources
