// Where a country table comes from. The ip2nation dump ("ip2nation.sql" in the
// data folder) is used when the user has one; otherwise the table is built from
// the country data installed beside the programs: the IPv4 and IPv6 ranges of
// the ip-location-db "geo-whois-asn-country" package (one "first,last,CC" line
// per range, ascending; data of the regional internet registries, CC BY 4.0,
// NRO), with country names from Debian's iso-codes (ISO 3166-1). Each range
// becomes a row of the same "ip2nation.csv" form, gaps between ranges rows of
// no country. A note beside the table ("ip2nation.source") says which source
// and which date the table has.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "country.hpp"

namespace vantorial::logs {

inline constexpr std::string_view kCountrySourceName = "ip2nation.source";
inline constexpr std::string_view kCountryDataIPv4 = "geo-whois-asn-country-ipv4.csv";
inline constexpr std::string_view kCountryDataIPv6 = "geo-whois-asn-country-ipv6.csv";
//! The folder of iso-codes' JSON files ("iso_3166-1.json", and "iso_3166-3.json"
//! for codes withdrawn since).
inline constexpr std::string_view kIsoCodesFolder = "/usr/share/iso-codes/json";

//! Builds the table at `tablePath` from the two range files in `countryData`
//! (and its "package.json", which gives the data's version) and returns its
//! source text. A code that iso-codes does not name keeps its code as its name.
//! Throws IoError naming the file when one cannot be read, FormatError naming
//! the file and line of a range that cannot be read (a bad address, a bad
//! code, a range out of order or overlapping the one before) or when a file
//! holds no range, CountryBuildCancelled when `progress` stops it; the earlier
//! table is kept in every such case.
std::string BuildCountryTableFromData(const std::string& countryData, const std::string& tablePath,
                                      const CountryProgress& progress,
                                      const std::string& isoCodes = std::string(kIsoCodesFolder));

//! Builds the table at `tablePath` from "ip2nation.sql" in `dataFolder` when it is
//! there (an empty `dataFolder`: never), else from the country data in
//! `countryData`; writes the source note beside the table and returns its text.
std::string BuildCountryTable(const std::string& dataFolder, const std::string& tablePath,
                              const std::string& countryData, const CountryProgress& progress);

//! Makes sure the country table at `tablePath` exists, the one way every run that tags
//! countries gets its table (the window's question, a cloud run, a local run): when no file
//! is there, `building` is called and the table is built as BuildCountryTable does. Returns
//! the source text of a table built now; empty when one was there (or the path cannot be
//! looked at, which reading the table then names). Throws as BuildCountryTable does.
std::string EnsureCountryTable(const std::string& dataFolder, const std::string& tablePath,
                               const std::string& countryData, const CountryProgress& progress,
                               const std::function<void()>& building = {});

//! The source note of the table at `tablePath`: what BuildCountryTable wrote, or
//! the table's own date when it was made otherwise; empty when there is no table.
std::string CountryTableSource(const std::string& tablePath);

}  // namespace vantorial::logs
