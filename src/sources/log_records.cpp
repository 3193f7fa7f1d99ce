#include "sources/log_records.hpp"

#include "logs/ascii.hpp"
#include "logs/delimited_split.hpp"
#include "logs/error.hpp"
#include "logs/clf.hpp"

#include <algorithm>

namespace vantorial::sources {
namespace {

// Every "" becomes " (the record was written from quoted fields).
void collapseDoubledQuotes(std::string& s, std::size_t from) {
    if (s.find("\"\"", from) == std::string::npos) return;
    std::size_t w = from;
    for (std::size_t r = from; r < s.size(); ++r) {
        s[w++] = s[r];
        if (s[r] == '"' && r + 1 < s.size() && s[r + 1] == '"') ++r;
    }
    s.resize(w);
}

// A directive of a W3C extended log that may open its first block.
bool isDirective(std::string_view line) {
    for (std::string_view d :
         {"#Software:", "#Version:", "#Date:", "#Start-Date:", "#End-Date:", "#Remark:", "#Fields:"})
        if (logs::StartsWithNoCase(line, d)) return true;
    return false;
}

bool hasControlBytes(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return (u < 32 && u != '\t') || u == 127;
    });
}

// IIS writes time-taken in milliseconds; the W3C format and CloudFront in seconds.
bool millisecondsBy(std::string_view softwareLine) {
    return logs::FindNoCase(softwareLine, "Internet Information Serv") != std::string_view::npos;
}

// "1234" milliseconds as seconds: "1.234". Anything else is left as it is (and
// checked as a number like any value).
std::string_view secondsOf(std::string_view ms, std::string& buffer) {
    if (ms.empty() || ms.size() > 18) return ms;
    for (char c : ms)
        if (c < '0' || c > '9') return ms;
    buffer.assign(ms.size() < 4 ? 4 - ms.size() : 0, '0');
    buffer += ms;
    buffer.insert(buffer.size() - 3, 1, '.');
    return buffer;
}

std::string_view valueAt(std::string_view record, std::size_t p) {
    std::size_t start = 0;
    for (std::size_t k = 0; k < p; ++k) {
        auto sp = record.find(' ', start);
        if (sp == std::string_view::npos) return {};
        start = sp + 1;
    }
    auto sp = record.find(' ', start);
    return record.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
}

}  // namespace

