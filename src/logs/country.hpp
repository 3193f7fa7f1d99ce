// The country database: the ip2nation dump becomes a two-column CSV table
// ("IP, Country"; one line per range: its first address number, a comma, a
// space and the country name in double quotes), and an address number is
// resolved to the country of the range that starts at or below it. The table
// is held in memory as a sorted array and binary-searched.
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
//! Country text for addresses that are not looked up (IPv6 addresses, host names).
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

    std::size_t size() const { return starts_.size(); }

private:
    std::vector<std::uint32_t> starts_;
    std::vector<std::uint16_t> countries_;
    std::vector<std::string> names_;
    std::vector<std::uint32_t> blocks_;  // per 65,536 addresses: the first range at or past the block
};

//! The table of a file, loaded once and loaded again when the file's size or
//! modification time changes (checked at most once a second). Thread-safe.
std::shared_ptr<const CountryTable> CountryTableFor(const std::string& path);

//! The country lookup on the table file at `tablePath` (`LogLocation` + "ip2nation.csv").
std::string GetCountry(const std::string& tablePath, std::uint32_t number);

}  // namespace vantorial::logs
