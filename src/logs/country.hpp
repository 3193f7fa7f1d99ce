// The country database: the ip2nation dump (or the ranges of the bundled
// country data) becomes a two-column CSV table ("IP, Country"; one line per
// range: its first address, a comma, a space and the country name in double
// quotes), and an address is resolved to the country of the range that starts
// at or below it. An IPv4 range starts with its address number (as tables have
// always been written); an IPv6 range with its first address in IPv6 text
// ("2001:db8::"), so a table of IPv4 ranges only reads as before. Each family is
// held in memory as a sorted array: IPv4 binary-searched within a 65,536-block
// index, IPv6 (whose ranges crowd into a few blocks) through a sample of every
// 16th start, then among the 16 it leads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace vantorial::logs {

//! A country table build stopped by its caller; the earlier table stays.
class CountryBuildCancelled : public Error {
public:
    using Error::Error;
};

inline constexpr std::string_view kCountryTableName = "ip2nation.csv";
//! Country text for client values that are no address (host names).
inline constexpr std::string_view kOtherCountry = "Other";

//! Regenerates the country table at `tablePath` from the dump at `dumpPath`: every
//! row of its INSERT statements into ip2nationCountries and ip2nation (one or many
//! rows each, as mysqldump writes them). Throws IoError when the dump cannot be read
//! and FormatError naming the line when a statement cannot be read or a name holds a
//! control character, or when the dump holds no country or no range rows; the
//! earlier table is kept in every such case.
void UpdateCountryDatabase(const std::string& dumpPath, const std::string& tablePath);
//! The same with progress: `progress` gets the share done (0 to 1) now and then and
//! returns false to stop; the old table is kept then and CountryBuildCancelled thrown.
using CountryProgress = std::function<bool(double done)>;
void UpdateCountryDatabase(const std::string& dumpPath, const std::string& tablePath, const CountryProgress& progress);

//! Dotted IPv4 address to its number: exactly four parts, each a decimal integer
//! of 0 to 255, placed at 24, 16, 8 and 0 bits. Throws FormatError naming the
//! address and its fault otherwise (256.1.1.1, 1.2.3, 1.2.3.4.5, a.b.c.d).
std::uint32_t GetIPNumber(std::string_view IP);

//! A 128-bit IPv6 address number, the first of its 16 bytes most significant.
using IPv6Number = unsigned __int128;

//! A client address as text: dotted IPv4 (a number), or IPv6 (RFC 4291 text; an
//! IPv4-mapped "::ffff:1.2.3.4" reads as its IPv4 address). Anything else, a
//! zone ("%eth0") or brackets included, is no address.
struct IPAddress {
    bool v6 = false;
    std::uint32_t v4 = 0;
    IPv6Number number6 = 0;
};
//! False when `text` is no address of either family (then `out` is unchanged).
bool ParseIPAddress(std::string_view text, IPAddress& out);
//! One family only: dotted IPv4 as GetIPNumber reads it, or IPv6 text (an
//! IPv4-mapped address stays an IPv6 number here). False when it is not one.
bool ParseIPv4(std::string_view text, std::uint32_t& out);
bool ParseIPv6(std::string_view text, IPv6Number& out);
//! The IPv6 text of `number` ("2001:db8::1"), as inet_ntop writes it.
std::string IPv6Text(IPv6Number number);

//! The loaded table: range starts ascending, each with its country name.
class CountryTable {
public:
    //! Parses table text; throws FormatError naming the line of a bad row (a bad
    //! number, or a name holding a control character).
    static CountryTable parse(std::string_view text);
    //! Loads a table file; throws IoError when it cannot be read.
    static CountryTable load(const std::string& path);

    //! Country of the last range whose first number is <= `number`; the empty
    //! text when `number` lies below the first range.
    std::string_view lookup(std::uint32_t number) const;
    //! The same among the IPv6 ranges (empty when the table has none).
    std::string_view lookup6(IPv6Number number) const;
    //! The country of an address of either family; the empty text for one below
    //! every range of its family.
    std::string_view lookup(const IPAddress& address) const {
        return address.v6 ? lookup6(address.number6) : lookup(address.v4);
    }

    //! IPv4 ranges (rows of the table, neighbours of one country counted apart).
    std::size_t size() const { return starts_.size(); }
    //! IPv6 ranges.
    std::size_t size6() const { return starts6_.size(); }

private:
    std::vector<std::uint32_t> starts_;
    std::vector<std::uint16_t> countries_;
    std::vector<std::uint32_t> blocks_;  // per 65,536 addresses: the first range at or past the block
    std::vector<IPv6Number> starts6_;
    std::vector<std::uint16_t> countries6_;
    // The first 64 bits of every 16th IPv6 range start: searched first, small enough to stay in cache.
    std::vector<std::uint64_t> sample6_;
    std::vector<std::string> names_;
};

//! The table of a file, loaded once and loaded again when the file's size or
//! modification time changes (checked at most once a second). Thread-safe.
std::shared_ptr<const CountryTable> CountryTableFor(const std::string& path);

//! The country lookup on the table file at `tablePath` (`LogLocation` + "ip2nation.csv").
std::string GetCountry(const std::string& tablePath, std::uint32_t number);
std::string GetCountry(const std::string& tablePath, const IPAddress& address);

}  // namespace vantorial::logs
