// Whole-number arithmetic at the edges of 64 bits: no query may end the
// process, and a result that does not fit is the real number it stands for.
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
    std::string one(const std::string& select, const std::string& where = "") {
        Rows r = run("SELECT " + select + " FROM '" + log + "'" + (where.empty() ? "" : " WHERE " + where));
        return r.empty() || r[0].empty() ? "<no row>" : r[0][0];
    }
};

TEST_F(Arithmetic, IntegerEdgesGiveDefinedResults) {
    const std::string two63 = real(9223372036854775808.0);
    const std::string two64 = real(18446744073709551616.0);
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
        // Sums through each path: a column per value, grouped, per row, a constant.
        {"SUM(sc-bytes)", "sc-bytes > 0", two64},
        {"SUM(sc-bytes)", "sc-status = 200 AND cs-uri-stem <> '/c'", two64},
        {"SUM(CASE WHEN c-ip = '1.1.1.1' THEN sc-bytes ELSE sc-bytes END)", "sc-bytes > 0", two64},
        {"SUM(" + kMax + ")", "", real(4.0 * 9223372036854775807.0)},
        {"AVG(sc-bytes)", "sc-bytes > 0", real(18446744073709551615.0 / 3)},
        // A total that fits stays a whole number, whatever the path.
        {"SUM(sc-bytes)", "cs-uri-stem = '/a' OR cs-uri-stem = '/d'", "-1"},
        {"SUM(CASE WHEN c-ip = '1.1.1.1' THEN sc-bytes ELSE sc-bytes END)", "cs-uri-stem <> '/b'", "0"},
        {"SUM(sc-bytes)", "cs-uri-stem = '/c'", "1"},
    };
    for (const auto& c : cases) EXPECT_EQ(one(c.select, c.where), c.want) << c.select << " WHERE " << c.where;

    // Grouped: the group that overflows is real, and so is the whole column.
    EXPECT_EQ(run("SELECT c-ip, SUM(sc-bytes) AS s FROM '" + log + "' GROUP BY c-ip ORDER BY c-ip"),
              (Rows{{"1.1.1.1", real(18446744073709551614.0)}, {"2.2.2.2", real(-9223372036854775807.0)}}));
}

// Partial sums of the threads that fit, whose total does not.
TEST_F(Arithmetic, SumAcrossThreadsLeavesSixtyFourBits) {
    std::string text = test::kHeader;
    const int rows = 250000;
    text.reserve(std::size_t(rows) * 100);
    for (int i = 0; i < rows; ++i)
        text += test::record("2014-10-01", "10:00:00", i % 2 ? "1.1.1.1" : "2.2.2.2", "/p" + std::to_string(i % 7),
                             "200", "40000000000000", "x");
    std::string big = dir.write("big.log", text);
    const std::string total = real(double(rows) * 40000000000000.0);
    EXPECT_EQ(run("SELECT SUM(sc-bytes) FROM '" + big + "'"), (Rows{{total}}));
    // Keys of two columns are grouped by hashing; sums there are added per row.
    EXPECT_EQ(run("SELECT TO_TIMESTAMP(date, time), SUM(sc-bytes) FROM '" + big +
                  "' GROUP BY TO_TIMESTAMP(date, time)"),
              (Rows{{"2014-10-01 10:00:00", total}}));
}

}  // namespace
}  // namespace vantorial::query
