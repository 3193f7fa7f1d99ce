// vantorial-cli convert / normalize / country, run as a user runs them.
#include "logs/text_lines.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
struct Run {
    int status;
    std::string out, err;
};

Run run(const std::string& args, const std::string& input = "") {
    auto dir = std::filesystem::temp_directory_path() / ("vantorial-cli-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto in = (dir / "in").string(), out = (dir / "out").string(), err = (dir / "err").string();
    vantorial::logs::WriteFileAtomic(in, input);
    std::string cmd = std::string(VANTORIAL_CLI) + " " + args + " <'" + in + "' >'" + out + "' 2>'" + err + "'";
    int st = std::system(cmd.c_str());
    Run r{WIFEXITED(st) ? WEXITSTATUS(st) : -1, vantorial::logs::ReadFileBytes(out),
          vantorial::logs::ReadFileBytes(err)};
    std::filesystem::remove_all(dir);
    return r;
}

const std::string kFixtures = VANTORIAL_FIXTURES;
}  // namespace

TEST(CliLogs, ConvertWritesExactlyTheRecords) {
    auto r = run("convert clf -", "h - - [16/Oct/2014:08:15:00 -0700] \"GET /a.gif HTTP/1.0\" 200 12\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "2014-10-16 15:15:00 h - GET /a.gif - 200 12 - - -\r\n");
    r = run("convert s3 " + kFixtures + "/logs/s3_access.log");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3);
}

TEST(CliLogs, ErrorsNameFileAndLineAndPrintNothing) {
    auto r = run("convert clf -", "h - - [16/Oct/2014:08:15:00 -0700] \"GET / HTTP/1.0\" 200 1\nbroken line\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vantorial-cli: <stdin>: line 2: expected at least 6 fields, found 2\n");

    r = run("convert s3 --add-country " + kFixtures + "/logs/apache_combined.log");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vantorial-cli: " + kFixtures + "/logs/apache_combined.log: line 1: expected at least 18 fields, found 10\n");

    r = run("convert clf /nonexistent/x.log");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vantorial-cli: /nonexistent/x.log: No such file or directory\n");
}

