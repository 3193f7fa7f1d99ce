#include "logs/error.hpp"
#include "logs/s3.hpp"

#include <gtest/gtest.h>

using vantorial::logs::ConvertS3LogtoW3CLog;

namespace {
std::string s3Line(const std::string& request, const std::string& agent, const std::string& tail = " - hostid SigV4") {
    return "owner mybucket [06/Feb/2014:00:00:38 +0000] 192.0.2.3 requester REQID REST.GET.OBJECT photo.jpg \"" +
           request + "\" 200 - 48213 48213 36 35 \"-\" \"" + agent + "\"" + tail;
}
}  // namespace

TEST(S3Log, Records) {
    const std::pair<std::string, std::string> cases[] = {
        {s3Line("GET /mybucket/photo.jpg HTTP/1.1", "Mozilla/5.0 (X11; Linux x86_64)"),
         "2014-02-06 00:00:38 192.0.2.3 requester GET /mybucket/photo.jpg - 200 48213 Mozilla/5.0+(X11;+Linux+x86_64) "
         "REST.GET.OBJECT -"},
        {s3Line("GET /mybucket?versioning HTTP/1.1", "S3Console/0.4", ""),
         "2014-02-06 00:00:38 192.0.2.3 requester GET /mybucket versioning 200 48213 S3Console/0.4 REST.GET.OBJECT -"},
    };
    for (const auto& [line, record] : cases) EXPECT_EQ(ConvertS3LogtoW3CLog(line, false), record + "\r\n");
}

TEST(S3Log, AppendedCountryEndsTheRecord) {
    EXPECT_EQ(ConvertS3LogtoW3CLog(s3Line("GET /b/k HTTP/1.1", "UA") + " \"Other\"", true),
              "2014-02-06 00:00:38 192.0.2.3 requester GET /b/k - 200 48213 UA REST.GET.OBJECT - Other\r\n");
}

TEST(S3Log, LineCutAfterTheReferrerFailsTheBlock) {
    std::string good = s3Line("GET /b/k HTTP/1.1", "UA");
    std::string cut = "owner mybucket [06/Feb/2014:00:00:38 +0000] 192.0.2.3 requester REQID REST.GET.OBJECT k "
                      "\"GET /b/k HTTP/1.1\" 200 - 1 1 1 1 \"-\"";
    try {
        ConvertS3LogtoW3CLog(good + "\n" + cut + "\n", false);
        FAIL();
    } catch (const vantorial::FormatError& e) {
        EXPECT_EQ(std::string(e.what()), "line 2: expected at least 18 fields, found 17");
    }
    EXPECT_EQ(ConvertS3LogtoW3CLog("", false), "");
}
