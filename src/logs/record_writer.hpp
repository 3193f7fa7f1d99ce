// What the Common Log and S3 converters share (internal to logs/): the
// line loop over a whole log text, and the writing of a canonical record's
// values (the access-log timestamp, the request line, a plain value).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"
#include "text_lines.hpp"
#include "w3c_values.hpp"

namespace vantorial::logs::detail {

//! Feeds every line of `text` (cut at CR LF, LF or CR) to
//! `converter.convertLine` and returns the records, CR LF after each, in one
//! string reserved for `expectedSize` bytes. Throws FormatError naming the
//! 1-based line of the first bad line; no partial result is returned.
template <class Converter>
std::string ConvertLines(std::string_view text, Converter& converter, std::size_t expectedSize) {
    std::string out;
    out.reserve(expectedSize);
    std::string error;
    std::size_t lineNo = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* q = LineEnd(p, end);
        const std::string_view line(p, static_cast<std::size_t>(q - p));
        if (q < end && *q == '\r' && q + 1 < end && q[1] == '\n') ++q;
        p = q + 1;
        ++lineNo;
        if (!converter.convertLine(line, out, error)) throw FormatError(lineNo, error);
    }
    return out;
}

//! Reads the timestamp field ("[16/Oct/2014:08:15:00", month as a name or as two
//! digits) and the zone field ("-0700]") and appends the UTC moment as
//! "yyyy-mm-dd hh:nn:ss". Returns false with `error` set when they do not read.
bool AppendUtcMoment(std::string_view stamp, std::string_view zone, std::string& out, std::string& error);

//! AppendUtcMoment with a memory of the last day: records of one day (the
//! common "[dd/Mon/yyyy:hh:mm:ss" shape) only convert their time of day.
class MomentWriter {
public:
    bool append(std::string_view stamp, std::string_view zone, std::string& out, std::string& error);

private:
    bool valid_ = false;
    std::string day_, zone_, date_;
    std::int64_t dayStart_ = 0, base_ = 0;
};

//! Appends " method stem query" from a request line such as "GET /s?q=1 HTTP/1.1":
//! the request is the text before " HTTP"; its query is the text after the first
//! "?", or "-". Always three values: a missing part is "-", blanks inside a part
//! become "+". Returns the stem's position and length in `out` through `stemAt`.
void AppendRequest(std::string_view requestLine, std::string& out, std::size_t* stemAt = nullptr,
                   std::size_t* stemLen = nullptr);

//! The check of canonical records (logs/canonical.hpp's #Fields line, with the
//! country field when `withCountry`), built once.
const W3CRecordCheck& CanonicalRecordCheck(bool withCountry);

//! Checks the record appended to `out` from `start` on (CR LF after it) as the
//! log reader reads it. A record the reader would drop is taken back out of
//! `out` and false is returned with `error` saying why.
bool KeepRecord(const W3CRecordCheck& check, std::string& out, std::size_t start, std::string& error);

//! Appends " " + value, with "-" for an empty value and every byte 1..32 as "+",
//! so a value never adds or removes a field of the record.
void AppendValue(std::string_view value, std::string& out);

}  // namespace vantorial::logs::detail
