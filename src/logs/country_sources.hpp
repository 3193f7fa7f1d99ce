// Where a country table comes from. The ip2nation dump ("ip2nation.sql" in the
// data folder) is used when the user has one; otherwise the table is built from
// Debian's geoip-database (GeoIP.dat, read through libGeoIP): the IPv4 space is
// walked range by range, each range written as its first address number and its
// country name, in the same "ip2nation.csv" form. A note beside the table
// ("ip2nation.source") says which source and which date the table has.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "country.hpp"

namespace vantorial::logs {

inline constexpr std::string_view kGeoIPDatabasePath = "/usr/share/GeoIP/GeoIP.dat";
inline constexpr std::string_view kCountrySourceName = "ip2nation.source";

//! True when this build can read GeoIP.dat (it was built with libGeoIP).
bool GeoIPSupported();

//! Builds the table at `tablePath` from GeoIP.dat and returns its source text.
//! Throws IoError naming the file when it cannot be read, CountryBuildCancelled
//! when `progress` stops it; the earlier table is kept in both cases.
std::string BuildCountryTableFromGeoIP(const std::string& geoipPath, const std::string& tablePath,
                                       const CountryProgress& progress);

//! Builds the table at `tablePath` from "ip2nation.sql" in `dataFolder` when it is
//! there, else from `geoipPath`; writes the source note beside the table and
//! returns its text.
std::string BuildCountryTable(const std::string& dataFolder, const std::string& tablePath,
                              const std::string& geoipPath, const CountryProgress& progress);

//! Makes sure the country table at `tablePath` exists, the one way every run that tags
//! countries gets its table (the window's question, a cloud run, a local run): when no file
//! is there, `building` is called and the table is built as BuildCountryTable does. Returns
//! the source text of a table built now; empty when one was there (or the path cannot be
//! looked at, which reading the table then names). Throws as BuildCountryTable does.
std::string EnsureCountryTable(const std::string& dataFolder, const std::string& tablePath,
                               const std::string& geoipPath, const CountryProgress& progress,
                               const std::function<void()>& building = {});

//! The source note of the table at `tablePath`: what BuildCountryTable wrote, or
//! the table's own date when it was made otherwise; empty when there is no table.
std::string CountryTableSource(const std::string& tablePath);

}  // namespace vantorial::logs
