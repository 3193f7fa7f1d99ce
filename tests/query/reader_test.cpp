// Reading logs: W3C directives and layouts, malformed lines, CSV typing, and
// the country lookup's range query.
#include "logs/w3c_values.hpp"
#include "query/column_cache.hpp"
#include "query/log_file.hpp"
#include "query/table.hpp"

#include <filesystem>
#include "test_util.hpp"

#include <gtest/gtest.h>

namespace vantorial::query {
namespace {

using test::Rows;
using test::run;

// A second #Fields line replaces the layout for the lines after it; #Remark lines and the empty
// line are neither rows nor skipped lines.
TEST(W3CReader, LaterFieldsLineSwitchesLayout) {
    test::TempDir dir;
    std::string log = dir.write("mixed.log",
                                "#Software: test\n#Version: 1.0\n#Fields: date time c-ip sc-status\n"
                                "2014-10-01 10:00:00 1.1.1.1 200\n"
                                "#Remark: reconfigured\n"
                                "#Fields: date time sc-status cs-uri-stem\n"
                                "2014-10-02 11:00:00 404 /new\n"
                                "\n"
                                "2014-10-03 12:00:00 200 /other\n");
    // Starts nonzero so that the expected 0 shows run writes the count rather than leaving it
    // alone.
    std::uint64_t skipped = 1;
    Rows rows = run("SELECT date, c-ip, sc-status, cs-uri-stem FROM '" + log + "'", InputFormat::W3C, nullptr, &skipped);
    // A column the current layout lacks reads as empty text: c-ip after the switch, cs-uri-stem
    // before it.
    EXPECT_EQ(rows, (Rows{{"2014-10-01", "1.1.1.1", "200", ""}, {"2014-10-02", "", "404", "/new"},
                          {"2014-10-03", "", "200", "/other"}}));
    EXPECT_EQ(skipped, 0u);
}

TEST(W3CReader, MalformedLinesAreSkippedAndCounted) {
    test::TempDir dir;
    // 3 MiB of one character, longer than the 1 MiB line limit that LinesAcrossReadWindows probes,
    // so this line is skipped.
    std::string longLine(3u << 20, 'x');
    std::string log = dir.write("bad.log", test::kHeader +
                                               test::record("2014-10-01", "10:00:00", "1.1.1.1", "/a", "200", "5", "ua") +
                                               "2014-10-01 10:00:00 too few values\r\n" +
                                               test::record("2014-10-01", "10:00:00", "1.1.1.1", "/a", "200", "5", "ua x") +
                                               test::record("2014-13-01", "10:00:00", "1.1.1.1", "/a", "200", "5", "ua") +
                                               test::record("2014-10-01", "25:00:00", "1.1.1.1", "/a", "200", "5", "ua") +
                                               test::record("2014-10-01", "10:00:00", "1.1.1.1", "/a", "OK", "5", "ua") +
                                               longLine + "\r\n" +
                                               test::record("2014-10-02", "10:00:00", "1.1.1.1", "/b", "200", "2.5", "ua"));
    std::uint64_t skipped = 0;
    Rows rows = run("SELECT cs-uri-stem, sc-bytes FROM '" + log + "'", InputFormat::W3C, nullptr, &skipped);
    EXPECT_EQ(rows, (Rows{{"/a", "5"}, {"/b", "2.5"}}));
    // The six skipped lines are: too few values, one value too many (the agent 'ua x' splits in
    // two), month 13, hour 25, a non-numeric status, and the overlong line.
    EXPECT_EQ(skipped, 6u);
}

// The writers of combined logs check each record with logs::W3CRecordCheck so
// that what they count is what the reader keeps: the two agree line by line.
TEST(W3CReader, KeepsTheLinesTheWritersCheckKeeps) {
    test::TempDir dir;
    const std::string fields = "#Fields: date time c-ip sc-status sc-bytes time-taken cs-uri-stem SC-Status";
    // Built from the same #Fields text each file below starts with, so the check and the reader
    // work from one layout.
    const logs::W3CRecordCheck check(fields);
    // Per the table, seconds may be 60 but not 61, and a fraction needs digits after its dot.
    // Hours need two digits and stay below 24. Dates must exist, so 29 February only counts in a
    // leap year. Numbers may carry a sign or an exponent, or pass the 64-bit range, but hex, inf
    // and values beyond a double are refused. Runs of tabs or spaces and blanks at either end only
    // separate values. A carriage return before or inside a value keeps the line, but a trailing
    // one does not stand in for the missing eighth value.
    const std::pair<const char*, bool> cases[] = {
        {"2014-10-01 10:00:00 1.1.1.1 200 5 0.25 /a x", true},  // a repeated name is not typed again
        {"2014-10-01\t10:00:00  1.1.1.1 200 5 0.25 /a 200", true},
        {" 2014-10-01 10:00:00 1.1.1.1 200 5 0.25 /a 200\t", true},
        {"2014-10-01 10:00:00 1.1.1.1 - - - /a -", true},
        {"2014-10-01 10:00:00 1.1.1.1 200 5 0.25 /a", false},
        {"2014-10-01 10:00:00 1.1.1.1 200 5 0.25 /a 200 extra", false},
        {"2014-10-01 10:00:60 1.1.1.1 200 5 0.25 /a 200", true},
        {"2014-10-01 10:00:61 1.1.1.1 200 5 0.25 /a 200", false},
        {"2014-10-01 23:59:59.125 1.1.1.1 200 5 0.25 /a 200", true},
        {"2014-10-01 10:00:00. 1.1.1.1 200 5 0.25 /a 200", false},
        {"2014-10-01 24:00:00 1.1.1.1 200 5 0.25 /a 200", false},
        {"2014-10-01 9:00:00 1.1.1.1 200 5 0.25 /a 200", false},
        {"2016-02-29 10:00:00 1.1.1.1 200 5 0.25 /a 200", true},
        {"2015-02-29 10:00:00 1.1.1.1 200 5 0.25 /a 200", false},
        {"2014-04-31 10:00:00 1.1.1.1 200 5 0.25 /a 200", false},
        {"2014-10-01T10:00:00 1.1.1.1 200 5 0.25 /a 200 x", false},
        {"2014-10-01 10:00:00 1.1.1.1 +200 1e5 -1 /a 200", true},
        {"2014-10-01 10:00:00 1.1.1.1 200 9223372036854775808 0.25 /a 200", true},
        {"2014-10-01 10:00:00 1.1.1.1 200 0x10 0.25 /a 200", false},
        {"2014-10-01 10:00:00 1.1.1.1 200 inf 0.25 /a 200", false},
        {"2014-10-01 10:00:00 1.1.1.1 200 5 1e999 /a 200", false},
        {"2014-10-01 10:00:00 1.1.1.1 2OO 5 0.25 /a 200", false},
        {"#2014-10-01 10:00:00 1.1.1.1 200 5 0.25 /a 200", false},  // a directive, not a record
        // values across 16-byte blocks; carriage returns where a value starts and inside one
        {"2014-10-01 10:00:00 1.1.1.1 200 5 0.25 /a/long/path/that/crosses/several/blocks 200", true},
        {"2014-10-01 10:00:00 1.1.1.1 200 5 0.25 /a/long/path/that/crosses/several/blocks   x", true},
        {"2014-10-01\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t10:00:00 1.1.1.1 2OO 5 0.25 /a 200", false},
        {"2014-10-01 10:00:00 \r1.1.1.1 200 5 0.25 /a\rb 200", true},
        {"2014-10-01 10:00:00 1.1.1.1 200 5 0.25 \r /a 200", true},
        {"2014-10-01 10:00:00 1.1.1.1 200 5 0.25 /a \r", false},
    };
    // Numbers the per-case files so each read opens a file holding only that case's line.
    int k = 0;
    for (const auto& [line, kept] : cases) {
        std::string why;
        EXPECT_EQ(check.check(line, why), kept) << line << ": " << why;
        const std::string log =
            dir.write("one" + std::to_string(k++) + ".log", "#Version: 1.0\r\n" + fields + "\r\n" + line + "\r\n");
        // The reader must agree with the check: one row when the check keeps the line, none when
        // it rejects it.
        EXPECT_EQ(readW3CLog(log)->rows, kept ? 1u : 0u) << line;
    }
}

TEST(W3CReader, LargeLogParsedInChunksMatchesLineByLine) {
    // Large enough for several parse chunks, with a layout change before the middle,
    // so that later chunks must be read again with the new layout.
    test::TempDir dir;
    std::string text = test::kHeader;
    const int n = 100000;
    std::int64_t bytes = 0;
    for (int i = 0; i < n; ++i) {
        // The switch comes before row 12500. Rows after it have sc-bytes but no cs-uri-stem, so
        // COUNT(cs-uri-stem) below is n / 8 = 12500.
        if (i == n / 8) text += "#Fields: date time sc-bytes c-ip\r\n";
        // Days cycle 01 to 30, with a leading zero while i % 30 is below 9.
        std::string day = "2014-10-" + std::string(i % 30 < 9 ? "0" : "") + std::to_string(i % 30 + 1);
        if (i >= n / 8) {
            text += day + " 10:00:00 " + std::to_string(i) + " 10.0.0." + std::to_string(i % 7) + "\r\n";
        } else {
            text += test::record(day, "10:00:00", "10.0.0." + std::to_string(i % 7), "/p" + std::to_string(i % 1000),
                                 "200", std::to_string(i), "agent+" + std::to_string(i % 13) + "+" + std::string(100, 'z'));
        }
        // Each row's sc-bytes is i in both layouts, so the expected sum is 0 + 1 + ... + 99999 =
        // 4999950000.
        bytes += i;
    }
    std::string log = dir.write("big.log", text);
    // Over 4 MiB, so the file spans more than one parse chunk.
    ASSERT_GT(text.size(), 4u << 20);
    EXPECT_EQ(run("SELECT COUNT(*), SUM(sc-bytes), COUNT(cs-uri-stem) FROM '" + log + "'"),
              (Rows{{std::to_string(n), std::to_string(bytes), std::to_string(n / 8)}}));
    Rows byIp = run("SELECT c-ip, COUNT(*) FROM '" + log + "' GROUP BY c-ip ORDER BY c-ip ASC");
    ASSERT_EQ(byIp.size(), 7u);
    EXPECT_EQ(byIp[0], (std::vector<std::string>{"10.0.0.0", std::to_string((n + 6) / 7)}));
}

TEST(W3CReader, ValuesOfEveryLengthKeepTheirOwnText) {
    // Texts around the short-value limits (8 and 16 bytes), texts equal in
    // their first bytes but not in length, and enough distinct ones for the
    // lookup tables to grow large; the last value ends the file without a
    // line feed.
    test::TempDir dir;
    std::vector<std::string> values;
    // 70 texts from lengths 1 to 24: all a's, a's ending in b, and b followed by a's. Each shares
    // a length or a prefix with its neighbours.
    for (int len = 1; len <= 24; ++len) {
        values.push_back(std::string(std::size_t(len), 'a'));
        if (len == 1) continue;
        values.push_back(std::string(std::size_t(len - 1), 'a') + 'b');
        values.push_back('b' + std::string(std::size_t(len - 1), 'a'));
    }
    // 60000 more texts, distinct because the products i * 7919 are, each after 0 to 11 slashes so
    // their lengths vary.
    for (int i = 0; i < 60000; ++i) {
        std::string v = std::to_string(i * 7919);
        v = std::string(std::size_t(i % 12), '/') + v;
        values.push_back(v);
    }
    std::string text = "#Fields: c-ip cs-uri-stem\n";
    std::vector<std::pair<std::string, std::string>> expected;
    for (std::size_t r = 0; r < 2 * values.size(); ++r) {
        // Each value twice, followed by other bytes the second time.
        const std::size_t shift = r >= values.size() ? 7 : 0;
        // There are 60070 values and 31 shares no factor with that count, so r * 31 reaches every
        // value once per pass and each value appears as a c-ip.
        const std::string& ip = values[(r * 31 + shift) % values.size()];
        const std::string& uri = values[(r + shift) % values.size()];
        text += ip + " " + uri + "\n";
        expected.emplace_back(ip, uri);
    }
    text += "x 12345678";
    expected.emplace_back("x", "12345678");
    ASSERT_LT(text.size(), 4u << 20);  // one chunk, so the tables grow in one parser
    auto table = readW3CLog(dir.write("lengths.log", text));
    ASSERT_EQ(table->rows, expected.size());
    const Column& ip = table->columns[std::size_t(table->byName.at("c-ip"))];
    const Column& uri = table->columns[std::size_t(table->byName.at("cs-uri-stem"))];
    std::size_t wrong = 0;
    // Each row's code is turned back into text through its column's dictionary and compared with
    // what was written.
    for (std::size_t r = 0; r < expected.size(); ++r)
        if (ip.dict.text(ip.codes[r]) != expected[r].first || uri.dict.text(uri.codes[r]) != expected[r].second)
            ++wrong;
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(ip.dict.size(), values.size() + 2);  // and null, and "x"
}

// Three inputs: line ends made of a lone carriage return; a UTF-8 byte-order mark that must not
// leak into the #Fields line, while non-ASCII bytes in values stay as written; and UTF-16
// little-endian text introduced by FF FE.
TEST(W3CReader, ByteOrderMarksAndLineEnds) {
    test::TempDir dir;
    std::string crOnly = dir.write("cr.log", "#Fields: date cs-uri-stem\r2014-10-01 /a\r2014-10-02 /b\r");
    EXPECT_EQ(run("SELECT cs-uri-stem FROM '" + crOnly + "'"), (Rows{{"/a"}, {"/b"}}));
    std::string utf8 = dir.write("bom.log", "\xEF\xBB\xBF#Fields: date cs-uri-stem\n2014-10-01 /caf\xC3\xA9\n");
    EXPECT_EQ(run("SELECT cs-uri-stem FROM '" + utf8 + "'"), (Rows{{"/caf\xC3\xA9"}}));
    std::string wide = "\xFF\xFE";
    // Following each ASCII byte with a zero byte yields its UTF-16 little-endian form.
    for (char c : std::string("#Fields: date\r\n2014-01-02\r\n")) {
        wide += c;
        wide += '\0';
    }
    std::string utf16 = dir.write("utf16.log", wide);
    EXPECT_EQ(run("SELECT date FROM '" + utf16 + "'"), (Rows{{"2014-01-02"}}));
}

// Header names lose the blank after each comma, and quoted fields may hold doubled quotes. The
// one-field line does not fit the header, so it is skipped.
TEST(CsvReader, HeaderTypingAndQuotes) {
    test::TempDir dir;
    std::string csv = dir.write("t.csv", "IP, Country, Code\r\n16777216, \"Australia\", au\r\n"
                                         "1000, \"United States\", 12\r\n"
                                         "bad line\r\n"
                                         "3000000000, \"Say \"\"Hi\"\"\", \r\n");
    std::uint64_t skipped = 0;
    Rows rows = run("SELECT Country, IP, Code FROM '" + csv + "' WHERE IP > 999 ORDER BY IP ASC", InputFormat::CSV,
                    nullptr, &skipped);
    // IP is numeric (numeric order); Code mixes text and numbers, so it stays text.
    EXPECT_EQ(rows, (Rows{{"United States", "1000", "12"}, {"Australia", "16777216", "au"},
                          {"Say \"Hi\"", "3000000000", ""}}));
    EXPECT_EQ(skipped, 1u);
    // As text, 'au' sorts above '5' while '12' and the empty code sort below it, so exactly one
    // row passes.
    EXPECT_EQ(run("SELECT COUNT(*) FROM '" + csv + "' WHERE Code > '5'", InputFormat::CSV), (Rows{{"1"}}));
}

// The country lookup: the last range starting strictly below the address.
TEST(CsvReader, CountryRangeQuery) {
    test::TempDir dir;
    std::string table = dir.write("ip2nation.csv", "IP, Country\r\n0, \"Reserved\"\r\n16777216, \"Australia\"\r\n"
                                                   "16777216, \"Duplicate\"\r\n16777472, \"China\"\r\n"
                                                   "33554432, \"\"\r\n3758096384, \"Reserved\"\r\n");
    // Returns the row with the highest IP that still meets the comparison against the given
    // number.
    auto lookup = [&](const std::string& cmp, const std::string& number) {
        return run("SELECT TOP 1 Country, IP FROM '" + table + "' WHERE IP " + cmp + " " + number + " ORDER BY IP DESC",
                   InputFormat::CSV);
    };
    EXPECT_EQ(lookup("<", "16777216"), (Rows{{"Reserved", "0"}}));
    EXPECT_EQ(lookup("<", "16777217"), (Rows{{"Australia", "16777216"}}));
    // With <= the two rows at 16777216 tie, and the earlier one in the file, Australia, comes
    // first.
    EXPECT_EQ(lookup("<=", "16777216"), (Rows{{"Australia", "16777216"}}));
    EXPECT_EQ(lookup("<", "16777473"), (Rows{{"China", "16777472"}}));
    // A quoted empty country comes back as empty text.
    EXPECT_EQ(lookup("<", "33554433"), (Rows{{"", "33554432"}}));
    EXPECT_EQ(lookup("<", "4294967295"), (Rows{{"Reserved", "3758096384"}}));
    // No range starts below 0, so there is no row.
    EXPECT_EQ(lookup("<", "0"), Rows{});
    // The same answers from the full scan (a condition the index does not take).
    for (std::string n : {"1", "16777216", "16777217", "16777300", "33554433", "4294967295"}) {
        Rows scan = run("SELECT TOP 1 Country, IP FROM '" + table + "' WHERE IP < " + n +
                            " AND 1 = 1 ORDER BY IP DESC",
                        InputFormat::CSV);
        EXPECT_EQ(scan, lookup("<", n)) << n;
    }
    // In ascending order the tied rows also keep file order.
    EXPECT_EQ(run("SELECT TOP 2 Country FROM '" + table + "' WHERE IP >= 16777216 ORDER BY IP ASC", InputFormat::CSV),
              (Rows{{"Australia"}, {"Duplicate"}}));
}

}  // namespace
}  // namespace vantorial::query

