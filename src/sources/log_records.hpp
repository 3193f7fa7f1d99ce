// What a log file is and how its lines become canonical records: the kind is
// told from its first lines, each line is converted on its own (a line that
// does not read is reported and skipped, the rest of the file still counts),
// and with a country table every record gets its client's country.
#pragma once

#include "logs/clf.hpp"
#include "logs/canonical.hpp"
#include "logs/country.hpp"
#include "logs/field_layout.hpp"
#include "logs/s3.hpp"
#include "logs/w3c_values.hpp"
#include "sources/line_reader.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorial::sources {

//! W3C: a CloudFront-style W3C log, its #Version and #Fields lines on top and
//! its fields kept as they are. Extended: a W3C extended log of a web server
//! (IIS), a block of directives (#Software, #Version, #Date, #Fields) on top
//! and again wherever the server restarted, its fields mapped to the canonical
//! names (kExtendedFields). CommonVirtualHost: Apache's vhost_combined, a
//! Common Log whose lines begin with "host:port".
enum class LogKind { Unknown, W3C, S3, Common, Extended, CommonVirtualHost };

//! The fields an Extended log's records take, whatever its blocks name: the
//! default layout, then the host, the bytes received and the time taken (in
//! seconds, as CloudFront writes it; IIS's milliseconds are converted). Other
//! fields (s-ip, s-port, sc-substatus, sc-win32-status, s-sitename, ...) have
//! no place in the canonical log and are dropped.
inline constexpr std::string_view kExtendedFields =
    "#Fields: date time c-ip cs-username cs-method cs-uri-stem cs-uri-query sc-status sc-bytes "
    "cs(User-Agent) cs(Cookie) cs(Referrer) cs-host cs-bytes time-taken";

//! The canonical name of a field of an Extended log: the W3C format's
//! `cs(Referer)` is the canonical `cs(Referrer)`; other names are themselves.
std::string CanonicalExtendedName(std::string_view name);

struct Detection {
    LogKind kind = LogKind::Unknown;
    //! The directive lines of a W3C log; of an Extended log, the version line
    //! and the first block's #Fields line.
    std::string header1, header2;
    std::string reason;  //!< why the kind could not be told, or why the log cannot be read
    //! A W3C log whose directive lines cannot lay out records (`reason` says
    //! why): it is left out and never decides the combined log's layout.
    bool unusable = false;
    //! A W3C log with its directive lines and no record after them.
    bool noRecords = false;
};

//! How many lines the kind may be looked for in: garbage before the first
//! record does not hide a log.
inline constexpr int kDetectLines = 16;

//! Reads the first lines of `lines` and tells the kind: a first line holding
//! "#Version" with a "#Fields:" line after it is a W3C log (CloudFront style);
//! a block of W3C directives (#Software, #Version, #Date, ...) reaching a
//! #Fields line is an Extended log (IIS); otherwise the first line that splits
//! into at least four fields decides: "host:port" then a Common Log line
//! (vhost_combined), a "/" in field 2 (S3) or in field 3 (Common Log). A W3C
//! log whose #Fields line is not usable (logs::W3CFieldsProblem; for an
//! Extended log also no date or time field) or whose #Version line holds
//! control bytes is `unusable`; one whose first lines after them hold no record
//! is `noRecords`.
Detection DetectLogKind(LineReader& lines);

//! The fields of the records a log of `kind` gives, before they are placed
//! under the combined log's fields: a W3C log's own, kExtendedFields, the
//! default layout (with `cs-host` for vhost_combined).
std::vector<std::string> RecordFields(const Detection& kind);

//! The position of the client address among a record's values, from a "#Fields:" line.
std::optional<std::size_t> ClientColumn(std::string_view fieldsLine);

//! Country values as records carry them: spaces as "+", an unknown range or a
//! value that is no address as "-", host names as "Other". IPv4 and IPv6 clients
//! are looked up (an IPv4-mapped IPv6 address as its IPv4 address). Names are
//! shared by many ranges, so each is rewritten once.
class CountryTagger {
public:
    explicit CountryTagger(const logs::CountryTable& table) : table_(table) {}
    std::string_view countryOf(std::string_view address);

private:
    std::string_view plus(std::string_view name);
    const logs::CountryTable& table_;
    std::map<std::string_view, std::string, std::less<>> plus_;
    std::string lastAddress_;
    std::string_view lastCountry_;
    // Addresses seen lately (clients come back), by a hash of their number.
    struct Cached {
        std::uint32_t number = 0;
        bool used = false;
        std::string_view country;
    };
    std::vector<Cached> cache_ = std::vector<Cached>(4096);
};

//! "line 4" or "lines 4, 9, 12, ...": the first line numbers of `total` malformed lines.
std::string LineNumberList(const std::vector<std::uint64_t>& lines, std::uint64_t total);

//! Turns the lines of one log of a known kind into canonical records.
class RecordConverter {
public:
    //! `target`: the fields the records are written under (the combined log's,
    //! without the country), each record's values placed there by name, "-"
    //! where the log has none; `tagger` (may be null): appends the country of
    //! value `clientColumn` of the target.
    RecordConverter(const Detection& kind, const std::vector<std::string>& target, CountryTagger* tagger,
                    std::size_t clientColumn);
    //! Records under the log's own fields (RecordFields).
    RecordConverter(const Detection& kind, CountryTagger* tagger, std::size_t clientColumn);

    enum class Result { Record, Skipped, Malformed };
    //! Appends the record of line number `lineNo` to `out`. Skipped: the
    //! header lines and directives of a W3C log, and blank lines. Malformed:
    //! `error` says why, and `out` is unchanged.
    Result convert(std::string_view line, std::uint64_t lineNo, std::string& out, std::string& error);

private:
    // A directive line of an Extended log: a #Fields line starts a new block.
    void directive(std::string_view line);
    // The record of an Extended log's line, placed under the target's fields.
    bool extendedRecord(std::string_view line, std::string& out, std::string& error);

    LogKind kind_;
    std::vector<std::string> target_;
    logs::W3CRecordCheck check_;                       // the records as written, as the reader reads them
    std::unique_ptr<logs::FieldPlacement> placement_;  // null: records go as they are
    // An Extended log's block: its placement (null before a usable #Fields
    // line, `blockError` saying why), and whether time-taken is in milliseconds.
    std::string blockError_;
    bool milliseconds_ = false;
    std::vector<std::string_view> values_;
    std::string scratch_, seconds_;
    CountryTagger* tagger_;
    std::size_t clientColumn_;
    logs::CommonLogConverter clf_;
    logs::S3LogConverter s3_;
    logs::CloudFrontNormalizer cloudFront_;
};

}  // namespace vantorial::sources
