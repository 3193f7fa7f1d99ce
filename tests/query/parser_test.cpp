/*
 * Tests the query parser on its own, without reading any log. parseQuery either returns a Query
 * whose select list, source path, filter, grouping, ordering and TOP can be inspected, or throws
 * QueryError. Error messages must give a one-based column and name the token there, or say the
 * query ended. Further cases cover keywords in any case, bracketed and bare aliases, tabs and CRLF
 * as white space, header fields such as cs(Referrer) kept whole as identifiers, and FROM paths
 * holding doubled or lone quotes.
 */
#include "query/parser.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

namespace vantorial::query {
namespace {

// Returns the QueryError message, or an empty string when the query parses, so a query that
// wrongly succeeds fails the prefix comparison below.
std::string syntaxError(const std::string& q) {
    try {
        parseQuery(q);
    } catch (const QueryError& e) {
        return e.what();
    }
    return "";
}

TEST(QueryParser, SyntaxErrorsNameColumnAndToken) {
    struct Case {
        std::string query, expected;
    } cases[] = {
        {"SELECT COUNT(*) AS [Total Hits],SUM(sc-bytes) AS x FORM 'a.log'", "syntax error at column 52 near 'FORM'"},
        {"SELECT date FROM 'a.log' WHERE", "syntax error at column 31 at the end of the query"},
        {"SELECT date FROM 'a.log' ORDER date", "syntax error at column 32 near 'date'"},
        {"SELECT TOP x date FROM 'a.log'", "syntax error at column 12 near 'x'"},
        {"SELECT date FROM 'a.log' WHERE c-ip = 'unterminated", "syntax error at column 39 near '''"},
        {"SELECT CASE date WHEN 1 THEN 2 FROM 'a.log'", "syntax error at column 32 near 'FROM'"},
        {"SELECT date FROM 'a.log' WHERE a ; b", "syntax error at column 34 near ';'"},
        {"SELECT [Total FROM 'a.log'", "syntax error at column 8 near '['"},
    };
    // Only the start of the message is compared. Columns are one-based: in the first case FORM
    // begins after 51 characters, hence column 52. A query that stops early reports one past its
    // length, as in the second case, 30 characters and column 31.
    for (auto& c : cases) EXPECT_EQ(syntaxError(c.query).substr(0, c.expected.size()), c.expected) << c.query;
}

TEST(QueryParser, KeywordsAnyCaseBracketAliasesAndWhiteSpace) {
    Query q = parseQuery("select top 5 TO_STRING(time, 'hh') as [Hour of day],\tcount(*)\r\nAS Hits from 'x.log' "
                         "where c-ip = 'a''b' group by [Hour of day] order by Hits desc, [Hour of day] asc");
    ASSERT_EQ(q.select.size(), 2u);
    EXPECT_EQ(q.select[0].name, "Hour of day");
    EXPECT_EQ(q.select[1].name, "Hits");
    EXPECT_EQ(*q.top, 5u);
    EXPECT_EQ(q.from, "x.log");
    EXPECT_EQ(q.where->args[1]->literal.s, "a'b");
    ASSERT_EQ(q.orderBy.size(), 2u);
    EXPECT_TRUE(q.orderBy[0].desc);
    EXPECT_FALSE(q.orderBy[1].desc);
    EXPECT_EQ(q.groupBy[0]->name, "Hour of day");
}

TEST(QueryParser, HeaderFieldsAreIdentifiers) {
    Query q = parseQuery("SELECT COUNT(TO_LOWERCASE(cs(user-agent))) AS n FROM 'x' WHERE cs(Referrer) <> '-'");
    EXPECT_EQ(q.select[0].expr->args[0]->args[0]->kind, NodeKind::Field);
    EXPECT_EQ(q.select[0].expr->args[0]->args[0]->name, "cs(user-agent)");
    EXPECT_EQ(q.where->args[0]->name, "cs(Referrer)");
}

TEST(QueryParser, UnnamedColumnsTakeTheirText) {
    Query q = parseQuery("SELECT TOP 1 Country, IP FROM '/data/ip2nation.csv' WHERE IP < 16777216 ORDER BY IP DESC");
    EXPECT_EQ(q.select[0].name, "Country");
    EXPECT_EQ(q.select[1].name, "IP");
    EXPECT_EQ(q.from, "/data/ip2nation.csv");
}

TEST(QueryParser, PathWithUndoubledQuote) {
    // The date-range query pastes the path unaltered between the quotes.
    Query q = parseQuery("SELECT TOP 1 date FROM '/home/o'brien/Log Files/site/combined.log' ORDER BY date ASC");
    EXPECT_EQ(q.from, "/home/o'brien/Log Files/site/combined.log");
    ASSERT_EQ(q.orderBy.size(), 1u);
    Query doubled = parseQuery("SELECT TOP 1 Country FROM '/home/o''brien/ip2nation.csv' WHERE IP < 5 ORDER BY IP DESC");
    EXPECT_EQ(doubled.from, "/home/o'brien/ip2nation.csv");
    Query alone = parseQuery("SELECT date FROM '/a/b''c'");
    EXPECT_EQ(alone.from, "/a/b'c");
}

}  // namespace
}  // namespace vantorial::query
