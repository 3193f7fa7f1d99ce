#include "logs/clf.hpp"
#include "logs/error.hpp"

#include <gtest/gtest.h>

using vantorial::logs::ConvertCommonLogtoW3CLog;

namespace {
const char* kCombined =
    R"x(1.2.3.4 - bob [16/Oct/2014:08:15:00 -0700] "GET /a.gif HTTP/1.0" 200 1234 "http://ref.example/" "Mozilla/5.0 (Windows NT 6.1; rv:30.0)")x";
}

TEST(CommonLog, Records) {
    struct Case {
        std::string line;
        bool addCountry;
        std::string record;
    };
    const Case cases[] = {
        {kCombined, false,
         "2014-10-16 15:15:00 1.2.3.4 bob GET /a.gif - 200 1234 Mozilla/5.0+(Windows+NT+6.1;+rv:30.0) - http://ref.example/"},
        {R"x(h - - [01/Mar/2014:01:30:00 +0200] "GET /s?q=a&b=c?d HTTP/1.1" 304 0)x", false,
         "2014-02-28 23:30:00 h - GET /s q=a&b=c?d 304 0 - - -"},
        {R"x(h - - [30/Nov/2014:23:59:59 +0000] "GET / HTTP/1.1" 200 5 "-" "UA" "c=1; d=2")x", false,
         "2014-11-30 23:59:59 h - GET / - 200 5 UA c=1;+d=2 -"},
        // The appended country is the eleventh field, so it lands in the cookie too.
        {std::string(kCombined) + R"x( "United States")x", true,
         "2014-10-16 15:15:00 1.2.3.4 bob GET /a.gif - 200 1234 Mozilla/5.0+(Windows+NT+6.1;+rv:30.0) United+States "
         "http://ref.example/ United+States"},
        // Rackspace CDN logs write the month as a number.
        {R"x(h - - [15/07/2014:20:52:25 +0000] "GET /x HTTP/1.1" 200 9)x", false,
         "2014-07-15 20:52:25 h - GET /x - 200 9 - - -"},
        // A request without a protocol still gives method, stem and query.
        {R"x(h - - [15/Jul/2014:20:52:25 +0000] "-" 400 0)x", false, "2014-07-15 20:52:25 h - - - - 400 0 - - -"},
        {R"x(h - - [15/Jul/2014:20:52:25 +0000] "GET /HTTPdocs/a?u=HTTP://x HTTP/1.1" 200 1)x", false,
         "2014-07-15 20:52:25 h - GET /HTTPdocs/a u=HTTP://x 200 1 - - -"},
        // Timings after the user agent (nginx's $request_time $upstream_response_time,
        // Apache's %D) are no cookie; an unquoted "-" still holds a header's place.
        {std::string(kCombined) + " 0.005 0.004", false,
         "2014-10-16 15:15:00 1.2.3.4 bob GET /a.gif - 200 1234 Mozilla/5.0+(Windows+NT+6.1;+rv:30.0) - http://ref.example/"},
        {R"x(h - - [30/Nov/2014:23:59:59 +0000] "GET / HTTP/1.1" 200 5 4321)x", false,
         "2014-11-30 23:59:59 h - GET / - 200 5 - - -"},
        {R"x(h - - [30/Nov/2014:23:59:59 +0000] "GET / HTTP/1.1" 200 5 - "UA" 17)x", false,
         "2014-11-30 23:59:59 h - GET / - 200 5 UA - -"},
        // Hostile values cannot add or drop a field.
        {R"x(h - - [15/Jul/2014:20:52:25 +0000] "GET /a b?c d HTTP/1.1" 200 1 "" "x	y")x", false,
         "2014-07-15 20:52:25 h - GET /a+b c+d 200 1 x+y - -"},
    };
    for (const auto& c : cases) EXPECT_EQ(ConvertCommonLogtoW3CLog(c.line, c.addCountry), c.record + "\r\n") << c.line;
}

TEST(CommonLog, EmptyInputGivesEmptyResult) { EXPECT_EQ(ConvertCommonLogtoW3CLog("", false), ""); }

TEST(CommonLog, SitePrefixOfTheFirstStemIsRemovedEverywhere) {
    std::string log =
        "h - - [15/Jul/2014:20:52:25 +0000] \"GET http://cdn.example.com/img/a.png HTTP/1.1\" 200 1 "
        "\"http://cdn.example.com/page\" \"UA\"\r\n"
        "h - - [15/Jul/2014:20:52:26 +0000] \"GET http://cdn.example.com/b.css HTTP/1.1\" 200 2\n";
    EXPECT_EQ(ConvertCommonLogtoW3CLog(log, false),
              "2014-07-15 20:52:25 h - GET /img/a.png - 200 1 UA - /page\r\n"
              "2014-07-15 20:52:26 h - GET /b.css - 200 2 - - -\r\n");
    // Without ".com/" in the first stem nothing is removed.
    std::string other = "h - - [15/Jul/2014:20:52:25 +0000] \"GET /a HTTP/1.1\" 200 1\n"
                        "h - - [15/Jul/2014:20:52:25 +0000] \"GET http://x.com/b HTTP/1.1\" 200 1\n";
    EXPECT_NE(ConvertCommonLogtoW3CLog(other, false).find("http://x.com/b"), std::string::npos);
}

TEST(CommonLog, FailuresNameTheLineAndReason) {
    const std::pair<std::string, std::string> cases[] = {
        {std::string(kCombined) + "\n1.2.3.4 - -\n", "line 2: expected at least 6 fields, found 3"},
        {std::string(kCombined) + "\n\n" + kCombined, "line 2: expected at least 6 fields, found 0"},
        {R"x(h - - [16/Foo/2014:08:15:00 -0700] "GET / HTTP/1.0" 200 1)x",
         "line 1: cannot read the timestamp '[16/Foo/2014:08:15:00'"},
        {R"x(h - - [31/Feb/2014:08:15:00 -0700] "GET / HTTP/1.0" 200 1)x",
         "line 1: cannot read the timestamp '[31/Feb/2014:08:15:00'"},
        {R"x(h - - [16/Oct/2014:08:15:00 -07x0] "GET / HTTP/1.0" 200 1)x",
         "line 1: cannot read the time zone '-07x0]'"},
        {R"x(h - - [16/Oct/2014:25:00:00 -0700] "GET / HTTP/1.0" 200 1)x",
         "line 1: cannot read the timestamp '[16/Oct/2014:25:00:00'"},
        {R"x(h - - [16/Oct/2014:08:15:00 +9999] "GET / HTTP/1.0" 200 1)x",
         "line 1: cannot read the time zone '+9999]'"},
        {R"x(h - - [16/Oct/2014:08:15:00 +0160] "GET / HTTP/1.0" 200 1)x",
         "line 1: cannot read the time zone '+0160]'"},
        {R"x(h - - [16/Oct/2014:08:15:00 0700] "GET / HTTP/1.0" 200 1)x", "line 1: cannot read the time zone '0700]'"},
        // The values the report reads as numbers must be numbers.
        {R"x(h - - [16/Oct/2014:08:15:00 -0700] "GET / HTTP/1.0" OK 1)x", "line 1: sc-status 'OK' is not a number"},
        {R"x(h - - [16/Oct/2014:08:15:00 -0700] "GET / HTTP/1.0" 200 12k)x", "line 1: sc-bytes '12k' is not a number"},
    };
    for (const auto& [text, message] : cases) {
        try {
            ConvertCommonLogtoW3CLog(text, false);
            ADD_FAILURE() << "no error for " << text;
        } catch (const vantorial::FormatError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}
