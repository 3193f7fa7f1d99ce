#include "logs/delimited_split.hpp"

#include <gtest/gtest.h>

using vantorial::logs::DelimitedSplit;
using V = std::vector<std::string>;

struct SplitCase {
    const char* line;
    char delimiter;
    char quote;
    V fields;
};

TEST(DelimitedSplit, Cases) {
    const SplitCase cases[] = {
        {"", ' ', '"', {}},
        {"   \t ", ' ', '"', {}},
        {"a b  c", ' ', '"', {"a", "b", "c"}},
        {"a\t\tb", ' ', '"', {"a", "b"}},
        {"  lead trail  ", ' ', '"', {"lead", "trail"}},
        {"x \"GET / HTTP/1.1\" 200", ' ', '"', {"x", "GET / HTTP/1.1", "200"}},
        {"\"say \"\"hi\"\"\" end", ' ', '"', {"say \"hi\"", "end"}},
        {"\"unterminated rest of line", ' ', '"', {"unterminated rest of line"}},
        {"\"ab\"cd", ' ', '"', {"ab", "cd"}},
        {"\"\" x", ' ', '"', {"", "x"}},
        {"a,,b", ',', '\'', {"a", "", "b"}},
        {"a, b ,c", ',', '\'', {"a", "b", "c"}},
        {"a,", ',', '\'', {"a", ""}},
        {"16777216, 'au'", ',', '\'', {"16777216", "au"}},
        {"'Cote D''Ivoire', 8", ',', '\'', {"Cote D'Ivoire", "8"}},
        {"a\tb c", '\t', '"', {"a", "b", "c"}},  // blanks end an unquoted field whatever the delimiter
        {"\xC3\xA9t\xC3\xA9 x", ' ', '"', {"\xC3\xA9t\xC3\xA9", "x"}},  // bytes above 127 are not blanks
    };
    for (const auto& c : cases) EXPECT_EQ(DelimitedSplit(c.line, c.delimiter, c.quote), c.fields) << c.line;
}

TEST(DelimitedSplit, ViewsSurviveCollapsedQuotes) {
    vantorial::logs::SplitFields f;
    std::string line = "\"a\"\"b\" \"c\"\"d\" \"e\"\"f\" plain";
    f.split(line, ' ', '"');
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0], "a\"b");
    EXPECT_EQ(f[1], "c\"d");
    EXPECT_EQ(f[2], "e\"f");
    EXPECT_EQ(f[3], "plain");
}

TEST(DelimitedSplit, LongFieldsEndAtEveryPosition) {
    // Fields longer than a vector block, ended by each kind of blank at every offset.
    for (char sep : {' ', '\t', '\x01', ','}) {
        for (std::size_t len = 1; len < 40; ++len) {
            std::string a(len, 'a');
            a[len / 2] = '\xC3';  // bytes above 127 and NUL are not blanks
            if (len > 2) a[1] = '\0';
            std::string line = a + sep + "tail";
            auto f = DelimitedSplit(line, ',', '"');
            ASSERT_EQ(f.size(), 2u) << len;
            EXPECT_EQ(f[0], a) << len;
            EXPECT_EQ(f[1], "tail");
        }
    }
}
