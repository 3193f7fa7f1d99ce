#include "sources/sync/combine.hpp"

#include "logs/canonical.hpp"
#include "logs/combined_manifest.hpp"
#include "logs/error.hpp"
#include "logs/field_layout.hpp"
#include "logs/output_file.hpp"
#include "logs/w3c_values.hpp"
#include "sources/archive.hpp"
#include "sources/line_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unordered_set>

namespace fs = std::filesystem;

namespace vantorial::sources {
namespace {

constexpr std::uint64_t kPumpLines = 65536;
constexpr std::size_t kNoLayout = static_cast<std::size_t>(-1);

bool blank(std::string_view s) { return s.find_first_not_of(" \t") == std::string_view::npos; }

std::size_t valueCount(std::string_view record) {
    return static_cast<std::size_t>(std::count(record.begin(), record.end(), ' ')) + 1;
}

// Values a #Fields line names.
std::size_t fieldCount(std::string_view fieldsLine) {
    fieldsLine.remove_prefix(std::min(fieldsLine.size(), std::string_view("#Fields:").size()));
    std::size_t n = 0;
    bool inName = false;
    for (char c : fieldsLine) {
        const bool sep = c == ' ' || c == '\t';
        if (!sep && !inName) ++n;
        inName = !sep;
    }
    return n;
}

// What one stored log is, from its first lines.
struct Stored {
    std::string remoteName, path;
    std::size_t layout = kNoLayout;  // index into the layouts seen (#Version line, #Fields line)
    bool headed = false;              // carries its own directive lines
    std::size_t at = 0;               // its place among the logs the list names
};

// The text of a log placed under other fields, for its note.
std::string placementText(const logs::FieldPlacement& p) {
    auto list = [](const std::vector<std::string>& names) {
        std::string s;
        for (const std::string& n : names) s += (s.empty() ? "" : ", ") + n;
        return s.empty() ? std::string("none") : s;
    };
    return "its fields differ from the combined log's, so its values were placed by field name (\"-\" for " +
           list(p.missing()) + "; left out: " + list(p.dropped()) + ")";
}

// A stored log that cannot be read (as opposed to a failed write of the
// combined log, which ends the call).
struct ReadFailure {
    std::string why;
};

struct Layout {
    std::string versionLine, fieldsLine;
    bool operator==(const Layout&) const = default;
};

}  // namespace

CombineResult Combine(const CombineRequest& req, OperationContext& ctx) {
    CombineResult result;
    const std::string target = logs::CombinedLogPath(req.place.endpointFolder);
    result.combinedLogPath = target;
    auto note = [&](const std::string& name, std::string text, bool leftOut) {
        ctx.logError(name + ": " + text);
        result.notes.push_back({name, std::move(text), leftOut});
    };

    // The output first: a combined log that cannot be written fails before any reading.
    {
        std::error_code ec;
        fs::create_directories(req.place.endpointFolder, ec);
        if (ec) throw IoError(req.place.endpointFolder + ": cannot create the folder: " + ec.message());
    }
    logs::RemoveStaleTemporaries(target);
    // The combined log is added to in place when the manifest of the run that
    // wrote it still describes it; otherwise it is written again whole.
    std::optional<logs::CombinedManifest> previous = logs::TrustedManifest(target, "combine");
    std::unique_ptr<logs::CombinedLogAppender> appender;
    std::unique_ptr<logs::OutputFile> rebuild;
    if (previous) {
        try {
            appender = std::make_unique<logs::CombinedLogAppender>(target, previous->log);
        } catch (const IoError&) {
            previous.reset();
        }
    }
    if (!appender) rebuild = std::make_unique<logs::OutputFile>(target);
    ctx.clearCancel();

    // The logs the list names, each path once, and the state of each now.
    struct Named {
        std::string remoteName, path;
        logs::FileState state;  // all zero: no regular file there
    };
    std::vector<Named> order;
    {
        std::unordered_set<std::string> seen;
        for (const std::string& name : req.fileList.names) {
            Named n{name, LocalLogPath(req.place, name), {}};
            if (!seen.insert(n.path).second) continue;
            logs::StateOf(n.path, n.state, false);
            order.push_back(std::move(n));
        }
    }
    // The logs of the earlier run that are still there, unchanged and in their
    // places, come first: their records are kept as they are.
    std::size_t keep = 0;
    if (previous) {
        const auto& inputs = previous->inputs;
        bool same = inputs.size() <= order.size();
        for (std::size_t i = 0; same && i < inputs.size(); ++i)
            same = inputs[i].path == order[i].path && inputs[i].state == order[i].state;
        keep = inputs.size();
        if (!same) keep = 0;
    }
    auto writeWhole = [&] {
        appender.reset();  // untouched, so left as it was
        if (!rebuild) rebuild = std::make_unique<logs::OutputFile>(target);
        previous.reset();
        keep = 0;
    };
    if (previous && keep == 0 && !previous->inputs.empty()) writeWhole();

    // Pass 1: which logs are stored, and the layout of each.
    std::vector<Layout> layouts = {{std::string(logs::kVersionLine), std::string(logs::kFieldsLine)},
                                   {std::string(logs::kVersionLine), std::string(logs::kFieldsLineWithCountry)}};
    const std::size_t kDefault = 0, kDefaultWithCountry = 1;
    const std::size_t defaultValues = fieldCount(logs::kFieldsLine);
    std::vector<Stored> logsToRead;
    std::vector<CombineNote> passNotes;
    std::vector<std::uint8_t> unsettled(order.size(), 0);
    // The layouts of logs with their own header, in the order first met (the
    // earlier run's header first when its log is added to).
    std::vector<std::size_t> headed;
    std::size_t defaultFrom = kNoLayout, examined = 0;
    auto passNote = [&](const std::string& name, std::string text, bool counted = true) {
        if (counted) ++result.leftOut;
        passNotes.push_back({name, std::move(text), true});
    };
    auto pass1 = [&] {
        logsToRead.clear();
        passNotes.clear();
        result.listed = result.missing = result.leftOut = 0;
        headed.clear();
        defaultFrom = kNoLayout;
        if (appender) {
            // Where the earlier run's logs left the choice of the header.
            const std::string& l = previous->layout;
            const std::size_t a = l.find('\n'), b = a == std::string::npos ? a : l.find('\n', a + 1);
            if (l.starts_with("headed\n") && b != std::string::npos) {
                const std::size_t c = l.find('\n', b + 1);
                Layout h{l.substr(a + 1, b - a - 1), l.substr(b + 1, c == std::string::npos ? c : c - b - 1)};
                auto at = std::find(layouts.begin(), layouts.end(), h);
                headed.push_back(static_cast<std::size_t>(at - layouts.begin()));
                if (at == layouts.end()) layouts.push_back(std::move(h));
            }
            if (l.size() >= 2 && l[l.size() - 2] == '\n' && (l.back() == '0' || l.back() == '1'))
                defaultFrom = l.back() == '0' ? kDefault : kDefaultWithCountry;
        }
        for (std::size_t i = keep; i < order.size(); ++i) {
            examined = i;
            if (i % 16 == 0) ctx.pump();
            if (ctx.cancelled()) return;
            const std::string& name = order[i].remoteName;
            Stored s{PrintableName(name), order[i].path};
            s.at = i;
            ++result.listed;
            struct stat st {};
            if (::lstat(s.path.c_str(), &st) != 0 && errno == ENOENT) {
                ++result.missing;
                passNote(s.remoteName,
                         "not stored (" + s.path + " is missing: its fetch failed or was cancelled); left out", false);
                continue;
            }
            try {
                auto stream = OpenPlainStream(s.path);
                LineReader lines(*stream);
                std::string_view line;
                auto r = lines.next(line);
                if (r == LineReader::Next::Line && line.starts_with("#")) {
                    Layout l{std::string(line), {}};
                    r = lines.next(line);
                    if (r == LineReader::Next::Line && line.starts_with("#Fields:")) {
                        l.fieldsLine = std::string(line);
                        // A field list that lays out nothing never becomes the header.
                        if (const std::string problem = logs::W3CFieldsProblem(l.fieldsLine); !problem.empty()) {
                            passNote(s.remoteName, "left out: " + s.path + ": " + problem);
                            continue;
                        }
                        auto at = std::find(layouts.begin(), layouts.end(), l);
                        s.layout = static_cast<std::size_t>(at - layouts.begin());
                        if (at == layouts.end()) layouts.push_back(std::move(l));
                        s.headed = true;
                        // Only a log with records decides the header; one without adds none.
                        bool records = false;
                        for (r = lines.next(line); !records && r != LineReader::Next::End; r = lines.next(line))
                            records = r == LineReader::Next::TooLong || (!blank(line) && line[0] != '#');
                        if (!records)
                            s.layout = kNoLayout;
                        else if (std::find(headed.begin(), headed.end(), s.layout) == headed.end())
                            headed.push_back(s.layout);
                    }
                }
                // A log of records only: the default layout, with or without the
                // country column as its first record tells.
                for (; !s.headed && r != LineReader::Next::End; r = lines.next(line)) {
                    if (r != LineReader::Next::Line || blank(line) || line.starts_with("#")) continue;
                    const std::size_t values = valueCount(line);
                    if (values == defaultValues)
                        s.layout = kDefault;
                    else if (values == defaultValues + 1)
                        s.layout = kDefaultWithCountry;
                    else {
                        passNote(s.remoteName, "left out: " + s.path + ": its first record has " +
                                                   std::to_string(values) + " values, not those of a stored log (" +
                                                   std::to_string(defaultValues) + " or " +
                                                   std::to_string(defaultValues + 1) + ")");
                        s.layout = kNoLayout;
                        s.path.clear();
                    }
                    if (s.layout != kNoLayout) defaultFrom = s.layout;
                    break;
                }
                if (s.path.empty()) continue;
            } catch (const std::exception& e) {
                unsettled[i] = 1;
                passNote(s.remoteName, std::string("left out: cannot be read: ") + e.what());
                continue;
            }
            logsToRead.push_back(std::move(s));
        }
        examined = order.size();
    };
    // The header: that of the logs carrying one, their fields the union of
    // theirs in the order first met (the first log's #Version line); else the
    // default layout.
    auto chosenLayout = [&] {
        if (headed.empty()) return defaultFrom != kNoLayout ? defaultFrom : kDefaultWithCountry;
        Layout h = layouts[headed.front()];
        logs::FieldUnion fields(logs::W3CFieldNames(h.fieldsLine));
        const std::size_t own = fields.names().size();
        for (std::size_t i : headed) fields.add(logs::W3CFieldNames(layouts[i].fieldsLine));
        if (fields.names().size() == own) return headed.front();
        h.fieldsLine = fields.fieldsLine();
        auto at = std::find(layouts.begin(), layouts.end(), h);
        if (at != layouts.end()) return static_cast<std::size_t>(at - layouts.begin());
        layouts.push_back(std::move(h));
        return layouts.size() - 1;
    };
    auto headerText = [&] {
        const Layout& h = layouts[chosenLayout()];
        return h.versionLine + "\r\n" + h.fieldsLine + "\r\n";
    };
    pass1();
    // Raised whenever the same stored logs would give other bytes.
    const std::string combineFormat = "combine 2\n";
    if (appender && (ctx.cancelled() || combineFormat + headerText() != previous->settings)) {
        // Another header (or a cancel before it was known): every log is read again.
        const bool cancelled = ctx.cancelled();
        writeWhole();
        if (!cancelled) pass1();
    }
    for (CombineNote& n : passNotes) note(n.remoteName, n.text, n.leftOut);
    result.listed += keep;

    const std::size_t chosen = chosenLayout();
    const Layout header = layouts[chosen];
    const std::size_t values = fieldCount(header.fieldsLine);
    const std::vector<std::string> chosenNames = logs::W3CFieldNames(header.fieldsLine);
    std::string placed, why;
    // A record the report would drop is skipped and counted here, so that the
    // records counted are those the report reads.
    const logs::W3CRecordCheck recordCheck(header.fieldsLine);
    result.fieldsLine = header.fieldsLine;
    const std::string headerLines = headerText();
    if (rebuild) rebuild->write(headerLines);

    // Pass 2: the records, log after log. Each log's end in the combined log is noted.
    std::vector<std::uint64_t> ends(order.size(), 0), records(order.size(), 0);
    std::vector<std::uint8_t> went(order.size(), 0);
    std::size_t stoppedAt = examined;
    std::uint64_t sincePump = 0;
    auto pass2 = [&](auto& out) {
        for (const Stored& s : logsToRead) {
            ctx.pump();
            if (ctx.cancelled()) {
                result.cancelled = true;
                stoppedAt = s.at;
                break;
            }
            ends[s.at] = out.size();
            // A log of another field list of its own kind (an older CloudFront
            // field list; a log kept without countries) has its values placed by
            // name; one of the other kind (S3 records beside CloudFront's) would
            // only give wrong values and is left out.
            if (s.layout == kNoLayout) {  // a stored log without records adds none
                ++result.combinedLogs;
                went[s.at] = 1;
                continue;
            }
            std::unique_ptr<logs::FieldPlacement> mapping;
            if (s.layout != chosen) {
                const bool sameKind = (s.layout <= kDefaultWithCountry) == (chosen <= kDefaultWithCountry);
                if (sameKind)
                    mapping = std::make_unique<logs::FieldPlacement>(chosenNames,
                                                                     logs::W3CFieldNames(layouts[s.layout].fieldsLine));
                if (!mapping || !mapping->hasDateAndTime()) {
                    ++result.leftOut;
                    note(s.remoteName,
                         "left out: its fields (" + layouts[s.layout].fieldsLine +
                             ") differ from the combined log's (" + header.fieldsLine + ")",
                         true);
                    continue;
                }
            }
            const Layout& own = layouts[s.layout];
            const std::uint64_t before = out.size();
            std::uint64_t recordCount = 0, skipped = 0;
            try {
                std::unique_ptr<ByteStream> stream;
                try {
                    stream = OpenPlainStream(s.path);
                } catch (const std::exception& e) {
                    throw ReadFailure{e.what()};
                }
                LineReader lines(*stream);
                auto next = [&](std::string_view& l) {
                    try {
                        return lines.next(l);
                    } catch (const std::exception& e) {
                        throw ReadFailure{e.what()};
                    }
                };
                std::string_view line;
                bool changed = false;
                for (;;) {
                    auto r = next(line);
                    if (r == LineReader::Next::End) break;
                    if (s.headed && lines.lineNumber() <= 2) {
                        // The log was replaced since it was first looked at.
                        if (r != LineReader::Next::Line ||
                            line != (lines.lineNumber() == 1 ? own.versionLine : own.fieldsLine)) {
                            changed = true;
                            break;
                        }
                        continue;
                    }
                    if (r == LineReader::Next::TooLong) {
                        ++skipped;
                    } else if (blank(line)) {
                        // nothing
                    } else if (line[0] == '#') {
                        ++skipped;  // a directive never enters the combined log
                    } else if (mapping) {
                        placed.clear();
                        if (mapping->place(line, placed) && recordCheck.check(placed, why)) {
                            out.write(placed);
                            out.write("\r\n");
                            ++recordCount;
                        } else {
                            ++skipped;
                        }
                    } else if (valueCount(line) != values || !recordCheck.check(line, why)) {
                        ++skipped;  // not a record of this layout, or one the report cannot read
                    } else {
                        out.write(line);
                        out.write("\r\n");
                        ++recordCount;
                    }
                    if (++sincePump == kPumpLines) {
                        sincePump = 0;
                        ctx.pump();
                        if (ctx.cancelled()) {
                            result.cancelled = true;
                            break;
                        }
                    }
                }
                if (result.cancelled) {
                    out.truncate(before);  // whole logs only
                    stoppedAt = s.at;
                    break;
                }
                if (changed) {
                    out.truncate(before);
                    unsettled[s.at] = 1;
                    ++result.leftOut;
                    note(s.remoteName, "left out: " + s.path + ": its header changed while the combined log was built",
                         true);
                    continue;
                }
                if (!stream->damage().empty()) throw ReadFailure{s.path + ": " + stream->damage()};
            } catch (const ReadFailure& f) {
                // A stored log that cannot be read is named and left out; a failed
                // write of the combined log goes on to the caller.
                out.truncate(before);
                unsettled[s.at] = 1;
                ++result.leftOut;
                note(s.remoteName, "left out: cannot be read: " + f.why, true);
                continue;
            }
            ends[s.at] = out.size();
            records[s.at] = recordCount;
            went[s.at] = 1;
            ++result.combinedLogs;
            result.records += recordCount;
            result.skippedLines += skipped;
            if (mapping) note(s.remoteName, "combined; " + placementText(*mapping), false);
            if (skipped)
                note(s.remoteName,
                     "combined; in " + s.path + ", " + std::to_string(skipped) + (skipped == 1 ? " line" : " lines") +
                         " that are not records of the combined log's layout (or hold values the report cannot read) "
                         "skipped",
                     false);
        }
    };
    if (rebuild)
        pass2(*rebuild);
    else
        pass2(*appender);
    if (ctx.cancelled()) result.cancelled = true;

    if (!result.cancelled || req.writeAfterCancel) {
        // What went in, log by log, for the next run: up to the first log a
        // cancel cut short or that could not be read.
        logs::CombinedManifest m;
        m.kind = "combine";
        m.settings = combineFormat + headerLines;
        m.layout = !headed.empty() ? "headed\n" + header.versionLine + "\n" + header.fieldsLine + "\n"
                                   : std::string("unheaded\n");
        m.layout += defaultFrom == kDefault ? "0" : defaultFrom == kDefaultWithCountry ? "1" : "-";
        m.headerEnd = appender ? previous->headerEnd : headerLines.size();
        if (appender) {
            m.inputs.assign(previous->inputs.begin(), previous->inputs.begin() + std::ptrdiff_t(keep));
            m.earlier = previous->earlier;
            m.earlier.push_back({previous->log.size, previous->log.mtimeSec, previous->log.mtimeNsec});
            for (const logs::ManifestInput& in : m.inputs) {
                result.combinedLogs += in.logs;
                result.records += in.records;
            }
        }
        std::uint64_t end = m.inputs.empty() ? m.headerEnd : m.inputs.back().end;
        for (std::size_t i = keep; i < std::min(stoppedAt, order.size()) && !unsettled[i]; ++i) {
            if (went[i]) end = ends[i];
            m.inputs.push_back({order[i].path, order[i].state, end, records[i], went[i]});
        }
        logs::FileState logState;
        if (appender) {
            logState = appender->commit();
            if (logState == previous->log) m.earlier.pop_back();  // nothing was added
        } else {
            logs::RemoveManifest(target);  // vouches for the earlier log only
            rebuild->commit();
            logs::StateOf(target, logState, false);
        }
        result.written = true;
        result.appended = appender != nullptr;
        if (m.earlier.size() > logs::kMaxEarlierStates) m.earlier.erase(m.earlier.begin());
        m.log = logState;
        try {
            if (logState.size == end)
                logs::WriteManifest(target, m);
            else
                logs::RemoveManifest(target);
        } catch (const std::exception& e) {
            // The log is written; without a manifest the next run writes it whole.
            ctx.logError(std::string("The list of the combined log's logs was not kept: ") + e.what());
            try {
                logs::RemoveManifest(target);
            } catch (const std::exception&) {}
        }
    }
    return result;
}

std::string CombineSummary(const CombineResult& r) {
    std::string s = std::to_string(r.records) + " records from " + std::to_string(r.combinedLogs) + " of " +
                    std::to_string(r.listed) + (r.listed == 1 ? " listed log" : " listed logs");
    if (r.missing) s += ", " + std::to_string(r.missing) + " not stored";
    if (r.leftOut) s += ", " + std::to_string(r.leftOut) + " left out";
    if (r.skippedLines) s += ", " + std::to_string(r.skippedLines) + " lines skipped";
    if (r.cancelled) s += ", cancelled";
    if (r.appended) s += ", new records appended";
    s += r.written ? " -> " + r.combinedLogPath : "; " + r.combinedLogPath + " was not changed";
    return s;
}

}  // namespace vantorial::sources
