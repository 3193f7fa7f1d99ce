// Grouping on a log large enough to be split over the cores (partials merged,
// histograms applied and result rows built on several threads), checked row by
// row, in order, against totals kept by the test itself.
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>

namespace vantorial::query {
namespace {

struct Expected {
    std::size_t first = 0;  // the row that met the key first
    std::int64_t hits = 0, ok = 0, bytesKb = 0, maxBytes = -1;
    double taken = 0;
    bool anyTaken = false;
};

// Groups by URL over a log whose URLs take `keys` values (one row in
// `rareOneIn` any of them, the others a few thousand frequent ones) and checks every row, in order, against the test's
// own totals.
void checkUrlGroups(std::uint32_t keys, std::uint32_t rareOneIn) {
    SCOPED_TRACE("keys " + std::to_string(keys));
    test::TempDir dir;
    std::mt19937 rng(7);
    const char* statuses[] = {"200", "200", "200", "206", "304", "404", "500", "199", "-"};
    const char* taken[] = {"0.5", "1", "2.25", "-"};  // sums of these are exact in binary
    std::string log = "#Version: 1.0\n#Fields: date time cs-uri-stem sc-status sc-bytes time-taken\n";
    std::map<std::string, Expected> totals;
    const std::size_t rows = 260000;
    for (std::size_t r = 0; r < rows; ++r) {
        int day = int(rng() % 10) + 1;
        // Skewed keys: a few thousand frequent, tens of thousands met once or twice.
        std::uint32_t u = rng() % rareOneIn == 0 ? rng() % keys : rng() % std::min<std::uint32_t>(keys, 3000);
        std::string url = "/p/" + std::to_string(u) + (u % 3 ? ".html" : "/");
        std::string status = statuses[rng() % 9];
        std::string bytes = rng() % 8 == 0 ? "-" : std::to_string(rng() % 5000000);
        std::string t = taken[rng() % 4];
        char head[32];
        std::snprintf(head, sizeof head, "2016-03-%02d 10:00:00 ", day);
        log += head + url + " " + status + " " + bytes + " " + t + "\n";
        if (status == "-" || std::stoi(status) < 200 || day < 2 || day > 9) continue;
        auto [it, added] = totals.try_emplace(url);
        Expected& e = it->second;
        if (added) e.first = r;
        ++e.hits;
        e.ok += status == "200";
        if (bytes != "-") {
            e.bytesKb += std::stoll(bytes);
            e.maxBytes = std::max<std::int64_t>(e.maxBytes, std::stoll(bytes));
        }
        if (t != "-") {
            e.taken += std::stod(t);
            e.anyTaken = true;
        }
    }
    std::string path = dir.write("big.log", log);

    std::vector<std::pair<std::string, Expected>> want(totals.begin(), totals.end());
    std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
        return a.second.hits != b.second.hits ? a.second.hits > b.second.hits : a.second.first < b.second.first;
    });
    ASSERT_GT(want.size(), std::min<std::size_t>(keys / 3, 20000));
    if (keys > 100000) {
        ASSERT_GT(totals.size(), 70000u);
    }

    test::Rows got = test::run(
        "SELECT cs-uri-stem AS [Url], COUNT(*) AS [Total Hits], SUM(CASE sc-status WHEN 200 THEN 1 ELSE 0 END) AS [OK], "
        "SUM(time-taken) AS [Taken], MAX(sc-bytes) AS [Largest], "
        "DIV(SUM(CASE sc-bytes WHEN null THEN 0 ELSE TO_INT(sc-bytes) END), 1024) AS [KB] FROM '" +
        path + "' WHERE sc-status >= 200 AND date >= '2016-03-02' AND date <= '2016-03-09' GROUP BY [Url] "
               "ORDER BY [Total Hits] DESC");
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        const auto& [url, e] = want[k];
        const auto& row = got[k];
        ASSERT_EQ(row.size(), 6u);
        SCOPED_TRACE("row " + std::to_string(k) + " " + url);
        EXPECT_EQ(row[0], url);
        EXPECT_EQ(row[1], std::to_string(e.hits));
        EXPECT_EQ(row[2], std::to_string(e.ok));
        if (e.anyTaken) EXPECT_DOUBLE_EQ(std::stod(row[3]), e.taken);
        else EXPECT_EQ(row[3], "");
        EXPECT_EQ(row[4], e.maxBytes < 0 ? "" : std::to_string(e.maxBytes));
        EXPECT_EQ(row[5], std::to_string(e.bytesKb / 1024));
        if (::testing::Test::HasFailure()) break;  // one wrong row is enough to read
    }
    // A filter no row passes leaves no group, however many keys there are.
    EXPECT_TRUE(test::run("SELECT cs-uri-stem AS [Url], COUNT(*) AS [Total Hits] FROM '" + path +
                          "' WHERE date >= '2016-04-01' GROUP BY [Url] ORDER BY [Total Hits] DESC")
                    .empty());
}

// Fewer keys than the grouping deals out by range; keys that each have room;
// more keys than have room, met in order of appearance.
TEST(ParallelGrouping, ManyGroupsOverManyRowsMatchTheirOwnTotals) {
    for (auto [keys, rareOneIn] : {std::pair{5000u, 4u}, {60000u, 4u}, {400000u, 2u}}) {
        checkUrlGroups(keys, rareOneIn);
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace
}  // namespace vantorial::query
