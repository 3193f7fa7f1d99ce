// Common Log Format (and Combined, with referrer, user agent and an optional
// cookie) to records of the canonical default layout.
#pragma once

#include <string>
#include <string_view>

namespace vantorial::logs {

//! Converts a whole log text (lines cut at CR LF, LF or CR) into canonical
//! records, CR LF after each, without directive lines. With `AddCountry` each
//! line's last field is a country name appended by the caller. When the first
//! record's stem is a full address on a ".com" host, that host prefix is removed
//! from the whole result. Throws FormatError naming the 1-based line of the first
//! bad line; no partial result is returned.
std::string ConvertCommonLogtoW3CLog(std::string_view CommonLog, bool AddCountry);

}  // namespace vantorial::logs
