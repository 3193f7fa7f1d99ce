// Common Log Format (and Combined, with referrer, user agent and an optional
// cookie) to records of the canonical default layout. Apache's vhost_combined
// ("host:port" before the client) gives the same records with the virtual
// host after them, as `cs-host`.
#pragma once

#include "logs/delimited_split.hpp"
#include "logs/record_writer.hpp"

#include <string>
#include <string_view>

namespace vantorial::logs {

//! The fields of records converted from vhost_combined lines: the default
//! layout, then the virtual host.
inline constexpr std::string_view kVirtualHostField = "cs-host";

//! Converts a Common Log text line by line. Quoted fields read Apache's
//! escapes (`\"` inside a request line or user agent). When the first record's
//! stem is a full address on a ".com" host, that host prefix is removed from
//! that record and every later one.
//!
//! Without `AddCountry`, the referrer, user agent and cookie are the quoted
//! fields (or "-") after the byte count, in that order: the first other field there
//! (nginx's `$request_time`, Apache's `%D`) and all after it are not the
//! server's headers and are ignored. With `AddCountry` (records of the log
//! store, a country name appended by the caller) they are taken by position.
//! With `virtualHost`, each line begins with "host:port" (vhost_combined):
//! the host (without its port) is appended to the record as `cs-host`.
class CommonLogConverter {
public:
    explicit CommonLogConverter(bool AddCountry = false, bool virtualHost = false)
        : addCountry_(AddCountry), virtualHost_(virtualHost) {}
    //! Appends the record of `line` (CR LF after it) to `out`. A line that does
    //! not read leaves `out` unchanged and returns false with `error` set.
    bool convertLine(std::string_view line, std::string& out, std::string& error);

private:
    bool addCountry_;
    bool virtualHost_;
    bool first_ = true;
    SplitFields f_;
    detail::MomentWriter moments_;
    std::string sitePrefix_;
};

//! True when `field` reads as Apache's "%v:%p": a host name or address, a
//! colon and a port number.
bool IsHostAndPort(std::string_view field);

//! The check of vhost_combined records: the default layout and `cs-host`.
const W3CRecordCheck& VirtualHostRecordCheck();

//! Converts a whole log text (lines cut at CR LF, LF or CR) into canonical
//! records, CR LF after each, without directive lines. With `AddCountry` each
//! line's last field is a country name appended by the caller. Throws
//! FormatError naming the 1-based line of the first bad line; no partial result
//! is returned.
std::string ConvertCommonLogtoW3CLog(std::string_view CommonLog, bool AddCountry);

}  // namespace vantorial::logs
