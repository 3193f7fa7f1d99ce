#include "sources/sync/store_log.hpp"

#include "logs/canonical.hpp"
#include "logs/error.hpp"
#include "logs/output_file.hpp"
#include "logs/w3c_values.hpp"
#include "sources/line_reader.hpp"
#include "sources/log_records.hpp"
#include "sources/sync/file_list.hpp"

#include <filesystem>

namespace fs = std::filesystem;

namespace vantorial::sources {
namespace {

constexpr std::size_t kChunk = 256 * 1024;     // records written in pieces of this size
constexpr std::uint64_t kCancelCheckLines = 4096;
// The canonical record's client address (date, time, c-ip, ...).
constexpr std::size_t kDefaultClientColumn = 2;
// A CloudFront log whose #Fields line names no c-ip: its fifth value.
constexpr std::size_t kCloudFrontClientColumn = 4;
// Directive lines a CloudFront log may open with before its #Fields line.
constexpr std::size_t kMaxLeadingDirectives = 16;

std::string_view kindName(FetchedLogVariant v) {
    switch (v) {
        case FetchedLogVariant::S3Access: return "an S3 server access log";
        case FetchedLogVariant::CloudFront: return "a CloudFront log";
        case FetchedLogVariant::RackspaceCdn: return "a Common Log Format log";
    }
    return "a log";
}

}  // namespace

FetchedLogVariant AmazonVariantOf(std::string_view key) {
    return key.size() >= 3 && key.substr(key.size() - 3) == ".gz" ? FetchedLogVariant::CloudFront
                                                                  : FetchedLogVariant::S3Access;
}

std::unique_ptr<ByteStream> OpenFetchedBody(int fd, FetchedLogVariant variant, const std::string& name,
                                            const InflateLimits& limits) {
    if (variant == FetchedLogVariant::S3Access) return OpenPlainStream(fd, name);
    try {
        return OpenGzipStream(fd, name, limits, true);
    } catch (const FormatError& e) {
        throw FormatError(0, name + ": " + e.what());
    }
}

StoredLog StoreFetchedLog(ByteStream& text, const StoreLogRequest& req) {
    StoredLog r;
    auto cancelled = [&] { return req.cancel && req.cancel->load(std::memory_order_relaxed); };
    try {
        LineReader lines(text);
        Detection kind;
        std::string header;
        std::size_t clientColumn = kDefaultClientColumn;
        std::string_view line;
        switch (req.variant) {
            case FetchedLogVariant::S3Access: kind.kind = LogKind::S3; break;
            case FetchedLogVariant::RackspaceCdn: kind.kind = LogKind::Common; break;
            case FetchedLogVariant::CloudFront: {
                // A CloudFront log keeps its own fields: its #Fields line, among the
                // directive lines before its first record, gives their names and
                // order (the newer logging lets the user choose both).
                std::string version, fields;
                for (std::size_t n = 0; fields.empty(); ++n) {
                    const auto next = lines.next(line);
                    if (next == LineReader::Next::End) {
                        if (n > 0) r.failure = "not a CloudFront log: no #Fields line before its end";
                        break;
                    }
                    if (next == LineReader::Next::Line && n == 0 && (line.starts_with("{") || line.starts_with("[")))
                        r.notRead = "a CloudFront log in JSON output, a kind of log this program does not read";
                    else if (next != LineReader::Next::Line || !line.starts_with("#"))
                        r.failure = n == 0
                                        ? "not a CloudFront log: its first line is not a directive (#Version, #Fields)"
                                        : "not a CloudFront log: no #Fields line before its first record";
                    else if (n == kMaxLeadingDirectives)
                        r.failure = "not a CloudFront log: no #Fields line among its first " +
                                    std::to_string(kMaxLeadingDirectives) + " directive lines";
                    if (!r.failure.empty() || !r.notRead.empty()) break;
                    if (line.starts_with("#Version") && version.empty()) version = std::string(line);
                    if (line.starts_with("#Fields:")) {
                        // Names as the combined log writes them: one space apart, whatever separated them here.
                        fields = "#Fields:";
                        for (const std::string& name : logs::W3CFieldNames(line)) fields += " " + name;
                    }
                }
                if (!r.failure.empty() || fields.empty()) break;
                kind.header1 = version.empty() ? std::string("#Version: 1.0") : version;
                kind.header2 = fields;
                kind.kind = LogKind::W3C;
                clientColumn = ClientColumn(kind.header2).value_or(kCloudFrontClientColumn);
                header = kind.header1 + "\r\n" + kind.header2;
                if (req.countries) header += " " + std::string(logs::kCountryField);
                header += "\r\n";
                break;
            }
        }
        if (!r.failure.empty()) {
            r.bodyBytes = text.consumed();
            if (!text.damage().empty()) r.failure = "the body is damaged (" + text.damage() + ")";
            return r;
        }
        if (!r.notRead.empty()) {
            // Kept as a log without records (no header: it has none of ours), named in its note.
            r.bodyBytes = text.consumed();
            const std::string folder = logs::OutputFolder(req.localLogPath);
            std::error_code ec;
            fs::create_directories(folder, ec);
            if (ec) throw IoError(folder + ": cannot create the folder: " + ec.message());
            logs::OutputFile out(req.localLogPath);
            out.commit();
            r.stored = true;
            r.empty = true;
            return r;
        }

        std::unique_ptr<CountryTagger> tagger;
        if (req.countries) tagger = std::make_unique<CountryTagger>(*req.countries);
        RecordConverter converter(kind, tagger.get(), clientColumn);

        const std::string folder = logs::OutputFolder(req.localLogPath);
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) throw IoError(folder + ": cannot create the folder: " + ec.message());
        logs::OutputFile out(req.localLogPath);
        out.write(header);

        std::string chunk, error;
        chunk.reserve(kChunk + kMaxLineBytes);
        auto malformed = [&](const std::string& why) {
            ++r.malformedLines;
            if (r.malformedAt.size() < kShownMalformedLines) r.malformedAt.push_back(lines.lineNumber());
            if (r.firstMalformed.empty()) r.firstMalformed = "line " + std::to_string(lines.lineNumber()) + ": " + why;
        };
        std::uint64_t sinceCheck = 0;
        for (;;) {
            auto next = kind.kind == LogKind::Unknown ? LineReader::Next::End : lines.next(line);
            if (next == LineReader::Next::End) break;
            if (next == LineReader::Next::TooLong) {
                malformed("longer than " + std::to_string(kMaxLineBytes / 1024) + " KiB");
            } else {
                switch (converter.convert(line, lines.lineNumber(), chunk, error)) {
                    case RecordConverter::Result::Record: ++r.records; break;
                    case RecordConverter::Result::Malformed: malformed(error); break;
                    case RecordConverter::Result::Skipped: break;
                }
            }
            if (chunk.size() >= kChunk) {
                out.write(chunk);
                chunk.clear();
            }
            if (++sinceCheck == kCancelCheckLines) {
                sinceCheck = 0;
                if (cancelled()) break;
            }
        }
        out.write(chunk);
        r.bodyBytes = text.consumed();
        r.textBytes = lines.bytes();

        // Only a whole, readable log is stored: anything else would be taken
        // for a stored log by every later run and never fetched again.
        if (cancelled()) {
            r.cancelled = true;
            return r;
        }
        // A whole gzip body that holds no line but directives and blank lines (a
        // CloudFront log of an hour without requests: its header alone) is a log
        // without records, stored as such so that it is not fetched again. A plain
        // body of nothing, or lines of which none reads, is no log of its kind.
        const bool gzipped = req.variant != FetchedLogVariant::S3Access;
        r.empty = gzipped && r.records == 0 && r.malformedLines == 0 && text.damage().empty();
        if (!text.damage().empty()) {
            r.failure = "the body is damaged (" + text.damage() + ")";
        } else if (r.empty) {
            // stored below
        } else if (r.textBytes == 0) {
            r.failure = "the fetched body is empty";
        } else if (r.records == 0) {
            r.failure = "no line reads as a record of " + std::string(kindName(req.variant));
            if (!r.firstMalformed.empty()) r.failure += " (" + r.firstMalformed + ")";
        }
        if (!r.failure.empty()) return r;
        out.commit();
        r.stored = true;
    } catch (const std::exception& e) {
        r.stored = false;
        r.empty = false;
        r.failure = e.what();
    }
    return r;
}

StoredLog StoreFetchedLog(int fd, const StoreLogRequest& req) {
    std::unique_ptr<ByteStream> text;
    try {
        text = OpenFetchedBody(fd, req.variant, "the fetched body", req.limits);
    } catch (const std::exception& e) {
        StoredLog r;
        r.failure = e.what();
        return r;
    }
    return StoreFetchedLog(*text, req);
}

std::string StoredLogNote(const StoreLogRequest& req, const StoredLog& r) {
    const std::string name = PrintableName(req.remoteName);
    if (r.cancelled) return name + ": cancelled; not stored, fetched again by the next run";
    if (!r.stored) return name + ": not stored: " + r.failure + "; fetched again by the next run";
    if (!r.notRead.empty())
        return name + ": left out: " + r.notRead + " (kept as a log without records, so it is not fetched again)";
    if (r.malformedLines)
        return name + ": " + std::to_string(r.malformedLines) +
               (r.malformedLines == 1 ? " malformed line" : " malformed lines") + " skipped (" +
               LineNumberList(r.malformedAt, r.malformedLines) + "; " + r.firstMalformed + ")";
    return {};
}

}  // namespace vantorial::sources
