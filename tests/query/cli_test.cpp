// vantorial-cli query: CSV output and errors, through the real program.
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>

namespace vantorial::query {
namespace {

// status is the exit code; out is stdout followed by stderr.
struct Result {
    int status;
    std::string out;
};

// Runs the CLI with `args` (already shell-quoted); stderr joins stdout after it.
Result cli(const std::string& args) {
    // stderr goes to a file named by this process id, so parallel test processes do not share it;
    // it is appended after stdout, which is why expected outputs end with the notices.
    std::string cmd = std::string("'") + VANTORIAL_CLI + "' query " + args + " 2>/tmp/vantorial-cli-err-" +
                      std::to_string(::getpid());
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose gives a wait status, from which WEXITSTATUS takes the exit code.
    int status = pclose(p);
    std::string errPath = "/tmp/vantorial-cli-err-" + std::to_string(::getpid());
    FILE* e = fopen(errPath.c_str(), "r");
    // If the stderr file cannot be opened, out holds stdout alone.
    if (e) {
        while ((n = fread(buf, 1, sizeof buf, e)) > 0) out.append(buf, n);
        fclose(e);
        std::remove(errPath.c_str());
    }
    return {WEXITSTATUS(status), out};
}

// Single-quotes s for the shell; each ' becomes '\'' (close, escaped quote, reopen), so it's
// becomes 'it'\''s'.
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

TEST(QueryCli, PrintsCsv) {
    std::string log = test::fixture("small.log");
    Result r = cli(quoted("SELECT TOP 2 date, TO_TIMESTAMP(date, time) AS [When], cs(User-Agent) AS Agent, sc-bytes FROM '" +
                          log + "' WHERE c-ip = '1.2.3.4' ORDER BY time DESC"));
    EXPECT_EQ(r.status, 0);
    // The agent contains a comma, so CSV quotes it; the empty last field of the first row is a
    // missing sc-bytes.
    EXPECT_EQ(r.out,
              "date,When,Agent,sc-bytes\n"
              "2014-10-01,2014-10-01 13:20:05,\"Mozilla/5.0+(Windows+NT+6.1;+WOW64)+AppleWebKit/537.36+(KHTML,+like+Gecko)+"
              "Chrome/38.0+Safari/537.36\",\n"
              "2014-10-04,2014-10-04 01:00:00,Mozilla/5.0+(Windows+NT+6.1;+rv:11.0)+like+Gecko,777\n"
              "vantorial-cli: 1 input line skipped (wrong number of values or malformed)\n");
    Result csv = cli("--input csv " + quoted("SELECT TOP 1 Country, IP FROM '" + test::fixture("ip2nation.csv") +
                                             "' WHERE IP < 16777473 ORDER BY IP DESC"));
    EXPECT_EQ(csv.status, 0);
    EXPECT_EQ(csv.out, "Country,IP\nChina,16777472\n");
}

TEST(QueryCli, ErrorsGoToStandardError) {
    Result bad = cli(quoted("SELECT date FORM 'x.log'"));
    EXPECT_EQ(bad.status, 1);
    // FORM starts at the 13th character of the query, counting from 1.
    EXPECT_EQ(bad.out, "vantorial-cli: syntax error at column 13 near 'FORM': expected FROM\n");
    Result missing = cli(quoted("SELECT date FROM '/nonexistent/combined.log'"));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "vantorial-cli: cannot open '/nonexistent/combined.log': No such file or directory\n");
    test::TempDir dir;
    const std::string max = "9223372036854775807";
    const std::string wide =
        dir.write("wide.log", test::kHeader + test::record("2014-10-01", "10:00:00", "1.1.1.1", "/a", "200", max, "x") +
                                  test::record("2014-10-01", "10:00:01", "1.1.1.1", "/b", "200", max, "x"));
    // Two rows of the largest 64-bit value overflow the total, so the CLI exits 1 with the SUM
    // error.
    Result sum = cli(quoted("SELECT SUM(sc-bytes) FROM '" + wide + "'"));
    EXPECT_EQ(sum.status, 1);
    EXPECT_EQ(sum.out,
              "vantorial-cli: SUM(sc-bytes) does not fit in 64 bits: its total lies outside "
              "-9223372036854775808..9223372036854775807\n");
}

}  // namespace
}  // namespace vantorial::query
