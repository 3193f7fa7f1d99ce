// The engine against SQLite: a generated log is queried through the engine and,
// loaded into a table, through Debian's sqlite3; every row must agree.
#include "catalogue.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

namespace vantorial::query {
namespace {

using test::Rows;
namespace cat = catalogue;

// Each test sends one query through the engine and an equivalent SQL query through the sqlite3
// shell, then compares the rows. Both sides read the same generated data, which is built once for
// the whole suite.
class Differential : public ::testing::Test {
protected:
    // A fixed-seed generator makes every run produce the same 5000 records. The log text and the
    // INSERT script are built in the same loop, so table row k is log line k and SQLite's rowid
    // order is log order, which the rowid tie-breaks further down rely on.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        std::mt19937 rng(20141001);
        // Items repeated in a list weight the choice. For example, "-" is three of the five
        // usernames, so about 60% of records have no user.
        auto pick = [&](std::initializer_list<const char*> items) {
            std::vector<const char*> v(items);
            return std::string(v[rng() % v.size()]);
        };
        // The CREATE TABLE columns follow the order in which each line's values are written. The
        // engine reads fields by the log's header, so both sides hold the same values only if
        // test::kHeader names the fields in this order.
        std::string log = test::kHeader;
        std::string sql = "CREATE TABLE log(date TEXT, time TEXT, ip TEXT, username TEXT, method TEXT, stem TEXT, "
                          "query TEXT, status INTEGER, bytes INTEGER, ua TEXT, cookie TEXT, referrer TEXT, country TEXT);\n"
                          "BEGIN;\n";
        // A dash, the log's mark for a missing value, becomes NULL. Numbers go in unquoted. Text
        // is quoted with each single quote doubled, so O'x becomes 'O''x'.
        auto sqlValue = [](const std::string& v, bool number) {
            if (v == "-") return std::string("NULL");
            if (number) return v;
            std::string q = "'";
            for (char c : v) q += c == '\'' ? std::string("''") : std::string(1, c);
            return q + "'";
        };
        for (int i = 0; i < 5000; ++i) {
            char date[16], time[16];
            std::snprintf(date, sizeof date, "2014-10-%02d", int(rng() % 20) + 1);
            std::snprintf(time, sizeof time, "%02d:%02d:%02d", int(rng() % 24), int(rng() % 60), int(rng() % 60));
            // Status includes 199 and "-", and one bytes value in ten is "-". These exercise the
            // status >= 200 filter and missing values in sums.
            std::vector<std::string> v = {
                date,
                time,
                "10.0." + std::to_string(rng() % 4) + "." + std::to_string(rng() % 15),
                pick({"-", "-", "-", "alice", "bob"}),
                pick({"GET", "GET", "GET", "POST", "HEAD"}),
                "/" + pick({"a", "b", "docs", "img"}) + "/" + std::to_string(rng() % 20) +
                    pick({".html", ".png", ".css", "", ".js", ".PNG"}),
                pick({"-", "-", "q=1", "id=7&x=2"}),
                pick({"200", "200", "200", "200", "304", "404", "206", "199", "500", "-"}),
                rng() % 10 == 0 ? "-" : std::to_string(rng() % 3000000),
                pick({"-", "Mozilla/5.0+(Windows+NT+6.1;+WOW64)+Chrome/38.0+Safari/537.36",
                      "Mozilla/5.0+(Windows+NT+6.1;+Windows+NT+6.1)", "Mozilla/5.0+(X11;+Linux)+Firefox/32.0",
                      "Mozilla/5.0+(Linux;+Android+4.4)+Chrome/30.0", "Opera/9.80+(Macintosh)+Presto",
                      "Mozilla/4.0+(compatible;+MSIE+8.0;+Windows+NT+5.1)", "bot+bot+bot+bot",
                      "Googlebot/2.1+(+http://www.google.com/bot.html)", "Mozilla/5.0+(iPhone;+Mac+OS+X)+Safari/604.1",
                      "Firefox/1+Firefox/2+Linux"}),
                pick({"-", "REST.GET.OBJECT", "REST.PUT.OBJECT", "REST.GET.BUCKET"}),
                pick({"-", "http://example.com/", "http://other.example/page"}),
                pick({"Australia", "United+States", "Other", "Germany"}),
            };
            // Fields are joined by single spaces, and every line ends with CR LF.
            for (std::size_t k = 0; k < v.size(); ++k) log += (k ? " " : "") + v[k];
            log += "\r\n";
            sql += "INSERT INTO log VALUES(";
            // Indexes 7 and 8 are status and bytes. They are inserted as integers so that SQLite
            // compares and sums them as numbers.
            for (std::size_t k = 0; k < v.size(); ++k) sql += (k ? "," : "") + sqlValue(v[k], k == 7 || k == 8);
            sql += ");\n";
        }
        sql += "COMMIT;\n";
        logPath_ = dir_->write("combined.log", log);
        dbPath_ = dir_->path("log.db");
        std::string script = dir_->write("load.sql", sql);
        // The load result is recorded rather than asserted, so each test fails in SetUp with a
        // readable message.
        std::string cmd = "sqlite3 '" + dbPath_ + "' < '" + script + "'";
        loaded_ = std::system(cmd.c_str()) == 0;
    }
    static void TearDownTestSuite() { delete dir_; }

