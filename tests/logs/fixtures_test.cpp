// Every sample log under tests/fixtures/logs parses with its converter.
#include "logs/canonical.hpp"
#include "logs/clf.hpp"
#include "logs/s3.hpp"
#include "logs/text_lines.hpp"

#include <gtest/gtest.h>

using namespace vantorial::logs;

namespace {
std::string fixture(const char* name) { return ReadFileBytes(std::string(VANTORIAL_FIXTURES) + "/logs/" + name); }

// Every record has exactly the default layout's twelve values.
void expectWellFormed(const std::string& records, std::size_t lines) {
    auto rows = SplitLines(records);
    ASSERT_EQ(rows.size(), lines);
    for (auto row : rows) EXPECT_EQ(std::count(row.begin(), row.end(), ' '), 11) << row;
}
}  // namespace

TEST(Fixtures, ApacheCombined) {
    auto out = ConvertCommonLogtoW3CLog(fixture("apache_combined.log"), false);
    expectWellFormed(out, 4);
    auto rows = SplitLines(out);
    EXPECT_EQ(rows[1], "2014-11-10 11:55:36 198.51.100.23 frank GET /search q=logs&page=2 200 2326 "
                       "Mozilla/5.0+(X11;+Linux+x86_64)+AppleWebKit/537.36+(KHTML,+like+Gecko)+Chrome/39.0+Safari/537.36 - -");
    EXPECT_EQ(rows[2], "2014-12-01 00:00:01 2001:db8::1 - POST /api/v1/items - 201 87 curl/7.38.0 session=abc123;+theme=dark "
                       "https://www.example.org/app");
    EXPECT_EQ(rows[3], "2014-12-01 00:00:02 host.example.net - HEAD / - 304 0 - - -");
}

TEST(Fixtures, RackspaceCdnWithNumericMonth) {
    auto out = ConvertCommonLogtoW3CLog(fixture("rackspace_cdn.log"), false);
    expectWellFormed(out, 2);
    auto rows = SplitLines(out);
    EXPECT_EQ(rows[0].substr(0, 55), "2014-07-15 20:52:25 192.0.2.10 - GET /img/logo.png - 20");
    EXPECT_EQ(rows[1].substr(0, 55), "2014-07-15 20:53:01 192.0.2.11 - GET /css/site.css v=3 ");
    EXPECT_EQ(out.find("rackcdn.com"), std::string::npos);
}

TEST(Fixtures, S3With18And24And27Fields) {
    auto out = ConvertS3LogtoW3CLog(fixture("s3_access.log"), false);
    expectWellFormed(out, 3);
    auto rows = SplitLines(out);
    EXPECT_EQ(rows[0], "2014-02-06 00:00:38 192.0.2.3 79a59df900b949e55d96a1e698fbacedfd6e09d98eacf8f8d5218e7cd47ef2be GET "
                       "/mybucket versioning 200 113 S3Console/0.4 REST.GET.VERSIONING -");
    EXPECT_EQ(rows[2], "2019-03-12 23:59:59 2001:db8::7 arn:aws:iam::123456789012:user/alice PUT /mybucket/docs/report.pdf - "
                       "403 243 aws-cli/1.16.102+Python/3.7.0+Linux/4.14.77+botocore/1.12.92 REST.PUT.OBJECT -");
}

TEST(Fixtures, CloudFront33Fields) {
    const std::string text = fixture("cloudfront.log");
    auto lines = SplitLines(text);
    ASSERT_EQ(lines.size(), 4u);
    std::string body = std::string(lines[2]) + "\n" + std::string(lines[3]) + "\n";
    const std::string normalised = NormalizeCloudFront(body);
    auto rows = SplitLines(normalised);
    ASSERT_EQ(rows.size(), 2u);
    for (auto row : rows) EXPECT_EQ(std::count(row.begin(), row.end(), ' '), 32) << row;
    EXPECT_NE(rows[0].find(" Mozilla/5.0+(Windows+NT+10.0;+Win64;+x64)+AppleWebKit/537.36+(KHTML,+like+Gecko)"),
              std::string_view::npos);
    EXPECT_NE(rows[1].find(" /caf\xC3\xA9/menu.html 404 http://www.example.com/a:b curl/7.64.0 q=\"x\" "),
              std::string_view::npos);
}
