// Loading is incremental and idempotent: a re-run loads nothing, lines added to
// the log are loaded alone, a rewritten log replaces the old generation, and an
// interrupted load leaves nothing visible and is never counted twice.
#include "cluster_test_support.hpp"

#include "cluster/cluster_runner.hpp"
#include "cluster/load.hpp"

#include <gtest/gtest.h>

namespace {

using namespace clustertest;

class ClusterLoad : public ::testing::Test {
protected:
    void SetUp() override {
        pair_ = std::make_unique<clusterpeer::Pair>(dir_.path("servers"));
        if (!pair_->started()) GTEST_FAIL() << "the two clickhouse-server processes did not start";
        CreateTables(*pair_, "logs");
        ch_ = std::make_unique<cluster::ClickHouse>(pair_->url(0));
    }

    cluster::LoadResult load(const std::string& endpoint, const std::string& log, int cancelAfter = -1,
                             std::size_t batch = 32u << 20) {
        cluster::LoadRequest r;
        r.names = cluster::NamesOf("logs");
        r.endpoint = endpoint;
        r.logPath = log;
        r.batchBytes = batch;
        LoadContext context(cancelAfter);
        return cluster::LoadEndpoint(*ch_, r, context);
    }

    // One query through both runners, rendered.
    std::pair<std::string, std::string> both(const std::string& endpoint, const std::string& text) {
        auto render = [&](query::QueryRunner& r) {
            auto rs = r.run(text);
            std::string out;
            for (; !rs->atEnd(); rs->moveNext()) out += rs->getRecord().toString() + "\n";
            return out;
        };
        query::LocalQueryRunner local;
        cluster::ClusterRunner remote(pair_->url(1), "logs", endpoint);
        return {render(local), render(remote)};
    }

    std::uint64_t storedRows(const std::string& endpoint) {
        const auto rows = ch_->rows("SELECT count() FROM logs WHERE endpoint = " + cluster::SqlString(endpoint));
        return std::stoull(*rows.at(0).at(0));
    }

    TempDir dir_;
    std::unique_ptr<clusterpeer::Pair> pair_;
    std::unique_ptr<cluster::ClickHouse> ch_;
};

TEST_F(ClusterLoad, ReRunAddedLinesAndRewrittenLog) {
    const std::string log = dir_.write("combined.log", GeneratedLog(2000, 1));
    const std::string count = "SELECT COUNT(*), SUM(sc-bytes) FROM '" + log + "'";
    const std::string urls =
        "SELECT cs-uri-stem AS [u], COUNT(*) AS [n] FROM '" + log + "' GROUP BY [u] ORDER BY [n] DESC";

    cluster::LoadResult r = load("P/e", log);
    EXPECT_TRUE(r.newGeneration);
    EXPECT_GT(r.rows, 1900u);
    auto [a, b] = both("P/e", count);
    EXPECT_EQ(a, b);
    // The rows are spread over both shards by client address.
    for (int i = 0; i < 2; ++i) {
        cluster::ClickHouse shard(pair_->url(i));
        const auto n = shard.rows("SELECT count() FROM logs_local");
        EXPECT_GT(std::stoull(*n.at(0).at(0)), 500u) << "shard " << i;
    }

    const std::uint64_t first = r.rows;
    r = load("P/e", log);
    EXPECT_TRUE(r.upToDate);
    EXPECT_EQ(storedRows("P/e"), first);  // nothing sent again
    const std::uint64_t before = storedRows("P/e");

    // Lines appended: only they are sent, and the answers take them in.
    std::string more = GeneratedLog(300, 2, false);
    clusterpeer::WriteText(log, more, true);
    r = load("P/e", log);
    EXPECT_FALSE(r.newGeneration);
    EXPECT_FALSE(r.upToDate);
    EXPECT_GT(r.rows, 250u);
    EXPECT_LE(r.rows, 300u);
    EXPECT_EQ(storedRows("P/e"), before + r.rows);
    std::tie(a, b) = both("P/e", count);
    EXPECT_EQ(a, b);
    std::tie(a, b) = both("P/e", urls);
    EXPECT_EQ(a, b);

    // A log rewritten from the start (a new combine) is loaded whole as a new
    // generation; the old one no longer counts.
    dir_.write("combined.log", GeneratedLog(700, 3));
    r = load("P/e", log);
    EXPECT_TRUE(r.newGeneration);
    std::tie(a, b) = both("P/e", count);
    EXPECT_EQ(a, b);
    std::tie(a, b) = both("P/e", urls);
    EXPECT_EQ(a, b);

    // Another endpoint in the same tables stays apart.
    const std::string other = dir_.write("other.log", GeneratedLog(50, 4));
    load("P/other", other);
    std::tie(a, b) = both("P/e", count);
    EXPECT_EQ(a, b);
}

TEST_F(ClusterLoad, AnInterruptedLoadIsNeitherVisibleNorCountedTwice) {
    // About 3 MB: several reads, many small inserts before the cancel.
    const std::string log = dir_.write("combined.log", GeneratedLog(15000, 5));
    cluster::LoadResult r = load("P/e", log, 1, 16 << 10);
    ASSERT_TRUE(r.cancelled);
    const std::uint64_t sent = storedRows("P/e");
    EXPECT_GT(sent, 0u);  // rows did reach the cluster ...
    cluster::ClusterRunner remote(pair_->url(0), "logs", "P/e");
    EXPECT_THROW(remote.refresh(), cluster::ClusterError);  // ... and none of them counts

    r = load("P/e", log);
    ASSERT_FALSE(r.cancelled);
    EXPECT_TRUE(r.newGeneration);
    auto [a, b] = both("P/e", "SELECT COUNT(*), SUM(sc-bytes) FROM '" + log + "'");
    EXPECT_EQ(a, b);
    EXPECT_EQ(storedRows("P/e"), sent + r.rows);

    // Interrupted while adding lines: the earlier parts stay, the re-run adds the
    // new lines once.
    clusterpeer::WriteText(log, GeneratedLog(12000, 6, false), true);
    r = load("P/e", log, 3, 16 << 10);
    ASSERT_TRUE(r.cancelled);
    std::tie(a, b) = both("P/e", "SELECT COUNT(*), SUM(sc-bytes) FROM '" + log + "'");
    EXPECT_NE(a, b);  // the cluster still answers for the log as it was
    r = load("P/e", log);
    EXPECT_FALSE(r.newGeneration);
    std::tie(a, b) = both("P/e", "SELECT COUNT(*), SUM(sc-bytes) FROM '" + log + "'");
    EXPECT_EQ(a, b);
}

TEST_F(ClusterLoad, RecordsTheColumnsCannotHoldAreCountedAndNamed) {
    const std::string log =
        dir_.write("combined.log", std::string("#Version: 1.0\r\n") + kFields + "\r\n" +
                                       "1969-12-31 10:00:00 10.0.0.1 - GET /old.html - 200 1 - - - - - -\r\n"
                                       "2014-10-01 10:00:00 10.0.0.1 - GET /big.html - 70000 1 - - - - - -\r\n"
                                       "2014-10-01 10:00:00 10.0.0.1 - GET /neg.html - 200 -5 - - - - - -\r\n"
                                       "2014-10-01 10:00:00 10.0.0.1 - GET /ok.html - 200 7 - - - - - -\r\n");
    const cluster::LoadResult r = load("P/e", log);
    EXPECT_EQ(r.rows, 1u);
    EXPECT_EQ(r.unloadable, 3u);
    EXPECT_EQ(r.unloadableLines, (std::vector<std::uint64_t>{3, 4, 5}));
}

}  // namespace
