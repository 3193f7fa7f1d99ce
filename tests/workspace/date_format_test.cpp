#include "workspace/date_format.hpp"

#include <gtest/gtest.h>

namespace vantorial::workspace {
namespace {

TEST(DateTime, CountsDaysFrom1899_12_30) {
    EXPECT_EQ(EncodeDate({1899, 12, 30}), 0.0);
    EXPECT_EQ(EncodeDate({1900, 1, 1}), 2.0);
    EXPECT_EQ(EncodeDate({2014, 10, 1}), 41913.0);
    EXPECT_EQ(DecodeDate(41913.75), (CivilDate{2014, 10, 1}));
    EXPECT_EQ(DateOf(41913.75), 41913.0);
    EXPECT_EQ(DecodeDate(EncodeDate({2000, 2, 29})), (CivilDate{2000, 2, 29}));
    EXPECT_FALSE(IsValidDate(2014, 2, 29));
    EXPECT_TRUE(IsValidDate(2016, 2, 29));
}

TEST(DateFormat, YearFieldsBecomeFourDigits) {
    EXPECT_EQ(FourDigitYearPattern("M/d/yy"), "M/d/yyyy");
    EXPECT_EQ(FourDigitYearPattern("d MMM yyyy"), "d MMM yyyy");
    EXPECT_EQ(FourDigitYearPattern("dd.MM.y"), "dd.MM.yyyy");
    EXPECT_EQ(FourDigitYearPattern("yy'y'MM"), "yyyy'y'MM");
}

TEST(DateFormat, FormatsAndReadsBackEachPattern) {
    struct Case {
        const char* pattern;
        CivilDate date;
        const char* text;
    } cases[] = {
        {"M/d/yy", {2014, 10, 1}, "10/1/2014"},
        {"M/d/yy", {1914, 10, 1}, "10/1/1914"},
        {"d MMM yyyy", {2014, 3, 5}, "5 Mar 2014"},
        {"dd.MM.yyyy", {2014, 3, 5}, "05.03.2014"},
        {"yyyy-MM-dd", {1899, 12, 30}, "1899-12-30"},
        {"dddd, MMMM d, yyyy", {2014, 10, 1}, "Wednesday, October 1, 2014"},
        {"d 'de' MMMM 'de' yyyy", {2014, 5, 9}, "9 de May de 2014"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        PatternDateFormat f(c.pattern);
        EXPECT_EQ(f.format(EncodeDate(c.date) + 0.6), c.text);
        EXPECT_EQ(f.parse(c.text), EncodeDate(c.date));
    }
}

TEST(DateFormat, RefusesTextThatIsNotADateOfThePattern) {
    PatternDateFormat f("M/d/yy");
    for (const char* text : {"", "10/1/14", "13/1/2014", "2/30/2014", "10-1-2014", "10/1/2014x", "a/b/cdef"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(f.parse(text).has_value());
    }
    EXPECT_EQ(f.parse(" 10/1/2014 "), EncodeDate({2014, 10, 1}));
    EXPECT_EQ(PatternDateFormat("d MMM yyyy").parse("5 mar 2014"), EncodeDate({2014, 3, 5}));
}

}  // namespace
}  // namespace vantorial::workspace