    // If the database could not be loaded, every test stops here instead of comparing against an
    // empty table.
    void SetUp() override {
        if (!loaded_) GTEST_FAIL() << "sqlite3 could not load the generated log (is Debian's sqlite3 installed?)";
    }

    // In -ascii mode, sqlite3 ends each field with 0x1F and each record with 0x1E, and prints NULL
    // as nothing. The output is split back into rows of strings, where a NULL is an empty string,
    // which is how the engine's rows show missing values.
    static Rows sqlite(const std::string& query) {
        std::string file = dir_->write("q.sql", query + ";\n");
        std::string cmd = "sqlite3 -batch -ascii '" + dbPath_ + "' < '" + file + "'";
        FILE* p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[65536];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        // A query that sqlite3 rejects makes it exit non-zero, and the failure names the query.
        EXPECT_EQ(pclose(p), 0) << query;
        Rows rows;
        std::size_t at = 0;
        while (at < out.size()) {
            // A record with no closing separator takes the rest of the output, so empty output
            // gives no rows.
            std::size_t end = out.find('\x1e', at);
            if (end == std::string::npos) end = out.size();
            std::vector<std::string> row;
            std::string line = out.substr(at, end - at);
            std::size_t f = 0;
            // A record with no 0x1F gives a single field. An empty record gives one empty field.
            for (;;) {
                std::size_t sep = line.find('\x1f', f);
                row.push_back(line.substr(f, sep == std::string::npos ? std::string::npos : sep - f));
                if (sep == std::string::npos) break;
                f = sep + 1;
            }
            rows.push_back(row);
            at = end + 1;
        }
        return rows;
    }

    //! Both sides, rows compared in order (`ordered`) or as sorted lists.
    static void same(const std::string& engineQuery, const std::string& sqliteQuery, bool ordered = false) {
        Rows a = test::run(engineQuery);
        Rows b = sqlite(sqliteQuery);
        // Without an ORDER BY the two sides may return groups in different orders, so both lists
        // are sorted before comparing.
        if (!ordered) {
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
        }
        // This guards against both sides returning nothing and agreeing vacuously.
        EXPECT_FALSE(a.empty()) << engineQuery;
        EXPECT_EQ(a, b) << engineQuery << "\n" << sqliteQuery;
    }

    // The quoted log path, with a space on each side so it can be spliced between clauses.
    static std::string from() { return " FROM '" + logPath_ + "' "; }

