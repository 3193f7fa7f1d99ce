// Amazon S3 server access logs to records of the canonical default layout; the
// S3 operation is carried in the cs(Cookie) column.
#pragma once

#include <string>
#include <string_view>

namespace vantorial::logs {

//! Converts a whole S3 server access log text into canonical records, CR LF
//! after each, without directive lines. With `AddCountry` each line's last field
//! is a country name appended by the caller. Throws FormatError naming the
//! 1-based line of the first bad line; no partial result is returned.
std::string ConvertS3LogtoW3CLog(std::string_view S3Log, bool AddCountry);

}  // namespace vantorial::logs
