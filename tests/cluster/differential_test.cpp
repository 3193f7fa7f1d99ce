// The report on the cluster against the report on the local engine: the same
// combined log, loaded into a two-shard cluster, must give byte for byte the
// same page scripts for every page, date range and filter (ties, NULLs and
// hostile values included), and the same first and last day.
#include "cluster_test_support.hpp"

#include "cluster/cluster_runner.hpp"
#include "cluster/load.hpp"
#include "report/catalogue.hpp"
#include "report/statistics.hpp"

#include <gtest/gtest.h>

namespace {

using namespace clustertest;

// Where two texts part, with some context, for a readable failure.
std::string firstDifference(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    const std::size_t from = i > 120 ? i - 120 : 0;
    return "at byte " + std::to_string(i) + "\n local: ..." + a.substr(from, 300) + "\ncluster: ..." +
           b.substr(from, 300);
}

// A query's column names, then per row each value's type and text; or
// "error: " and the message.
std::string answer(query::QueryRunner& r, const std::string& text) {
    std::string out;
    try {
        auto rs = r.run(text);
        for (std::size_t c = 0; c < rs->getColumnCount(); ++c) out += rs->getColumnName(c) + "|";
        out += "\n";
        for (; !rs->atEnd(); rs->moveNext()) {
            const query::Record rec = rs->getRecord();
            for (std::size_t c = 0; c < rec.size(); ++c)
                out += std::to_string(int(rec.getValue(c).type)) + ":" + rec.getValue(c).toString() + "|";
            out += "\n";
        }
    } catch (const std::exception& e) {
        out = std::string("error: ") + e.what();
    }
    return out;
}

// The build's script, or the error it ended with.
std::string build(const std::string& endpoint, const std::string& log, const std::string& params, int statType,
                  query::QueryRunner& runner) {
    RunnerHost host(runner);
    try {
        return report::GetStatistics(endpoint, log, params, static_cast<report::StatType>(statType), host);
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
}

class ClusterDifferential : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        pair_ = new clusterpeer::Pair(dir_->path("servers"));
        if (!pair_->started()) return;
        CreateTables(*pair_, "access");
        // A second #Fields line in the middle changes the layout, as the engine allows.
        std::string log = GeneratedLog(3000, 20141001);
        log +=
            "#Fields: time date c-ip cs-username cs-method cs-uri-stem cs-uri-query sc-status sc-bytes "
            "cs(User-Agent) cs(Cookie) cs(Referrer) c-country x-edge-location x-edge-result-type\r\n";
        log += "07:08:09 2014-10-05 10.0.0.9 - GET /swapped.html - 200 5000 - - - Other - -\r\n";
        log += GeneratedLog(1000, 7, false);
        logPath_ = dir_->write("combined.log", log);
        cluster::ClickHouse ch(pair_->url(0));
        cluster::LoadRequest r;
        r.names = cluster::NamesOf("access");
        r.endpoint = "Test/site";
        r.logPath = logPath_;
        r.batchBytes = 64 << 10;  // several inserts
        LoadContext context;
        result_ = cluster::LoadEndpoint(ch, r, context);
    }
    static void TearDownTestSuite() {
        delete pair_;
        delete dir_;
    }
    void SetUp() override {
        if (!pair_->started())
            GTEST_FAIL() << "the two clickhouse-server processes did not start (see " << dir_->path("servers") << ")";
    }

    static TempDir* dir_;
    static clusterpeer::Pair* pair_;
    static std::string logPath_;
    static cluster::LoadResult result_;
};

TempDir* ClusterDifferential::dir_ = nullptr;
clusterpeer::Pair* ClusterDifferential::pair_ = nullptr;
std::string ClusterDifferential::logPath_;
cluster::LoadResult ClusterDifferential::result_;

