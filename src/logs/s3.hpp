// Amazon S3 server access logs to records of the canonical default layout; the
// S3 operation is carried in the cs(Cookie) column.
#pragma once

#include "logs/delimited_split.hpp"
#include "logs/record_writer.hpp"

#include <string>
#include <string_view>

namespace vantorial::logs {

//! Converts an S3 server access log line by line.
class S3LogConverter {
public:
    explicit S3LogConverter(bool AddCountry = false) : addCountry_(AddCountry) {}
    //! Appends the record of `line` (CR LF after it) to `out`. A line that does
    //! not read leaves `out` unchanged and returns false with `error` set.
    bool convertLine(std::string_view line, std::string& out, std::string& error);

private:
    bool addCountry_;
    SplitFields f_;
    detail::MomentWriter moments_;
};

//! Converts a whole S3 server access log text into canonical records, CR LF
//! after each, without directive lines. With `AddCountry` each line's last field
//! is a country name appended by the caller. Throws FormatError naming the
//! 1-based line of the first bad line; no partial result is returned.
std::string ConvertS3LogtoW3CLog(std::string_view S3Log, bool AddCountry);

}  // namespace vantorial::logs
