// Common Log Format (and Combined, with referrer, user agent and an optional
// cookie) to records of the canonical default layout.
#pragma once

#include "logs/delimited_split.hpp"
#include "logs/record_writer.hpp"

#include <string>
#include <string_view>

namespace vantorial::logs {

//! Converts a Common Log text line by line. Quoted fields read Apache's
//! escapes (`\"` inside a request line or user agent). When the first record's
//! stem is a full address on a ".com" host, that host prefix is removed from
//! that record and every later one.
class CommonLogConverter {
public:
    explicit CommonLogConverter(bool AddCountry = false) : addCountry_(AddCountry) {}
    //! Appends the record of `line` (CR LF after it) to `out`. A line that does
    //! not read leaves `out` unchanged and returns false with `error` set.
    bool convertLine(std::string_view line, std::string& out, std::string& error);

private:
    bool addCountry_;
    bool first_ = true;
    SplitFields f_;
    detail::MomentWriter moments_;
    std::string sitePrefix_;
};

//! Converts a whole log text (lines cut at CR LF, LF or CR) into canonical
//! records, CR LF after each, without directive lines. With `AddCountry` each
//! line's last field is a country name appended by the caller. Throws
//! FormatError naming the 1-based line of the first bad line; no partial result
//! is returned.
std::string ConvertCommonLogtoW3CLog(std::string_view CommonLog, bool AddCountry);

}  // namespace vantorial::logs