TEST_F(ClusterDifferential, EveryPageFilterAndRangeGivesTheLocalScript) {
    EXPECT_GT(result_.rows, 3000u);
    EXPECT_GT(result_.skipped, 0u);  // the generator's bad lines
    query::LocalQueryRunner local;
    // Every page under the date ranges; every filter on the pages that differ in
    // kind (totals and time buckets, a plain grouping, a classification).
    // Either server may be asked: each answers for the whole cluster.
    const std::vector<std::string> params = ReportParams();
    for (std::size_t p = 0; p < params.size(); ++p) {
        const bool range = p < 5;
        cluster::ClusterRunner remote(pair_->url(int(p % 2)), "access", "Test/site");
        for (int page = 1; page <= 15; ++page) {
            if (!range && page != 1 && page != 2 && page != 9) continue;
            for (const char* time : {"0", "1", "2", "3"}) {
                if ((page != 1 || p > 1) && time[0] != '0') break;
                const std::string q = "page=" + std::to_string(page) + "&" + params[p] + "&time=" + time;
                for (int statType : {0, 1}) {
                    if (statType == 1 && (page > 2 || p > 6)) break;
                    const std::string a = build("Test/site", logPath_, q, statType, local);
                    const std::string b = build("Test/site", logPath_, q, statType, remote);
                    ASSERT_EQ(a, b) << q << " stat type " << statType << "\n" << firstDifference(a, b);
                }
            }
        }
    }
}

TEST_F(ClusterDifferential, FirstAndLastDayAndRawQueriesAgree) {
    cluster::ClusterRunner remote(pair_->url(1), "access", "Test/site");
    query::LocalQueryRunner local;
    const std::vector<std::string> queries = {
        report::FirstDayQuery(logPath_),
        report::LastDayQuery(logPath_),
        // Nulls sort first ascending and last descending; TOP cuts after the tie-break.
        "SELECT TOP 7 cs-username AS [u], COUNT(*) AS [n] FROM '" + logPath_ + "' GROUP BY [u] ORDER BY [u] ASC",
        "SELECT TOP 7 cs-username AS [u], COUNT(*) AS [n] FROM '" + logPath_ + "' GROUP BY [u] ORDER BY [u] DESC",
        "SELECT TOP 5 time, c-ip FROM '" + logPath_ + "' WHERE sc-status <> 200 ORDER BY time DESC",
        "SELECT TO_STRING(time, 'hh:mm:ss') AS [t], COUNT(*) FROM '" + logPath_ +
            "' WHERE cs-uri-query LIKE '%\\%' OR cs-uri-query LIKE 'A=%' OR cs-uri-stem IS NULL GROUP BY [t] ORDER BY [t]",
        "SELECT QUANTIZE(TO_TIMESTAMP(date, time), 604800) AS [w], MIN(sc-bytes), MAX(cs-uri-stem), SUM(sc-status) FROM '" +
            logPath_ + "' WHERE date < '2014-10-09' AND date IS NOT NULL GROUP BY [w]",
        "SELECT EXTRACT_EXTENSION(cs-uri-stem) AS [e], STRLEN(cs-uri-stem), TO_UPPERCASE(c-country) FROM '" + logPath_ +
            "' WHERE time >= '12:00:00' AND time < '12:10:00' ORDER BY [e]",
        "SELECT COUNT(*) FROM '" + logPath_ + "' WHERE NOT (sc-status = '404') AND x-edge-location IS NOT NULL",
        // Keys made of text fields are grouped per distinct value first, then combined.
        "SELECT EXTRACT_EXTENSION(cs-uri-stem) AS [e], MIN(sc-bytes), MAX(time), COUNT(cs-username), SUM(sc-status) FROM '" +
            logPath_ + "' GROUP BY [e] HAVING COUNT(*) > 10 ORDER BY [e] DESC",
        "SELECT TOP 4 TO_LOWERCASE(cs(Referrer)) AS [r], c-country, COUNT(*) AS [n] FROM '" + logPath_ +
            "' GROUP BY [r], c-country ORDER BY [n] DESC",
        "SELECT TOP 3 s-ip FROM '" + logPath_ + "'",
    };
    for (const auto& text : queries) {
        const std::string a = answer(local, text), b = answer(remote, text);
        EXPECT_EQ(a, b) << text << "\n" << firstDifference(a, b);
        // Only the field the log lacks is an error, on both sides.
        EXPECT_EQ(a.rfind("error: ", 0) == 0, text.find("s-ip") != std::string::npos) << text << "\n" << a;
    }
}

