#include "logs/country.hpp"
#include "logs/country_sources.hpp"
#include "logs/error.hpp"
#include "logs/text_lines.hpp"
#include "../support/country_source_ranges.hpp"
#include "../support/temp_dir.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <random>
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
            BuildCountryTable(dir.path.string(), table, dir / "no-country-data", {});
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

TEST(CountryAddress, BothFamilies) {
    struct Case {
        const char* text;
        bool ok, v6;
        const char* number;  // IPv4 dotted or IPv6 text of the number read
    };
    const Case cases[] = {
        {"192.0.2.1", true, false, "192.0.2.1"},
        {"2001:db8::1", true, true, "2001:db8::1"},
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", true, true, "2001:db8::1"},
        {"::", true, true, "::"},
        {"::ffff:192.0.2.1", true, false, "192.0.2.1"},  // IPv4-mapped: the IPv4 address
        {"::192.0.2.1", true, true, "::192.0.2.1"},      // IPv4-compatible (deprecated) stays IPv6
        {"fe80::1%eth0", false, false, ""},
        {"[2001:db8::1]", false, false, ""},
        {"2001:db8::g", false, false, ""},
        {"1:2:3:4:5:6:7:8:9", false, false, ""},
        {"256.1.1.1", false, false, ""},
        {"1.2.3.4.5", false, false, ""},
        {"-", false, false, ""},
        {"example.com", false, false, ""},
        {"", false, false, ""},
    };
    for (const Case& c : cases) {
        IPAddress a;
        ASSERT_EQ(ParseIPAddress(c.text, a), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(a.v6, c.v6) << c.text;
        if (c.v6)
            EXPECT_EQ(IPv6Text(a.number6), c.number) << c.text;
        else
            EXPECT_EQ(a.v4, GetIPNumber(c.number)) << c.text;
    }
}

// IPv6 text is read as inet_pton reads it, whatever the text.
TEST(CountryAddress, IPv6AsInetPtonReadsIt) {
    std::vector<std::string> texts = {"::",
                                      "::1",
                                      "1::",
                                      "1::2",
                                      "1:2:3:4:5:6:7:8",
                                      "1:2:3:4:5:6:7::",
                                      "::2:3:4:5:6:7:8",
                                      "1:2:3:4:5:6:7:8:9",
                                      "1:2:3:4:5:6:7:8::",
                                      ":::",
                                      "1:::2",
                                      ":1",
                                      "1:",
                                      "12345::",
                                      "0000:0000::00001",
                                      "::1.2.3.4",
                                      "::ffff:1.2.3.4",
                                      "1:2:3:4:5:6:1.2.3.4",
                                      "1:2:3:4:5:6:7:1.2.3.4",
                                      "::01.2.3.4",
                                      "::1.2.3",
                                      "::1.2.3.04",
                                      "::256.1.1.1",
                                      "fe80::1%eth0",
                                      "FFFF:ffff::",
                                      "g::",
                                      "1::2::3",
                                      ""};
    // And random texts of the characters addresses are made of.
    std::mt19937 random(7);
    const std::string alphabet = "0123456789abcdefABCDEF:::::.";
    for (int i = 0; i < 200000; ++i) {
        std::string t(1 + random() % 24, ' ');
        for (char& c : t) c = alphabet[random() % alphabet.size()];
        texts.push_back(t);
    }
    for (const std::string& t : texts) {
        unsigned char bytes[16];
        const bool want = ::inet_pton(AF_INET6, t.c_str(), bytes) == 1;
        IPv6Number n = 0;
        ASSERT_EQ(ParseIPv6(t, n), want) << t;
        if (!want) continue;
        IPv6Number expected = 0;
        for (unsigned char b : bytes) expected = expected << 8 | b;
        ASSERT_TRUE(n == expected) << t;
    }
}

// IPv6 rows beside IPv4 ones; each family found through its own index, across
// the index's blocks, and a table of IPv4 rows only still reads as it did.
TEST(CountryLookup, IPv6RangesBesideIPv4) {
    const auto t = CountryTable::parse(
        "IP, Country\r\n0, \"\"\r\n16777216, \"Australia\"\r\n"
        "::, \"\"\r\n2001:200::, \"Japan\"\r\n2001:4860::, \"United States\"\r\n"
        "2001:4861::, \"\"\r\n2a00::, \"Europe\"\r\n2a00:1450::, \"Ireland\"\r\n"
        "2a00:1458::, \"Europe\"\r\n");
    EXPECT_EQ(t.size(), 2u);
    EXPECT_EQ(t.size6(), 7u);
    const std::pair<const char*, const char*> cases[] = {
        {"1.0.0.1", "Australia"},
        {"0.1.2.3", ""},
        {"::1", ""},
        {"2001:200::1", "Japan"},
        {"2001:1ff:ffff::", ""},
        {"2001:4860:4860::8888", "United States"},
        {"2001:4861::", ""},
        {"2a00:1450:4001:81a::200e", "Ireland"},
        {"2a00:1457:ffff::", "Ireland"},
        {"2a00:1458::", "Europe"},
        {"2a01::1", "Europe"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "Europe"},
        {"::ffff:1.0.0.1", "Australia"},
    };
    for (auto [text, country] : cases) {
        IPAddress a;
        ASSERT_TRUE(ParseIPAddress(text, a)) << text;
        EXPECT_EQ(t.lookup(a), country) << text;
    }
    // Many ranges within one /64: the search's first 64 bits alone cannot tell them apart.
    std::string dense = "IP, Country\n";
    for (int k = 0; k < 40; ++k)
        dense += "2001:db8::" + std::to_string(100 + k) + ":0, \"R" + std::to_string(k) + "\"\n";
    const auto d = CountryTable::parse(dense);
    for (int k = 0; k < 40; ++k) {
        IPAddress a;
        ASSERT_TRUE(ParseIPAddress("2001:db8::" + std::to_string(100 + k) + ":7", a));
        EXPECT_EQ(d.lookup(a), "R" + std::to_string(k)) << k;
    }
    IPAddress below;
    ASSERT_TRUE(ParseIPAddress("2001:db8::99:ffff", below));
    EXPECT_EQ(d.lookup(below), "");
    EXPECT_THROW(CountryTable::parse("IP, Country\n2001:db8::g, \"A\"\n"), vantorial::FormatError);
    EXPECT_EQ(CountryTable::parse("IP, Country\n0, \"A\"\n").lookup6(1), "");
}

using countrydata::ReadSource;
using countrydata::SourceRanges;

// The table of a fresh install, from the country data installed beside the
// programs: known networks of both families, and every one of 100,000 random
// addresses gives the country the data's own files give.
TEST(CountrySources, InstalledDataBecomesATable) {
    const vantorial::test::TempDir dir;
    const std::string data = VANTORIAL_COUNTRY_DATA_DIR, table = dir / "ip2nation.csv";
    const std::string source = BuildCountryTable(dir.path.string(), table, data, {});
    EXPECT_NE(source.find("geo-whois-asn-country 2.3.2026061719"), std::string::npos) << source;
    EXPECT_NE(source.find("data of 2026-06-17"), std::string::npos) << source;
    EXPECT_EQ(CountryTableSource(table), source);
    const auto t = CountryTable::load(table);
    EXPECT_GT(t.size(), 100000u);
    EXPECT_GT(t.size6(), 50000u);
    const std::pair<const char*, const char*> known[] = {
        {"8.8.8.8", "United States"},  // Google Public DNS
        {"2001:4860:4860::8888", "United States"},
        {"1.1.1.1", "Australia"},   // APNIC's research prefix, lent to Cloudflare
        {"80.128.0.1", "Germany"},  // Deutsche Telekom
        {"2003::1", "Germany"},
        {"2400:4000::1", "Japan"},  // NTT
        {"1.0.16.1", "Japan"},
        {"240e::1", "China"},  // China Telecom
        {"::ffff:8.8.8.8", "United States"},
        {"10.1.2.3", ""},  // private: no country
        {"fd00::1", ""},
    };
    for (auto [text, country] : known) {
        IPAddress a;
        ASSERT_TRUE(ParseIPAddress(text, a)) << text;
        EXPECT_EQ(t.lookup(a), country) << text;
    }

    const SourceRanges v4 = ReadSource(data + "/" + std::string(kCountryDataIPv4), false);
    const SourceRanges v6 = ReadSource(data + "/" + std::string(kCountryDataIPv6), true);
    EXPECT_EQ(v4.unread + v6.unread, 0u);
    // Names by code, as the table has them for the addresses above.
    std::map<std::string, std::string, std::less<>> nameOf = {{"US", "United States"}, {"DE", "Germany"}};
    std::mt19937_64 random(20261213);
    std::size_t checked = 0, named = 0;
    for (int i = 0; i < 100000; ++i) {
        const bool six = i % 10 < 3;
        const SourceRanges& s = six ? v6 : v4;
        // Half inside a range of the data, half anywhere (gaps and unlisted space too).
        IPv6Number n = 0;
        if (i % 2 == 0) {
            const auto& r = s.ranges[random() % s.ranges.size()];
            const IPv6Number span = r.second - r.first;
            const IPv6Number draw = (IPv6Number(random()) << 64) | random();
            n = r.first + (span == ~IPv6Number(0) ? draw : draw % (span + 1));
        } else {
            n = six ? (IPv6Number(random()) << 64) | random() : random() & 0xFFFFFFFFu;
            if (six) n = (n & (~IPv6Number(0) >> 3)) | (IPv6Number(1) << 125);  // within 2000::/3 mostly
        }
        const std::string_view code = s.codeOf(n);
        const std::string_view got = six ? t.lookup6(n) : t.lookup(static_cast<std::uint32_t>(n));
        ++checked;
        if (code.empty()) {
            EXPECT_EQ(got, "") << (six ? IPv6Text(n) : std::to_string(std::uint32_t(n)));
            continue;
        }
        ++named;
        // One code, one name, whatever the address.
        auto [it, added] = nameOf.try_emplace(std::string(code), std::string(got));
        EXPECT_EQ(got, it->second) << code << " at " << (six ? IPv6Text(n) : std::to_string(std::uint32_t(n)));
        EXPECT_FALSE(got.empty()) << code;
    }
    EXPECT_EQ(checked, 100000u);
    EXPECT_GT(named, 50000u);
    EXPECT_GT(nameOf.size(), 150u);
}

// A damaged data file is refused with its file and line; the table there is stays.
TEST(CountrySources, ADamagedSourceIsRefusedWithItsLine) {
    const std::string data = VANTORIAL_COUNTRY_DATA_DIR;
    // The data's own first lines, then one fault each.
    std::string head4, head6;
    for (auto [file, head] : {std::pair{kCountryDataIPv4, &head4}, std::pair{kCountryDataIPv6, &head6}}) {
        LineReader in(data + "/" + std::string(file));
        std::string_view line;
        for (int k = 0; k < 3 && in.next(line); ++k) *head += std::string(line) + "\n";
    }
    struct Case {
        std::string ipv4, ipv6;
        std::size_t line;
        std::string fault;
    };
    const Case cases[] = {
        {head4 + "1.0.8.0,1.0.300.255,CN\n", head6, 4, "ipv4.csv: '1.0.300.255' is not an IPv4 address"},
        {head4 + "0.0.0.0,0.0.0.255,US\n", head6, 4, "ipv4.csv: a range that starts before the one on the line before"},
        {head4 + "9.0.0.0,8.0.0.0,US\n", head6, 4, "ipv4.csv: a range that ends before it starts"},
        {head4 + "9.0.0.0,9.0.0.255,usa\n", head6, 4, "ipv4.csv: 'usa' is not a two-letter country code"},
        {head4 + "9.0.0.0,9.0.0.255\n", head6, 4, "ipv4.csv: a range of 2 values, not 3"},
        {head4, head6 + "2001:db8::x,2001:db8::ffff,NL\n", 4, "ipv6.csv: '2001:db8::x' is not an IPv6 address"},
        {head4, "", 0, "ipv6.csv: no address ranges in it"},
        {"", head6, 0, "ipv4.csv: no address ranges in it"},
    };
    for (const Case& c : cases) {
        const vantorial::test::TempDir dir;
        WriteFileAtomic(dir / std::string(kCountryDataIPv4), c.ipv4);
        WriteFileAtomic(dir / std::string(kCountryDataIPv6), c.ipv6);
        const std::string table = dir / "ip2nation.csv", earlier = "IP, Country\r\n0, \"Earlier\"\r\n";
        WriteFileAtomic(table, earlier);
        try {
            BuildCountryTableFromData(dir.path.string(), table, {});
            ADD_FAILURE() << "built: " << c.fault;
        } catch (const vantorial::FormatError& e) {
            EXPECT_EQ(e.line(), c.line) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << e.what();
        }
        EXPECT_EQ(ReadFileBytes(table), earlier);
    }
}