TEST(CliLogs, CountryBuildAndLookup) {
    // A folder of the test's own: a build writes its source note beside the table.
    const auto dir = std::filesystem::temp_directory_path() / ("vantorial-table-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto table = dir / "ip2nation.csv";
    auto r = run("country build " + kFixtures + "/logs/ip2nation.sql " + table.string());
    ASSERT_EQ(r.status, 0) << r.err;
    r = run("country lookup " + table.string() + " 1.0.0.0 1.0.0.255 0.0.0.1 ::1 1.0.1.0");
    EXPECT_EQ(r.status, 0) << r.err;
    // A table of IPv4 ranges only knows no IPv6 address; an IPv4-mapped one is its IPv4 address.
    EXPECT_EQ(r.out, "1.0.0.0\tAustralia\n1.0.0.255\tAustralia\n0.0.0.1\tUnited States\n::1\t\n1.0.1.0\tChina\n");
    r = run("country lookup " + table.string() + " ::ffff:1.0.1.0");
    EXPECT_EQ(r.out, "::ffff:1.0.1.0\tChina\n");
    // A bad address is named on stderr; the others are still printed, and the status says one failed.
    r = run("country lookup " + table.string() +
            " 1.0.0.1 1.2.3 ::1 999.x 256.1.1.1 1.2.3.4.5 999.999.999.999 1.0.1.0 2001:db8::g fe80::1%eth0");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "1.0.0.1\tAustralia\n::1\t\n1.0.1.0\tChina\n");
    for (const char* bad : {"'1.2.3'", "'999.x'", "'256.1.1.1'", "'1.2.3.4.5'", "'999.999.999.999'"})
        EXPECT_NE(r.err.find(std::string(bad) + " is not an IPv4 address"), std::string::npos) << bad << '\n' << r.err;
    for (const char* bad : {"'2001:db8::g'", "'fe80::1%eth0'"})
        EXPECT_NE(r.err.find(std::string(bad) + " is not an IPv6 address"), std::string::npos) << bad << '\n' << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 7) << r.err;
    // What the table holds and where it comes from.
    r = run("country info " + table.string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("source\t" + table.string() + ", made on "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nIPv4 ranges\t5\nIPv6 ranges\t0\n"), std::string::npos) << r.out;
    // Without a dump, the table comes from the country data installed with the program.
    r = run("country build " + table.string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("geo-whois-asn-country"), std::string::npos) << r.out;
    r = run("country info " + table.string());
    EXPECT_NE(r.out.find("source\tip-location-db geo-whois-asn-country"), std::string::npos) << r.out;
    r = run("country lookup " + table.string() + " 2001:4860:4860::8888 8.8.8.8");
    EXPECT_EQ(r.out, "2001:4860:4860::8888\tUnited States\n8.8.8.8\tUnited States\n");
    std::filesystem::remove_all(dir);
}

namespace {
const std::string kCountryLine =
    "INSERT INTO ip2nationCountries (code, iso_code_2, iso_code_3, iso_country, country, lat, lon) VALUES(";
std::string countryLine(const std::string& code, const std::string& name) {
    return kCountryLine + "'" + code + "', 'X', 'XXX', 'X', '" + name + "', 0, 0);\n";
}
std::string rangeLine(const std::string& number, const std::string& code) {
    return "INSERT INTO ip2nation (ip, country) VALUES(" + number + ", '" + code + "');\n";
}

struct Folder {
    std::filesystem::path dir;
    Folder() {
        dir = std::filesystem::temp_directory_path() / ("vantorial-country-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    ~Folder() { std::filesystem::remove_all(dir); }
    std::string write(const std::string& name, const std::string& text) const {
        auto p = (dir / name).string();
        vantorial::logs::WriteFileAtomic(p, text);
        return p;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};
}  // namespace

// Every table the build writes loads in the lookup: names with commas, quotes
// of both kinds and eight-bit characters come back as the dump gave them.
TEST(CliLogs, CountryTableRoundTrip) {
    Folder f;
    // mysqldump's form too: many rows a statement, quotes escaped with a backslash,
    // commas and parentheses inside strings, no column list or the columns in another order.
    const std::string extended =
        "INSERT INTO `ip2nationCountries` VALUES ('de','DE','DEU','Germany','Germany',51,9),"
        "('fr','FR','FRA','France','Fran\\'ce, (la)',46,2),('it','IT','ITA','Italy','It\"aly''s',42,12);\n"
        "INSERT INTO ip2nation (ip, country) VALUES(67108864, 'de'),(83886080, 'fr');\n"
        "INSERT INTO `ip2nation` VALUES (100663296,'it'), (117440512,'de') ;\n"
        "insert into `geo`.`ip2nation` (`country`, `ip`) values ('FR', '134217728');\n";
    const std::string dump =
        f.write("d.sql", countryLine("kr", "Korea, Republic of") + countryLine("ci", "Cote d''Ivoire") +
                             countryLine("qq", "Say \"Hi\"") + countryLine("re", "R\xE9union") + rangeLine("0", "kr") +
                             rangeLine("'16777216'", "ci") + rangeLine("33554432", "QQ") + rangeLine("50331648", "re") +
                             extended + rangeLine("4294967295", "zz"));
    const std::string table = (f.dir / "t.csv").string();
    auto r = run("country build " + dump + " " + table);
    ASSERT_EQ(r.status, 0) << r.err;
    r = run("country lookup " + table +
            " 0.0.0.1 1.0.0.1 2.0.0.1 3.0.0.1 4.0.0.1 5.0.0.1 6.0.0.1 7.0.0.1 8.0.0.1 255.255.255.255");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "0.0.0.1\tKorea, Republic of\n1.0.0.1\tCote d'Ivoire\n2.0.0.1\tSay \"Hi\"\n"
              "3.0.0.1\tR\xE9union\n4.0.0.1\tGermany\n5.0.0.1\tFran'ce, (la)\n6.0.0.1\tIt\"aly's\n"
              "7.0.0.1\tGermany\n8.0.0.1\tFran'ce, (la)\n255.255.255.255\t\n");
    EXPECT_EQ(f.names(), (std::vector<std::string>{"d.sql", "t.csv"}));
}

// A dump line the table could not hold stops the build with its line number;
// the earlier table stays as it was and no temporary file is left.
TEST(CliLogs, CountryBuildNamesTheBadDumpLine) {
    struct Case {
        std::string dump, message;
    } cases[] = {
        {countryLine("au", "Australia") + rangeLine("0", "au") + rangeLine("99999999999", "au"),
         "d.sql: line 3: '99999999999' is not an address number"},
        {countryLine("au", "Australia") + rangeLine("-1", "au"), "d.sql: line 2: '-1' is not an address number"},
        {rangeLine("12abc", "au"), "d.sql: line 1: '12abc' is not an address number"},
        {countryLine("au", "Austr\talia") + rangeLine("0", "au"),
         "d.sql: line 1: the country name 'Austr?alia' holds the control character 0x09"},
        {countryLine("au", "Australia") + "INSERT INTO ip2nation (ip, country) VALUES();\n",
         "d.sql: line 2: a range row with 0 values, expected 2"},
        // Escaped control characters are control characters all the same.
        {countryLine("au", "Austr\\talia") + rangeLine("0", "au"),
         "d.sql: line 1: the country name 'Austr?alia' holds the control character 0x09"},
        {rangeLine("0", "au") + countryLine("au", "Aus\\r\\ntralia"),
         "d.sql: line 2: the country name 'Aus??tralia' holds the control character 0x0D"},
        {countryLine("au", "Australia") + "INSERT INTO ip2nation VALUES (0,'au'),(16777216,'au);\n",
         "d.sql: line 2: a string that does not end on its line"},
        // A dump without its records would make a table that answers nothing.
        {"", "d.sql: no address ranges (rows of INSERT INTO ip2nation) and no country names"},
        {"-- ip2nation dump\nDROP TABLE IF EXISTS ip2nation;\n", "d.sql: no address ranges"},
        {"\x7F"
         "ELF\x02\x01\x01\xFF\xFE garbage\n",
         "d.sql: no address ranges"},
        {rangeLine("0", "au"), "d.sql: no country names (rows of INSERT INTO ip2nationCountries) in it"},
        {countryLine("au", "Australia"), "d.sql: no address ranges (rows of INSERT INTO ip2nation) in it"},
    };
    for (const auto& c : cases) {
        Folder f;
        const std::string dump = f.write("d.sql", c.dump);
        const std::string table = f.write("t.csv", "IP, Country\r\n0, \"Earlier\"\r\n");
        auto r = run("country build " + dump + " " + table);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << '\n' << r.err;
        EXPECT_EQ(r.err.find('\t'), std::string::npos) << r.err;
        EXPECT_EQ(vantorial::logs::ReadFileBytes(table), "IP, Country\r\n0, \"Earlier\"\r\n") << c.message;
        EXPECT_EQ(f.names(), (std::vector<std::string>{"d.sql", "t.csv"})) << c.message;
    }
}

TEST(CliLogs, NormalizeCloudFrontWholeText) {
    auto r = run("normalize cloudfront -", "a\tMozilla/5.0%2520(X11)\tq=%253A\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "a Mozilla/5.0+(X11) q=:\r\n");
}

// ingest: a folder that is missing or holds no file is an error that names it, and no
// combined log is written.
TEST(CliIngest, MissingOrEmptyFolderFailsWithoutOutput) {
    const auto dir = std::filesystem::temp_directory_path() / ("vantorial-cli-ingest-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "empty" / "sub");
    const std::string out = (dir / "combined.log").string();
    for (const auto& [folder, says] : {std::pair{dir / "missing", "does not exist"},
                                       std::pair{dir / "empty", "holds no log files"}}) {
        auto r = run("ingest '" + folder.string() + "' --out '" + out + "'");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("\"" + folder.string() + "\" " + says), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    std::filesystem::remove_all(dir);
}