// Sums whose total leaves 64 bits on the way and comes back are exact on
// both; a total that does not fit is refused by both. The log of its own
// endpoint holds the largest value loadable six times; an expression makes
// three of them the lowest 64-bit value.
TEST_F(ClusterDifferential, SumsPast64BitsAreExactOrRefusedOnBoth) {
    const std::string kMax = "9223372036854775807";
    std::string log = std::string("#Version: 1.0\r\n") + kFields + "\r\n";
    const char* rows[][2] = {{"/max1", "10.0.0.1"}, {"/max2", "10.0.0.1"}, {"/neg1", "10.0.0.1"}, {"/max3", "10.0.0.2"},
                             {"/neg2", "10.0.0.2"}, {"/neg3", "10.0.0.2"}, {"/one", "10.0.0.2"}};
    for (const auto& row : rows)
        log += std::string("2014-10-01 10:00:00 ") + row[1] + " - GET " + row[0] + " - 200 " +
               (std::string(row[0]) == "/one" ? "1" : kMax) + " - - - Other - -\r\n";
    const std::string path = dir_->write("edges.log", log);
    cluster::ClickHouse ch(pair_->url(0));
    cluster::LoadRequest r;
    r.names = cluster::NamesOf("access");
    r.endpoint = "Test/edges";
    r.logPath = path;
    LoadContext context;
    ASSERT_EQ(cluster::LoadEndpoint(ch, r, context).rows, 7u);

    const std::string from = " FROM '" + path + "'";
    const std::string e = "CASE WHEN cs-uri-stem LIKE '/neg%' THEN -9223372036854775808 ELSE sc-bytes END";
    const std::string twoMaxOneMin = " WHERE cs-uri-stem = '/max1' OR cs-uri-stem = '/max2' OR cs-uri-stem = '/neg1'";
    struct Case {
        std::string query;
        std::string local;  // the local answer's rows (the cluster must give the same), or "error"
    } cases[] = {
        {"SELECT SUM(" + e + ")" + from + " WHERE cs-uri-stem <> '/one'", "1:-3|\n"},
        {"SELECT SUM(" + e + ")" + from + twoMaxOneMin, "1:9223372036854775806|\n"},
        {"SELECT c-ip, SUM(" + e + ")" + from + " GROUP BY c-ip ORDER BY c-ip",
         "3:10.0.0.1|1:9223372036854775806|\n3:10.0.0.2|1:-9223372036854775808|\n"},
        // A key of text fields: partial sums per distinct value, combined.
        {"SELECT TO_UPPERCASE(c-ip) AS [k], SUM(" + e + ")" + from + " GROUP BY [k] ORDER BY [k]",
         "3:10.0.0.1|1:9223372036854775806|\n3:10.0.0.2|1:-9223372036854775808|\n"},
        {"SELECT AVG(" + e + ")" + from + " WHERE cs-uri-stem <> '/one'", "2:-0.5|\n"},
        {"SELECT AVG(sc-bytes)" + from, ""},
        {"SELECT SUM(sc-bytes)" + from, "error"},
        {"SELECT SUM(sc-bytes)" + from + " WHERE cs-uri-stem LIKE '/max%'", "error"},
        {"SELECT DIV(SUM(" + e + "), 2)" + from + " WHERE cs-uri-stem <> '/one'", "1:-1|\n"},
        {"SELECT DIV(SUM(" + e + "), 2)" + from + " WHERE cs-uri-stem LIKE '/neg%'", "error"},
        {"SELECT TO_UPPERCASE(c-ip) AS [k], SUM(sc-bytes)" + from + " GROUP BY [k]", "error"},
    };
    query::LocalQueryRunner local;
    cluster::ClusterRunner remote(pair_->url(1), "access", "Test/edges");
    for (const Case& c : cases) {
        const std::string a = answer(local, c.query), b = answer(remote, c.query);
        if (c.local == "error") {
            for (const std::string* got : {&a, &b}) {
                EXPECT_EQ(got->rfind("error: ", 0), 0u) << c.query << "\n" << *got;
                EXPECT_NE(got->find(" does not fit in 64 bits"), std::string::npos) << c.query << "\n" << *got;
            }
            continue;
        }
        if (!c.local.empty()) {
            EXPECT_EQ(a.substr(a.find('\n') + 1), c.local) << c.query;
        }
        EXPECT_EQ(a, b) << c.query << "\n" << firstDifference(a, b);
    }
}

}  // namespace
