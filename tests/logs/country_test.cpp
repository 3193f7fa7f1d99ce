#include "logs/country.hpp"
#include "logs/country_sources.hpp"
#include "logs/error.hpp"
#include "logs/text_lines.hpp"
#include "../support/temp_dir.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using namespace vantorial::logs;

TEST(GetIPNumber, Cases) {
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"0.0.1.2", 258},
        {"1.0.0.0", 16777216},
        {"255.255.255.255", 0xFFFFFFFFu},
        {"192.0.2.1", 3221225985u},
    };
    for (auto [ip, n] : cases) EXPECT_EQ(GetIPNumber(ip), n) << ip;
    // Exactly four parts of 0 to 255: a part over 255 must not wrap into another address.
    for (const char* bad : {"1.2.3", "", "a.b.c.d", "1..2.3", "1.2.3.-4", "1.2.3.4x", "host.example.com", "0.0.1.2.9",
                            "0.0.1.256", "256.1.1.1", "1.2.3.4.5", "999.999.999.999", "1.2.3.4.", "4294967296.0.0.1"})
        EXPECT_THROW(GetIPNumber(bad), vantorial::FormatError) << bad;
}

class CountryFiles : public ::testing::Test {
protected:
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vantorial-country-" + std::to_string(::getpid()));
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(CountryFiles, BuildsTheTableFromTheDump) {
    auto table = (dir / "ip2nation.csv").string();
    UpdateCountryDatabase(std::string(VANTORIAL_FIXTURES) + "/logs/ip2nation.sql", table);
    EXPECT_EQ(ReadFileBytes(table),
              "IP, Country\r\n"
              "0, \"United States\"\r\n"
              "16777216, \"Australia\"\r\n"
              "16777472, \"China\"\r\n"
              "3221225984, \"Cote D'Ivoire\"\r\n"
              "3221226240, \"\"\r\n");  // a code without a country line
}

TEST_F(CountryFiles, MissingDumpWritesNothing) {
    auto table = (dir / "ip2nation.csv").string();
    EXPECT_THROW(UpdateCountryDatabase((dir / "none.sql").string(), table), vantorial::IoError);
    EXPECT_FALSE(std::filesystem::exists(table));
}

// The window's, the About box's and the analysis run's build: a dump that yields
// no ranges never replaces the table there is, and no source note is written.
TEST(CountrySources, ADumpWithoutRangesKeepsTheTable) {
    const vantorial::test::TempDir dir;
    const std::string table = dir / "ip2nation.csv", earlier = "IP, Country\r\n0, \"Earlier\"\r\n";
    WriteFileAtomic(table, earlier);
    for (const std::string dump : {"", "-- ip2nation dump\nDROP TABLE IF EXISTS ip2nation;\n",
                                   "\x7F"
                                   "ELF\x01\x02 garbage\n"}) {
        WriteFileAtomic(dir / "ip2nation.sql", dump);
        try {
            BuildCountryTable(dir.path.string(), table, dir / "no-GeoIP.dat", {});
            ADD_FAILURE() << "built from " << dump;
        } catch (const vantorial::FormatError& e) {
            EXPECT_NE(std::string(e.what()).find(dir / "ip2nation.sql"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("no address ranges"), std::string::npos) << e.what();
        }
        EXPECT_EQ(ReadFileBytes(table), earlier);
        EXPECT_FALSE(std::filesystem::exists(dir / std::string(kCountrySourceName)));
    }
}

TEST(CountryLookup, RangeStartsBelongToTheirRange) {
    auto t = CountryTable::parse("IP, Country\r\n100, \"A\"\r\n200, \"B B\"\r\n300, \"C\"\r\n");
    const std::pair<std::uint32_t, const char*> cases[] = {
        {99, ""}, {100, "A"}, {199, "A"}, {200, "B B"}, {299, "B B"}, {300, "C"}, {0xFFFFFFFFu, "C"}, {0, ""},
    };
    for (auto [n, c] : cases) EXPECT_EQ(t.lookup(n), c) << n;
}

TEST(CountryLookup, UnsortedTableIsSorted) {
    auto t = CountryTable::parse("IP, Country\n300, \"C\"\n100, \"A\"\n");
    EXPECT_EQ(t.lookup(150), "A");
    EXPECT_THROW(CountryTable::parse("IP, Country\nabc, \"A\"\n"), vantorial::FormatError);
    EXPECT_THROW(CountryTable::parse("IP, Country\n0, \"A\tB\"\n"), vantorial::FormatError);  // a table made by hand
}

TEST_F(CountryFiles, TableIsLoadedAgainWhenTheFileChanges) {
    auto path = (dir / "ip2nation.csv").string();
    WriteFileAtomic(path, "IP, Country\r\n0, \"A\"\r\n");
    EXPECT_EQ(GetCountry(path, 5), "A");
    WriteFileAtomic(path, "IP, Country\r\n0, \"Bee\"\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(GetCountry(path, 5), "Bee");
    EXPECT_THROW(GetCountry((dir / "missing.csv").string(), 5), vantorial::IoError);
}

// The table of a fresh install: Debian's GeoIP.dat walked into the same form.
TEST(CountrySources, GeoIPDatabaseBecomesATable) {
    const std::string geoip(vantorial::logs::kGeoIPDatabasePath);
    if (!vantorial::logs::GeoIPSupported() || ::access(geoip.c_str(), R_OK) != 0)
        GTEST_SKIP() << geoip << " is not installed (Debian package geoip-database) or libGeoIP is missing";
    const auto dir = std::filesystem::temp_directory_path() / ("vantorial-geoip-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string table = (dir / "ip2nation.csv").string();
    const std::string source = vantorial::logs::BuildCountryTable(dir.string(), table, geoip, {});
    EXPECT_NE(source.find("Debian geoip-database"), std::string::npos) << source;
    EXPECT_NE(source.find("data of 20"), std::string::npos) << source;
    EXPECT_EQ(vantorial::logs::CountryTableSource(table), source);
    const auto t = vantorial::logs::CountryTable::load(table);
    EXPECT_GT(t.size(), 10000u);
    EXPECT_EQ(t.lookup(vantorial::logs::GetIPNumber("8.8.8.8")), "United States");
    EXPECT_EQ(t.lookup(vantorial::logs::GetIPNumber("10.1.2.3")), "");  // private: no country
    std::filesystem::remove_all(dir);
}