    static test::TempDir* dir_;
    static std::string logPath_, dbPath_;
    static bool loaded_;
};

test::TempDir* Differential::dir_ = nullptr;
std::string Differential::logPath_, Differential::dbPath_;
bool Differential::loaded_ = false;

// The summary's six columns in SQL: total hits, hits for 200, 206, 304 and 404, and megabytes.
// Missing bytes count as 0, and SQLite's integer division truncates, so 1048575 bytes is 0 MB.
const std::string kSqlCounts =
    "COUNT(*), SUM(CASE status WHEN 200 THEN 1 ELSE 0 END), SUM(CASE status WHEN 206 THEN 1 ELSE 0 END), "
    "SUM(CASE status WHEN 304 THEN 1 ELSE 0 END), SUM(CASE status WHEN 404 THEN 1 ELSE 0 END), "
    "SUM(COALESCE(bytes, 0)) / 1024 / 1024";
// The SQL form of filterClause. NULL >= 200 is not true, so rows with no status drop out along
// with 199. ISO dates compare correctly as text.
const std::string kSqlRange = " WHERE status >= 200 AND date >= '2014-10-03' AND date <= '2014-10-12' ";

TEST_F(Differential, SummaryAndTimeBuckets) {
    std::string filter = cat::filterClause("2014-10-03", "2014-10-12");
    same(cat::summary(logPath_, filter), "SELECT " + kSqlCounts + " FROM log" + kSqlRange);
    // A bucket of 86400 seconds is one row per date.
    same(cat::timeQuery(logPath_, filter, 86400, false),
         "SELECT date, " + kSqlCounts + " FROM log" + kSqlRange + " GROUP BY date ORDER BY date", true);
    // Epoch seconds are divided by a week and multiplied back, so weeks start on a Thursday, as
    // 1970-01-01 did. For example, 2014-10-01 falls in the week that starts on 2014-09-25.
    same(cat::timeQuery(logPath_, filter, 604800, false),
         "SELECT date((CAST(strftime('%s', date) AS INTEGER) / 604800) * 604800, 'unixepoch') AS b, " + kSqlCounts +
             " FROM log" + kSqlRange + " GROUP BY b ORDER BY b",
         true);
    // The hour-of-day buckets are the first two characters of the time, "00" to "23".
    same(cat::timeQuery(logPath_, filter, 0, true),
         "SELECT substr(time, 1, 2) AS h, " + kSqlCounts + " FROM log" + kSqlRange + " GROUP BY h ORDER BY h", true);
}

TEST_F(Differential, GroupedPagesWithFilters) {
    std::string agent = "Mozilla/5.0+(X11;+Linux)+Firefox/32.0";
    // The same condition on the agent is appended on both sides. The names differ: cs(User-Agent)
    // in the engine and ua in SQLite.
    std::string filter = cat::filterClause("2014-10-03", "2014-10-12", " AND cs(User-Agent) = '" + agent + "' ");
    std::string sqlFilter = kSqlRange + " AND ua = '" + agent + "' ";
    same(cat::urls(logPath_, filter), "SELECT stem, " + kSqlCounts + " FROM log" + sqlFilter + " GROUP BY stem");
    // Catalogue page numbers paired with the SQLite column each page groups by. Each page is
    // checked over all generated dates and again with the filtered range.
    const std::pair<int, const char*> pages[] = {{4, "query"}, {5, "referrer"}, {6, "ip"},      {7, "country"},
                                                 {8, "ua"},    {11, "method"},  {12, "status"}, {13, "username"}};
    const std::string mb = "SUM(COALESCE(bytes, 0)) / 1024 / 1024";
    for (auto& [number, column] : pages) {
        same(cat::page(number, logPath_, cat::filterClause("2014-10-01", "2014-10-20")),
             std::string("SELECT ") + column + ", COUNT(*), " + mb +
                 " FROM log WHERE status >= 200 AND date >= '2014-10-01' AND date <= '2014-10-20' GROUP BY " + column);
        same(cat::page(number, logPath_, filter),
             std::string("SELECT ") + column + ", COUNT(*), " + mb + " FROM log" + sqlFilter + " GROUP BY " + column);
    }
}

// The classification chains as one flat CASE in SQLite (its parser refuses the
// nesting depth): the first rule whose token count it accepts gives the label.
std::string sqliteChain(std::span<const cat::Rule> rules) {
    // A flat CASE whose first WHEN that matches gives the label. A NULL ua makes every count NULL,
    // so those rows fall to ELSE 'Not Specified'.
    std::string e = "CASE";
    for (auto& r : rules) {
        std::string tok(r.token);
        // Occurrences of the token are counted by the length lost when it is removed. For
        // "bot+bot+bot+bot" and "bot": (15 - 3) / 3 = 4, which passes neither IN (1, 2, 3) nor =
        // 1.
        std::string cnt = "((length(lower(ua)) - length(replace(lower(ua), '" + tok + "', ''))) / " +
                          std::to_string(tok.size()) + ")";
        e += " WHEN " + cnt + (r.upToThree ? " IN (1, 2, 3)" : " = 1") + " THEN '" + std::string(r.label) + "'";
    }
    return e + " ELSE 'Not Specified' END";
}

TEST_F(Differential, ClassificationChains) {
    std::string filter = cat::filterClause("2014-10-01", "2014-10-20");
    // COUNT(lower(ua)) counts only rows that have a user agent. Rows without one land in Not
    // Specified but add nothing to its hits, though their bytes still count. GROUP BY 1 groups by
    // the label.
    const std::string tail = ", COUNT(lower(ua)), SUM(COALESCE(bytes, 0)) / 1024 / 1024 FROM log WHERE status >= 200 "
                             "AND date >= '2014-10-01' AND date <= '2014-10-20' GROUP BY 1";
    same(cat::classificationPage(true, logPath_, filter), "SELECT " + sqliteChain(cat::rules(true)) + tail);
    same(cat::classificationPage(false, logPath_, filter), "SELECT " + sqliteChain(cat::rules(false)) + tail);
}

TEST_F(Differential, ConditionsAndOrdering) {
    // Parentheses, OR, NOT and LIKE combined, grouped by two keys.
    same("SELECT cs-method, sc-status, COUNT(*) AS n" + from() +
             "WHERE (cs-method = 'POST' OR sc-status = 404) AND NOT cs-uri-stem LIKE '%.png' GROUP BY cs-method, sc-status",
         "SELECT method, status, COUNT(*) FROM log WHERE (method = 'POST' OR status = 404) AND NOT stem LIKE '%.png' "
         "GROUP BY method, status");
    // A missing value differs from every text: <> keeps it (SQLite spells this IS NOT).
    same("SELECT COUNT(*), COUNT(cs-username), MIN(sc-bytes), MAX(cs-uri-stem)" + from() +
             "WHERE cs(Cookie) <> 'REST.GET.OBJECT' AND sc-bytes > 1000000",
         "SELECT COUNT(*), COUNT(username), MIN(bytes), MAX(stem) FROM log WHERE cookie IS NOT 'REST.GET.OBJECT' "
         "AND bytes > 1000000");
    // TOP n becomes LIMIT n. The second sort key makes the order total, so the rows are compared
    // in order.
    same("SELECT TOP 5 c-ip, SUM(sc-bytes) AS b" + from() + "GROUP BY c-ip ORDER BY b DESC, c-ip ASC",
         "SELECT ip, SUM(bytes) AS b FROM log GROUP BY ip ORDER BY b DESC, ip ASC LIMIT 5", true);
    same("SELECT TOP 3 date, time, c-ip" + from() + "WHERE sc-status = 500 ORDER BY date DESC, time ASC, c-ip ASC",
         "SELECT date, time, ip FROM log WHERE status = 500 ORDER BY date DESC, time ASC, ip ASC LIMIT 3", true);
    // TOP n by one key: rows of equal keys come in log order (rowid order in SQLite).
    same("SELECT TOP 7 date, c-ip, cs-uri-stem" + from() + "WHERE sc-status = 500 ORDER BY date DESC",
         "SELECT date, ip, stem FROM log WHERE status = 500 ORDER BY date DESC, rowid ASC LIMIT 7", true);
    // Ordering by the hour text is matched by the first two characters of the time, with ties in
    // log order.
    same("SELECT TOP 4 time, c-ip" + from() + "WHERE cs-method = 'HEAD' ORDER BY TO_STRING(time, 'hh') ASC",
         "SELECT time, ip FROM log WHERE method = 'HEAD' ORDER BY substr(time, 1, 2) ASC, rowid ASC LIMIT 4", true);
    // Both sides' LIKE ignores ASCII case, so '/IMG/%' matches the lower-case /img stems.
    // Upper-casing then merges the .png and .PNG variants into one group.
    same("SELECT TO_UPPERCASE(cs-uri-stem) AS u, COUNT(*)" + from() + "WHERE cs-uri-stem LIKE '/IMG/%' GROUP BY u",
         "SELECT upper(stem) AS u, COUNT(*) FROM log WHERE stem LIKE '/IMG/%' GROUP BY u");
}

}  // namespace
}  // namespace vantorial::query