Detection DetectLogKind(LineReader& lines) {
    Detection d;
    std::string_view line;
    logs::SplitFields f;
    std::string firstSeen;
    for (int seen = 0; seen < kDetectLines;) {
        auto r = lines.next(line);
        if (r == LineReader::Next::End) break;
        if (r == LineReader::Next::TooLong) {
            ++seen;
            continue;
        }
        if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
        ++seen;
        // After the directives: whether records follow. Comments and blank lines may come first.
        auto recordsFollow = [&] {
            d.noRecords = true;
            for (int more = 0; more < kDetectLines;) {
                auto r = lines.next(line);
                if (r == LineReader::Next::End) break;
                if (r == LineReader::Next::Line && line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
                if (r == LineReader::Next::TooLong || line[0] != '#') {
                    d.noRecords = false;
                    break;
                }
                if (++more == kDetectLines) d.noRecords = false;  // not known: taken for a log with records
            }
            return d;
        };
        // A W3C extended log of a web server: directives up to its #Fields line.
        auto extended = [&](std::string_view first) {
            std::string_view l = first;
            for (int more = 0;; ++more) {
                if (logs::StartsWithNoCase(l, "#Fields:")) {
                    d.header2 = std::string(l);
                    break;
                }
                if (more == kDetectLines) {
                    d.reason = "a W3C log without a #Fields line in its first directives";
                    return d;
                }
                LineReader::Next r;
                do {
                    r = lines.next(l);
                } while (r == LineReader::Next::Line && l.find_first_not_of(" \t\r") == std::string_view::npos);
                if (r != LineReader::Next::Line || l[0] != '#') {
                    d.reason = "a W3C log without a #Fields line in its first directives";
                    return d;
                }
            }
            d.kind = LogKind::Extended;
            d.header1 = std::string(logs::kVersionLine);
            d.reason = logs::W3CFieldsProblem(d.header2);
            if (d.reason.empty()) {
                const auto names = logs::W3CFieldNames(d.header2);
                if (logs::FieldIndex(names, "date") == names.size() || logs::FieldIndex(names, "time") == names.size())
                    d.reason = "its #Fields line names no date or no time field";
            }
            if (!d.reason.empty()) {
                d.unusable = true;
                return d;
            }
            return recordsFollow();
        };
        if (lines.lineNumber() == 1 && line.find("#Version") != std::string_view::npos) {
            d.header1 = std::string(line);
            std::string_view second;
            const auto r2 = lines.next(second);
            if (r2 == LineReader::Next::Line && !second.starts_with("#Fields:") && isDirective(line) &&
                isDirective(second) && !hasControlBytes(d.header1))
                return extended(second);  // more directives before the fields
            if (r2 != LineReader::Next::Line || !second.starts_with("#Fields:")) {
                d.reason = "a W3C log without a #Fields line on its second line";
                return d;
            }
            d.header2 = std::string(second);
            d.kind = LogKind::W3C;
            d.reason = hasControlBytes(d.header1) ? "its #Version line holds control bytes"
                                                  : logs::W3CFieldsProblem(d.header2);
            if (!d.reason.empty()) {
                d.unusable = true;
                return d;
            }
            return recordsFollow();
        }
        if (isDirective(line)) return extended(line);
        if (firstSeen.empty()) firstSeen = std::string(line.substr(0, 60));
        f.split(line, ' ', '"', true);
        // Apache's vhost_combined: "host:port", then a Common Log line.
        if (f.size() >= 7 && logs::IsHostAndPort(f[0]) && f[4].size() > 1 && f[4][0] == '[' &&
            f[4].find('/') != std::string_view::npos && !f[5].empty() && f[5].back() == ']') {
            d.kind = LogKind::CommonVirtualHost;
            return d;
        }
        if (f.size() >= 4) {
            if (f[2].find('/') != std::string_view::npos) {
                d.kind = LogKind::S3;
                return d;
            }
            if (f[3].find('/') != std::string_view::npos) {
                d.kind = LogKind::Common;
                return d;
            }
        }
    }
    if (lines.lineNumber() == 0) {
        d.reason = "an empty file";
    } else if (firstSeen.empty()) {
        d.reason = "no line that reads as a log record";
    } else {
        const bool binary = std::any_of(firstSeen.begin(), firstSeen.end(), [](char c) {
            auto u = static_cast<unsigned char>(c);
            return (u < 32 && u != '\t') || u == 127;
        });
        d.reason = binary ? "binary data, not a text log (a compressed file needs the .gz or .zip extension)"
                          : "not a W3C, S3 or Common Log (it begins \"" + firstSeen + "\")";
    }
    return d;
}

std::string CanonicalExtendedName(std::string_view name) {
    if (logs::EqualsNoCase(name, "cs(Referer)")) return "cs(Referrer)";
    return std::string(name);
}

std::vector<std::string> RecordFields(const Detection& kind) {
    switch (kind.kind) {
        case LogKind::W3C: return logs::W3CFieldNames(kind.header2);
        case LogKind::Extended: return logs::W3CFieldNames(kExtendedFields);
        case LogKind::CommonVirtualHost: {
            auto names = logs::W3CFieldNames(logs::kFieldsLine);
            names.emplace_back(logs::kVirtualHostField);
            return names;
        }
        case LogKind::S3:
        case LogKind::Common:
        case LogKind::Unknown: break;
    }
    return logs::W3CFieldNames(logs::kFieldsLine);
}

std::string LineNumberList(const std::vector<std::uint64_t>& lines, std::uint64_t total) {
    std::string s = total == 1 ? "line " : "lines ";
    for (std::size_t i = 0; i < lines.size(); ++i) s += (i ? ", " : "") + std::to_string(lines[i]);
    if (total > lines.size()) s += ", ...";
    return s;
}

std::optional<std::size_t> ClientColumn(std::string_view fieldsLine) {
    logs::SplitFields f;
    f.split(fieldsLine, ' ', '"');
    for (std::size_t i = 1; i < f.size(); ++i) {
        if (logs::EqualsNoCase(f[i], "c-ip")) return i - 1;
    }
    return std::nullopt;
}

std::string_view CountryTagger::plus(std::string_view name) {
    auto it = plus_.find(name);
    if (it == plus_.end()) {
        std::string v = name.empty() ? "-" : std::string(name);
        std::replace(v.begin(), v.end(), ' ', '+');
        it = plus_.emplace(name, std::move(v)).first;
    }
    return it->second;
}

std::string_view CountryTagger::countryOf(std::string_view address) {
    if (address == lastAddress_ && !lastAddress_.empty()) return lastCountry_;
    logs::IPAddress a;
    if (!logs::ParseIPAddress(address, a)) {
        // A host name is "Other"; "-" or a cut value is no address and has no country.
        for (char c : address)
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return logs::kOtherCountry;
        return "-";
    }
    std::string_view country;
    if (a.v6) {
        country = plus(table_.lookup6(a.number6));
    } else {
        const std::uint32_t n = a.v4;
        Cached& c = cache_[(n * 2654435761u) >> 20];
        if (!c.used || c.number != n) c = {n, true, plus(table_.lookup(n))};
        country = c.country;
    }
    lastAddress_.assign(address);
    lastCountry_ = country;
    return lastCountry_;
}

RecordConverter::RecordConverter(const Detection& kind, CountryTagger* tagger, std::size_t clientColumn)
    : RecordConverter(kind, RecordFields(kind), tagger, clientColumn) {}

RecordConverter::RecordConverter(const Detection& kind, const std::vector<std::string>& target, CountryTagger* tagger,
                                 std::size_t clientColumn)
    : kind_(kind.kind),
      target_(target),
      check_(logs::FieldUnion(target).fieldsLine()),
      tagger_(tagger),
      clientColumn_(clientColumn),
      clf_(false, kind.kind == LogKind::CommonVirtualHost) {
    if (kind_ == LogKind::Extended) {
        directive(kind.header2);
        return;
    }
    auto own = RecordFields(kind);
    if (!logs::SameFields(own, target_)) placement_ = std::make_unique<logs::FieldPlacement>(target_, own);
}

void RecordConverter::directive(std::string_view line) {
    if (logs::StartsWithNoCase(line, "#Software:")) {
        milliseconds_ = millisecondsBy(line);
        return;
    }
    if (!logs::StartsWithNoCase(line, "#Fields:")) return;
    placement_.reset();
    blockError_ = logs::W3CFieldsProblem(line);
    if (!blockError_.empty()) {
        blockError_ = "in the block of a #Fields line that cannot be read: " + blockError_;
        return;
    }
    // Fields without a canonical name take no place: an empty name matches none.
    const auto allowed = logs::W3CFieldNames(kExtendedFields);
    std::vector<std::string> names;
    for (const std::string& n : logs::W3CFieldNames(line)) {
        std::string c = CanonicalExtendedName(n);
        names.push_back(logs::FieldIndex(allowed, c) < allowed.size() ? std::move(c) : std::string());
    }
    placement_ = std::make_unique<logs::FieldPlacement>(target_, names);
    if (!placement_->hasDateAndTime()) {
        placement_.reset();
        blockError_ = "in the block of a #Fields line that names no date or no time field";
    }
}

bool RecordConverter::extendedRecord(std::string_view line, std::string& out, std::string& error) {
    if (!placement_) {
        error = blockError_.empty() ? "a record before any #Fields line" : blockError_;
        return false;
    }
    if (!placement_->spread(line, values_)) {
        error = "a record without one value per field of its block's #Fields line";
        return false;
    }
    if (milliseconds_) {
        const std::size_t at = logs::FieldIndex(target_, "time-taken");
        if (at < values_.size() && values_[at] != "-") values_[at] = secondsOf(values_[at], seconds_);
    }
    const std::size_t start = out.size();
    logs::FieldPlacement::join(values_, out);
    if (!check_.check(std::string_view(out.data() + start, out.size() - start), error)) {
        out.resize(start);
        return false;
    }
    out += "\r\n";
    return true;
}

RecordConverter::Result RecordConverter::convert(std::string_view line, std::uint64_t lineNo, std::string& out,
                                                 std::string& error) {
    const std::size_t start = out.size();
    // The record appended from `start` (CR LF after it) placed under the target's fields.
    auto placeRecord = [&] {
        if (!placement_) return true;
        scratch_.assign(out, start, out.size() - start - 2);
        out.resize(start);
        if (!placement_->place(scratch_, out)) {
            out.resize(start);
            error = "a record without one value per field of its #Fields line";
            return false;
        }
        out += "\r\n";
        return true;
    };
    switch (kind_) {
        case LogKind::W3C: {
            if (lineNo <= 2 || (!line.empty() && line[0] == '#')) return Result::Skipped;
            if (line.find_first_not_of(" \t") == std::string_view::npos) return Result::Skipped;
            cloudFront_.normalizeLine(line, out);
            if (!placeRecord()) return Result::Malformed;
            // A record the report would drop (a value too many, a date that is no
            // date) is skipped here and counted as malformed.
            if (!check_.check(std::string_view(out.data() + start, out.size() - start - 2), error)) {
                out.resize(start);
                return Result::Malformed;
            }
            break;
        }
        case LogKind::Extended: {
            if (line.find_first_not_of(" \t\r") == std::string_view::npos) return Result::Skipped;
            if (line[0] == '#') {
                directive(line);
                return Result::Skipped;
            }
            if (!extendedRecord(line, out, error)) return Result::Malformed;
            break;
        }
        case LogKind::S3:
        case LogKind::Common:
        case LogKind::CommonVirtualHost: {
            if (line.find_first_not_of(" \t") == std::string_view::npos) return Result::Skipped;
            const bool ok = kind_ == LogKind::S3 ? s3_.convertLine(line, out, error) : clf_.convertLine(line, out, error);
            if (!ok) return Result::Malformed;
            collapseDoubledQuotes(out, start);
            if (!placeRecord()) return Result::Malformed;
            break;
        }
        case LogKind::Unknown:
            error = "unknown log kind";
            return Result::Malformed;
    }
    if (tagger_) {
        out.resize(out.size() - 2);  // the CR LF goes after the country
        std::string_view country =
            tagger_->countryOf(valueAt(std::string_view(out.data() + start, out.size() - start), clientColumn_));
        out += ' ';
        out += country;
        out += "\r\n";
    }
    return Result::Record;
}

}  // namespace vantorial::sources