namespace vantorial::query {
namespace {

// Cuts the file short once the reader knows its size, as another process
// truncating the log while `serve` or `query` reads it would.
struct CutWhenOpened {
    // Installs a hook that gets the log's path; it shrinks the file to keep bytes.
    explicit CutWhenOpened(std::uintmax_t keep) {
        detail::logOpenedHook = [keep](const std::string& path) { std::filesystem::resize_file(path, keep); };
    }
    // Clearing the hook on destruction stops it from cutting later reads, including the final
    // check below.
    ~CutWhenOpened() { detail::logOpenedHook = nullptr; }
};

TEST(LogFile, FileCutShortWhileReadIsAnErrorNamingIt) {
    test::TempDir dir;
    std::string text = test::kHeader;
    for (int i = 0; i < 60000; ++i)  // several read windows and parse chunks
        text += test::record("2014-10-01", "10:00:00", "1.1.1.1", "/p" + std::to_string(i), "200", "5", "ua");
    // One CSV row whose first field is 200000 digits long, so cutting at 1000 bytes ends the file
    // inside that row.
    const std::string csvText = "IP, Country\r\n" + std::string(200000, '1') + ", \"x\"\r\n";
    const std::string log = dir.path("cut.log"), csv = dir.path("cut.csv");
    struct Case {
        std::string path;
        InputFormat format;
        std::uintmax_t keep;
    } cases[] = {
        {log, InputFormat::W3C, 0},
        {log, InputFormat::W3C, 100},
        {log, InputFormat::W3C, text.size() / 2},
        {log, InputFormat::W3C, text.size() - 1},
        {csv, InputFormat::CSV, 1000},
    };
    for (const auto& c : cases) {
        // Cleared so the query reads the freshly written file rather than answering from a cached
        // read of the same path.
        ClearColumnCache();
        // Rewritten for each case because the previous case left it truncated.
        dir.write(c.format == InputFormat::W3C ? "cut.log" : "cut.csv", c.format == InputFormat::W3C ? text : csvText);
        {
            CutWhenOpened cut(c.keep);
            try {
                run("SELECT COUNT(*) FROM '" + c.path + "'", c.format);
                // Reached only when run returned normally. An exception other than IoError escapes
                // and fails the test.
                ADD_FAILURE() << "no error for " << c.path << " cut to " << c.keep;
            } catch (const IoError& e) {
                // The message must quote the path and say the file was cut short.
                EXPECT_NE(std::string(e.what()).find("'" + c.path + "'"), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find("cut short"), std::string::npos) << e.what();
            }
        }
    }
    // Nothing of the failed read was kept: the file as it is now reads normally.
    dir.write("cut.log", text);
    EXPECT_EQ(run("SELECT COUNT(*) FROM '" + log + "'"), (Rows{{"60000"}}));
}

// Lines that cross the reader's windows, lines at and just over the length
// limit, and the three kinds of line end.
TEST(LogFile, LinesAcrossReadWindows) {
    test::TempDir dir;
    // The 1 MiB line-length limit that the end of each file probes.
    const std::size_t limit = 1u << 20;
    for (std::string eol : {"\n", "\r\n", "\r"}) {
        std::string text = "#Fields: date cs-uri-stem" + eol;
        int rows = 0;
        // Filler lines of varying length (i * 7919 % 5000 a's) until the text passes 5 MiB, so
        // many lines straddle read windows. rows counts them.
        for (int i = 0; text.size() < (5u << 20); ++i, ++rows)
            text += "2014-10-01 /p" + std::string(std::size_t(i * 7919 % 5000), 'a') + eol;
        // "2014-10-01 " is 11 bytes: a line of exactly the limit is read, one byte more is not.
        text += "2014-10-01 /" + std::string(limit - 12, 'b') + eol;
        // This line is limit + 1 bytes before its line end, so it must be skipped.
        text += "2014-10-01 /" + std::string(limit - 11, 'c') + eol;
        text += "2014-10-01 /last" + eol;
        const std::string log = dir.write("w.log", text);
        ClearColumnCache();
        std::uint64_t skipped = 0;
        Rows r = run("SELECT COUNT(*), MAX(STRLEN(cs-uri-stem)) FROM '" + log + "'", InputFormat::W3C, nullptr,
                     &skipped);
        // The count is the filler plus the limit-length line and /last. The longest stem is the
        // slash plus limit - 12 b's, which is limit - 11 characters.
        EXPECT_EQ(r, (Rows{{std::to_string(rows + 2), std::to_string(limit - 11)}})) << "line end " << eol.size();
        EXPECT_EQ(skipped, 1u);
        // The line after the overlong one is read from its own start, not swallowed with the
        // skipped line.
        EXPECT_EQ(run("SELECT COUNT(*) FROM '" + log + "' WHERE cs-uri-stem = '/last'"), (Rows{{"1"}}));
    }
}

}  // namespace
}  // namespace vantorial::query
