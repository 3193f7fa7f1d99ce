#include "sources/log_records.hpp"

#include "logs/ascii.hpp"
#include "logs/delimited_split.hpp"
#include "logs/error.hpp"

#include <algorithm>

namespace vantorial::sources {
namespace {

bool startsWith(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }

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
        if (lines.lineNumber() == 1 && line.find("#Version") != std::string_view::npos) {
            d.header1 = std::string(line);
            std::string_view second;
            if (lines.next(second) != LineReader::Next::Line || !startsWith(second, "#Fields:")) {
                d.reason = "a W3C log without a #Fields line on its second line";
                return d;
            }
            d.header2 = std::string(second);
            d.kind = LogKind::W3C;
            const bool controls = std::any_of(d.header1.begin(), d.header1.end(), [](char c) {
                auto u = static_cast<unsigned char>(c);
                return (u < 32 && u != '\t') || u == 127;
            });
            d.reason = controls ? "its #Version line holds control bytes" : logs::W3CFieldsProblem(d.header2);
            if (!d.reason.empty()) {
                d.unusable = true;
                return d;
            }
            // The first record after the directives; comments and blank lines may come first.
            d.noRecords = true;
            for (int more = 0; more < kDetectLines;) {
                r = lines.next(line);
                if (r == LineReader::Next::End) break;
                if (r == LineReader::Next::Line && line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
                if (r == LineReader::Next::TooLong || line[0] != '#') {
                    d.noRecords = false;
                    break;
                }
                if (++more == kDetectLines) d.noRecords = false;  // not known: taken for a log with records
            }
            return d;
        }
        if (firstSeen.empty()) firstSeen = std::string(line.substr(0, 60));
        f.split(line, ' ', '"', true);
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
    : kind_(kind.kind),
      check_(kind.kind == LogKind::W3C ? std::string_view(kind.header2) : std::string_view()),
      tagger_(tagger),
      clientColumn_(clientColumn) {}

RecordConverter::Result RecordConverter::convert(std::string_view line, std::uint64_t lineNo, std::string& out,
                                                 std::string& error) {
    const std::size_t start = out.size();
    switch (kind_) {
        case LogKind::W3C: {
            if (lineNo <= 2 || (!line.empty() && line[0] == '#')) return Result::Skipped;
            if (line.find_first_not_of(" \t") == std::string_view::npos) return Result::Skipped;
            cloudFront_.normalizeLine(line, out);
            // A record the report would drop (a value too many, a date that is no
            // date) is skipped here and counted as malformed.
            if (!check_.check(std::string_view(out.data() + start, out.size() - start - 2), error)) {
                out.resize(start);
                return Result::Malformed;
            }
            break;
        }
        case LogKind::S3:
        case LogKind::Common: {
            if (line.find_first_not_of(" \t") == std::string_view::npos) return Result::Skipped;
            const bool ok = kind_ == LogKind::S3 ? s3_.convertLine(line, out, error) : clf_.convertLine(line, out, error);
            if (!ok) return Result::Malformed;
            collapseDoubledQuotes(out, start);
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
