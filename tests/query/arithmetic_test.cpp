// Whole-number arithmetic at the edges of 64 bits: no query may end the
// process; a result of arithmetic that does not fit is the real number it
// stands for, and a SUM is exact or, when its total does not fit, an error.
#include "query/column_cache.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <charconv>

namespace vantorial::query {
namespace {

using test::Rows;
using test::run;

std::string real(double d) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

const std::string kMax = "9223372036854775807";
const std::string kMin = "-9223372036854775808";
const std::string kWide = " does not fit in 64 bits: its total lies outside -9223372036854775808..9223372036854775807";

class Arithmetic : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string log;
    void SetUp() override {
        ClearColumnCache();
        log = dir.write("edges.log", test::kHeader +
                                         test::record("2014-10-01", "10:00:00", "1.1.1.1", "/a", "200", kMax, "x") +
                                         test::record("2014-10-01", "10:00:01", "1.1.1.1", "/b", "200", kMax, "x") +
                                         test::record("2014-10-01", "10:00:02", "2.2.2.2", "/c", "200", "1", "x") +
                                         test::record("2014-10-01", "10:00:03", "2.2.2.2", "/d", "404", kMin, "x"));
    }
    //! The first value of the answer, or "error: " and the message.
    std::string one(const std::string& select, const std::string& where = "", const std::string& from = "") {
        try {
            Rows r = run("SELECT " + select + " FROM '" + (from.empty() ? log : from) + "'" +
                         (where.empty() ? "" : " WHERE " + where));
            return r.empty() || r[0].empty() ? "<no row>" : r[0][0];
        } catch (const QueryError& e) {
            return std::string("error: ") + e.what();
        }
    }
};

TEST_F(Arithmetic, IntegerEdgesGiveDefinedResults) {
    const std::string two63 = real(9223372036854775808.0);
    struct Case {
        std::string select, where, want;
    } cases[] = {
        // The quotient that does not fit 64 bits, from a literal and from a column.
        {"DIV(" + kMin + ", -1)", "", two63},
        {"DIV(sc-bytes, -1)", "cs-uri-stem = '/d'", two63},
        {"DIV(sc-bytes, 0)", "cs-uri-stem = '/d'", ""},
        {"DIV(" + kMax + ", -1)", "", "-" + kMax},
        // Rounding down below the lowest integer.
        {"QUANTIZE(sc-bytes, 3)", "cs-uri-stem = '/d'", real(-9223372036854775810.0)},
        {"QUANTIZE(sc-bytes, 1)", "cs-uri-stem = '/d'", kMin},
        // Totals past 64 bits through each path (a column per value, grouped,
        // per row, a constant) are refused, naming the sum.
        {"SUM(sc-bytes)", "sc-bytes > 0", "error: SUM(sc-bytes)" + kWide},
        {"SUM(sc-bytes)", "sc-status = 200 AND cs-uri-stem <> '/c'", "error: SUM(sc-bytes)" + kWide},
        {"SUM(CASE WHEN c-ip = '1.1.1.1' THEN sc-bytes ELSE sc-bytes END)", "sc-bytes > 0",
         "error: SUM(CASE ... END)" + kWide},
        {"SUM(" + kMax + ")", "", "error: SUM(" + kMax + ")" + kWide},
        {"DIV(SUM(sc-bytes), COUNT(*))", "sc-bytes > 0", "error: SUM(sc-bytes)" + kWide},
        // An average is a real number: of the exact total.
        {"AVG(sc-bytes)", "sc-bytes > 0", real(18446744073709551615.0 / 3)},
        // A total that fits stays a whole number, whatever the path.
        {"SUM(sc-bytes)", "cs-uri-stem = '/a' OR cs-uri-stem = '/d'", "-1"},
        {"SUM(CASE WHEN c-ip = '1.1.1.1' THEN sc-bytes ELSE sc-bytes END)", "cs-uri-stem <> '/b'", "0"},
        {"SUM(sc-bytes)", "cs-uri-stem = '/c'", "1"},
    };
    for (const auto& c : cases) EXPECT_EQ(one(c.select, c.where), c.want) << c.select << " WHERE " << c.where;

    // Grouped: one group whose total does not fit fails the query.
    EXPECT_EQ(one("c-ip, SUM(sc-bytes) AS s", "1 = 1 GROUP BY c-ip ORDER BY c-ip"), "error: SUM(sc-bytes)" + kWide);
}

// Totals that leave 64 bits on the way and come back are exact: three of the
// largest and three of the lowest values sum to -3, in any order and grouping.
TEST_F(Arithmetic, SumsThatComeBackInto64BitsAreExact) {
    const std::string edges = dir.write(
        "sums.log", test::kHeader + test::record("2014-10-01", "10:00:00", "1.1.1.1", "/max1", "200", kMax, "x") +
                        test::record("2014-10-01", "10:00:01", "1.1.1.1", "/max2", "200", kMax, "x") +
                        test::record("2014-10-01", "10:00:02", "2.2.2.2", "/max3", "200", kMax, "x") +
                        test::record("2014-10-01", "10:00:03", "1.1.1.1", "/min1", "200", kMin, "x") +
                        test::record("2014-10-01", "10:00:04", "2.2.2.2", "/min2", "200", kMin, "x") +
                        test::record("2014-10-01", "10:00:05", "2.2.2.2", "/min3", "200", kMin, "x") +
                        test::record("2014-10-01", "10:00:06", "2.2.2.2", "/one", "200", "1", "x"));
    const std::string noOne = "cs-uri-stem <> '/one'";
    const std::string twoMaxOneMin = "cs-uri-stem = '/max1' OR cs-uri-stem = '/max2' OR cs-uri-stem = '/min1'";
    const std::string caseSum = "SUM(CASE WHEN sc-status = 200 THEN sc-bytes ELSE 0 END)";
    struct Case {
        std::string select, where, want;
    } cases[] = {
        {"SUM(sc-bytes)", noOne, "-3"},
        {caseSum, noOne, "-3"},
        {"SUM(sc-bytes)", twoMaxOneMin, "9223372036854775806"},
        {caseSum, twoMaxOneMin, "9223372036854775806"},
        {"SUM(sc-bytes)", "", "-2"},
        {"DIV(SUM(sc-bytes), COUNT(*))", noOne, "0"},
        {"DIV(SUM(sc-bytes), 2)", "", "-1"},
        {"AVG(sc-bytes)", noOne, real(-3.0 / 6)},
        {"SUM(" + kMin + ")", "cs-uri-stem = '/one'", kMin},
        {"SUM(" + kMin + ")", "cs-uri-stem LIKE '/max%'", "error: SUM(" + kMin + ")" + kWide},
        {"SUM(sc-bytes)", "cs-uri-stem LIKE '/min%'", "error: SUM(sc-bytes)" + kWide},
    };
    for (const auto& c : cases) EXPECT_EQ(one(c.select, c.where, edges), c.want) << c.select << " WHERE " << c.where;
    // Per group: 2 x max + min, and max + 2 x min + 1.
    const Rows grouped{{"1.1.1.1", "9223372036854775806"}, {"2.2.2.2", kMin}};
    EXPECT_EQ(run("SELECT c-ip, SUM(sc-bytes) FROM '" + edges + "' GROUP BY c-ip ORDER BY c-ip"), grouped);
    EXPECT_EQ(run("SELECT c-ip, " + caseSum + " FROM '" + edges + "' GROUP BY c-ip ORDER BY c-ip"), grouped);
}

// Partial sums of the threads that leave 64 bits, merged: exact when the total
// comes back, refused when it does not.
TEST_F(Arithmetic, SumsAcrossThreadsAreExactOrRefused) {
    const int rows = 250000;
    auto bigLog = [&](const std::string& name, bool comesBack) {
        std::string text = test::kHeader;
        text.reserve(std::size_t(rows) * 100);
        for (int i = 0; i < rows; ++i)
            text += test::record("2014-10-01", "10:00:00", i % 2 ? "1.1.1.1" : "2.2.2.2", "/p" + std::to_string(i % 7),
                                 "200", comesBack && i >= rows / 2 ? "-80000000000000" : "80000000000000", "x");
        text += test::record("2014-10-01", "10:00:00", "1.1.1.1", "/p0", "200", "5", "x");
        return dir.write(name, text);
    };
    const std::string back = bigLog("back.log", true), wide = bigLog("wide.log", false);
    // Keys of two columns are grouped by hashing; sums there are added per row.
    const std::string hashed = "TO_TIMESTAMP(date, time)";
    EXPECT_EQ(run("SELECT SUM(sc-bytes) FROM '" + back + "'"), (Rows{{"5"}}));
    EXPECT_EQ(run("SELECT " + hashed + ", SUM(sc-bytes) FROM '" + back + "' GROUP BY " + hashed),
              (Rows{{"2014-10-01 10:00:00", "5"}}));
    EXPECT_EQ(one("SUM(sc-bytes)", "", wide), "error: SUM(sc-bytes)" + kWide);
    EXPECT_EQ(one(hashed + ", SUM(sc-bytes)", "1 = 1 GROUP BY " + hashed, wide), "error: SUM(sc-bytes)" + kWide);
    EXPECT_EQ(one("AVG(sc-bytes)", "", wide), real((double(rows) * 80000000000000.0 + 5) / (rows + 1)));
}

}  // namespace
}  // namespace vantorial::query
