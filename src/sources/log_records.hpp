// What a log file is and how its lines become canonical records: the kind is
// told from its first lines, each line is converted on its own (a line that
// does not read is reported and skipped, the rest of the file still counts),
// and with a country table every record gets its client's country.
#pragma once

#include "logs/clf.hpp"
#include "logs/canonical.hpp"
#include "logs/country.hpp"
#include "logs/s3.hpp"
#include "logs/w3c_values.hpp"
#include "sources/line_reader.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorial::sources {

enum class LogKind { Unknown, W3C, S3, Common };

struct Detection {
    LogKind kind = LogKind::Unknown;
    std::string header1, header2;  //!< the directive lines of a W3C log
    std::string reason;            //!< why the kind could not be told, or why the log cannot be read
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
//! otherwise the first line that splits into at least four fields, with a "/"
//! in field 2 (S3) or field 3 (Common Log), decides. A W3C log whose #Fields
//! line is not usable (logs::W3CFieldsProblem) or whose #Version line holds
//! control bytes is `unusable`; one whose first lines after them hold no record
//! is `noRecords`.
Detection DetectLogKind(LineReader& lines);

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
    //! `fields`: the #Fields line the records are written under (a W3C log's own);
    //! `tagger` (may be null): appends the country of value `clientColumn`.
    RecordConverter(const Detection& kind, CountryTagger* tagger, std::size_t clientColumn);

    enum class Result { Record, Skipped, Malformed };
    //! Appends the record of line number `lineNo` to `out`. Skipped: the
    //! header lines and directives of a W3C log, and blank lines. Malformed:
    //! `error` says why, and `out` is unchanged.
    Result convert(std::string_view line, std::uint64_t lineNo, std::string& out, std::string& error);

private:
    LogKind kind_;
    logs::W3CRecordCheck check_;  // a W3C log's records, as the reader reads them
    CountryTagger* tagger_;
    std::size_t clientColumn_;
    logs::CommonLogConverter clf_;
    logs::S3LogConverter s3_;
    logs::CloudFrontNormalizer cloudFront_;
};

}  // namespace vantorial::sources
