// The Amazon provider from the command line against the local S3 server, as a
// user runs it: add (discovery), list, analyze (Stages 1 to 3), a re-run that
// fetches nothing new, a stored log that went missing fetched again, days
// without a log that leave the combined log alone, a refresh that keeps the
// endpoints' days (and all of them when S3 is gone), and a wrong secret
// refused with a message that says so.
#include "../sources/peer_process.hpp"
#include "../sources/test_files.hpp"
#include "cli_runner.hpp"
#include "logs/text_lines.hpp"
#include "workspace/xml_settings.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string kAccessKey = "AKIDCLITEST";
const std::string kSecretKey = "cli-amazon-secret-9d2e";

using clirun::Run;

Run cli(const fs::path& data, const std::string& s3url, const std::vector<std::string>& args) {
    return clirun::cli(data, {{"VANTORIAL_S3_URL", s3url}}, args);
}

}  // namespace

TEST(CliAmazon, AddAnalyzeRerunAndRefuse) {
    testfiles::TempDir tmp;
    const std::string fixtures = VANTORIAL_FIXTURES;
    const std::string cloudfront = testfiles::read(fixtures + "/logs/cloudfront.log");
    const std::string s3log = testfiles::read(fixtures + "/logs/s3_access.log");
    // CloudFront logs of one distribution over two days, S3 access logs under "logs".
    std::vector<std::pair<std::string, std::string>> objects = {
        {"cdn/E1AAAA.2019-12-04-21.a1.gz", testfiles::gzip(cloudfront)},
        {"cdn/E1AAAA.2019-12-04-22.b2.gz", testfiles::gzip(cloudfront)},
        {"cdn/E1AAAA.2019-12-05-00.c3.gz", testfiles::gzip(cloudfront)},
        {"logs/2014-02-06-00-00-00-AAAA", s3log},
    };
    testfiles::writeS3Seed(tmp.path, "site-logs", objects);
    testpeers::Peer peer({VANTORIAL_NODE, std::string(VANTORIAL_TEST_SUPPORT) + "/s3rver_peer.js",
                          (tmp.path / "s3").string(), (tmp.path / "seed").string()},
                         {"S3_ACCESS_KEY=" + kAccessKey, "S3_SECRET_KEY=" + kSecretKey,
                          "NODE_PATH=" + std::string(VANTORIAL_NODE_MODULES)},
                         tmp.path / "peer.out");
    const fs::path data = tmp.path / "data";
    testfiles::write(tmp.path / "secret", kSecretKey + "\n");
    testfiles::write(tmp.path / "wrong", "not-the-secret-4b\n");

    // A wrong secret is refused, named, and adds nothing.
    auto r = cli(data, peer.address(),
                 {"provider", "add", "amazon", "--access-key", kAccessKey, "--secret-key-file", (tmp.path / "wrong").string(),
                  "--prefix", "cdn"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("could not be added"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("SignatureDoesNotMatch"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("not-the-secret-4b"), std::string::npos) << r.err;
    EXPECT_EQ(cli(data, peer.address(), {"provider", "list"}).out, "");

    r = cli(data, peer.address(),
            {"provider", "add", "amazon", "--access-key", kAccessKey, "--secret-key-file", (tmp.path / "secret").string(),
             "--prefix", "cdn"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(kAccessKey + "/site-logs/cdn\tus-classic\t"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(kAccessKey + "/site-logs/logs\tus-classic\t"), std::string::npos) << r.out;

    auto analyze = [&] {
        return cli(data, peer.address(), {"analyze", kAccessKey, "site-logs/cdn", "--from", "2019-12-04", "--to", "2019-12-05"});
    };
    r = analyze();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("first day\t2019-12-04\nlast day\t2019-12-04\nrecords\t6\nlogs\t3 listed, 3 fetched, 0 already stored, 0 failed\n"),
              std::string::npos)
        << r.out << r.err;
    const fs::path combined = data / "Vantorial" / kAccessKey / "site-logs/cdn/combined.log";
    const std::string text = testfiles::read(combined);
    EXPECT_EQ(text.substr(0, 15), "#Version: 1.0\r\n");
    EXPECT_NE(text.find(" x-edge-location "), std::string::npos);

    // The report of the CloudFront endpoint shows its edge-location and result-type pages.
    r = cli(data, peer.address(),
            {"report", "--log", combined.string(), "--endpoint", kAccessKey + "/site-logs/cdn", "--stat-type", "2",
             "page=14&d1=2019-12-04&d2=2019-12-04&d3=2019-12-04&d4=2019-12-04&time=0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("$(\"#edl-li\").show();"), std::string::npos);
    EXPECT_NE(r.out.find("$(\"#edr-li\").show();"), std::string::npos);
    EXPECT_NE(r.out.find("LAX1-C3"), std::string::npos) << r.out.substr(0, 2000);

    // A re-run fetches nothing already stored; a stored log that went missing is fetched again.
    r = analyze();
    EXPECT_NE(r.out.find("3 listed, 0 fetched, 3 already stored, 0 failed"), std::string::npos) << r.out << r.err;
    fs::remove(data / "Vantorial" / kAccessKey / "site-logs/cdn/E1AAAA.2019-12-04-22.b2");
    r = analyze();
    EXPECT_NE(r.out.find("3 listed, 1 fetched, 2 already stored, 0 failed"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(testfiles::read(combined), text);

    // Days without a log: said, and the combined log of the days before stays as it was.
    r = cli(data, peer.address(),
            {"analyze", kAccessKey, "site-logs/cdn", "--from", "2019-12-10", "--to", "2019-12-11"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("No logs found at the endpoint on selected dates"), std::string::npos) << r.err;
    EXPECT_EQ(testfiles::read(combined), text);
    ASSERT_EQ(analyze().status, 0);

    // S3 server access logs of the other endpoint.
    r = cli(data, peer.address(), {"analyze", kAccessKey, "site-logs/logs", "--from", "2014-02-06", "--to", "2014-02-06"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("first day\t2014-02-06\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("1 listed, 1 fetched, 0 already stored, 0 failed"), std::string::npos) << r.out;

    // The service address may come from the settings file instead of the environment.
    {
        vantorial::workspace::XmlSettings settings;
        const std::string config = (data / "Vantorial/config.xml").string();
        settings.load(config);
        settings.write("VANTORIAL_S3_URL", peer.address());
        settings.save(config);
    }
    // A refresh keeps the days each endpoint was last analysed over.
    const std::string endpoints = kAccessKey + "/site-logs/cdn\tus-classic\t2019-12-04\t2019-12-05\n" + kAccessKey +
                                  "/site-logs/logs\tus-classic\t2014-02-06\t2014-02-06\n";
    r = cli(data, "", {"provider", "refresh", kAccessKey});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, endpoints) << r.err;

    // With the server gone, the listing fails: told, non-zero, the stored log kept.
    peer.stop();
    r = analyze();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("could not be listed"), std::string::npos) << r.err;
    EXPECT_EQ(testfiles::read(combined), text);
    // A refresh that cannot reach S3 names it and the failure, and keeps every endpoint.
    r = cli(data, peer.address(), {"provider", "refresh", kAccessKey});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no connection to S3"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(peer.address().substr(7)), std::string::npos) << r.err;
    EXPECT_EQ(cli(data, peer.address(), {"provider", "list"}).out, kAccessKey + "\tAmazon Cloud\n" + endpoints);
}

// Prefixes typed as the S3 console suggests them, and the key layouts of newer
// logging: date-partitioned S3 access logs and CloudFront logs in
// per-distribution date folders (one in Parquet output), each found once and
// read; an account without logs is told what was looked at.
TEST(CliAmazon, TypedPrefixesAndNewerKeyLayouts) {
    testfiles::TempDir tmp;
    const std::string fixtures = VANTORIAL_FIXTURES;
    const std::string layouts = fixtures + "/sources/amazon-layouts/";
    const std::string partitioned = "logs/123456789012/us-east-1/amzn-s3-demo-source-bucket";
    const std::vector<std::pair<std::string, std::string>> objects = {
        {"cf/E2REAL.2024-10-11-05.a1b2c3d4.gz", testfiles::gzip(testfiles::read(fixtures + "/logs/cloudfront.log"))},
        {"v2/E2REAL/2024/10/11/05/E2REAL.2024-10-11-05.4b2a9c1d.gz",
         testfiles::gzip(testfiles::read(layouts + "cloudfront_v2_w3c.log"))},
        {"v2/E2REAL/2024/10/11/06/E2REAL.2024-10-11-06.77aa01bc.parquet", "PAR1 columns PAR1"},
        {partitioned + "/2024/10/11/2024-10-11-00-00-00-A1B2C3D4E5F6A7B8",
         testfiles::read(layouts + "s3_access_partitioned.log")},
    };
    auto seedPeer = [&](const std::string& name, const std::string& bucket,
                        const std::vector<std::pair<std::string, std::string>>& content) {
        std::string seed;
        for (std::size_t i = 0; i < content.size(); ++i) {
            const fs::path file = tmp.path / (name + std::to_string(i));
            testfiles::write(file, content[i].second);
            seed += bucket + "\t" + content[i].first + "\t" + file.string() + "\n";
        }
        testfiles::write(tmp.path / (name + ".seed"), seed);
        return std::make_unique<testpeers::Peer>(
            std::vector<std::string>{VANTORIAL_NODE, std::string(VANTORIAL_TEST_SUPPORT) + "/s3rver_peer.js",
                                     (tmp.path / (name + "-s3")).string(), (tmp.path / (name + ".seed")).string()},
            std::vector<std::string>{"S3_ACCESS_KEY=" + kAccessKey, "S3_SECRET_KEY=" + kSecretKey,
                                     "NODE_PATH=" + std::string(VANTORIAL_NODE_MODULES)},
            tmp.path / (name + ".out"));
    };
    auto peer = seedPeer("logs", "cdn-logs", objects);
    testfiles::write(tmp.path / "secret", kSecretKey + "\n");
    const fs::path data = tmp.path / "data";

    auto r = cli(data, peer->address(),
                 {"provider", "add", "amazon", "--access-key", kAccessKey, "--secret-key-file",
                  (tmp.path / "secret").string(), "--prefix", "cf/", "--prefix", "/v2/", "--prefix", "logs/"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> endpoints;
    for (std::string_view line : vantorial::logs::SplitLines(r.out))
        if (!line.empty()) endpoints.emplace_back(line.substr(0, line.find('\t')));
    EXPECT_EQ(endpoints, (std::vector<std::string>{kAccessKey + "/cdn-logs/cf", kAccessKey + "/cdn-logs/" + partitioned,
                                                   kAccessKey + "/cdn-logs/v2/E2REAL"}))
        << r.out;
    EXPECT_NE(r.err.find("Endpoints Loaded: 3 endpoints in 1 of 1 bucket under cf/, logs/ and v2/"), std::string::npos)
        << r.err;

    struct Case {
        std::string endpoint, records, logs, err;
    } cases[] = {
        {"cdn-logs/cf", "records\t2\n", "1 listed, 1 fetched, 0 already stored, 0 failed", ""},
        {"cdn-logs/" + partitioned, "records\t2\n", "1 listed, 1 fetched, 0 already stored, 0 failed", ""},
        {"cdn-logs/v2/E2REAL", "records\t1\n", "1 listed, 1 fetched, 0 already stored, 0 failed",
         "cdn-logs/v2/E2REAL/2024/10/11/06/E2REAL.2024-10-11-06.77aa01bc.parquet: a CloudFront log in Parquet output, "
         "a kind of log this program does not read; left out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        r = cli(data, peer->address(),
                {"analyze", kAccessKey, c.endpoint, "--from", "2024-10-11", "--to", "2024-10-11"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.records), std::string::npos) << r.out << r.err;
        EXPECT_NE(r.out.find(c.logs), std::string::npos) << r.out << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;  // "" when nothing is to be said
    }
    // The chosen fields of the newer logging, in their own order, reach the combined log.
    const std::string combined = testfiles::read(data / "Vantorial" / kAccessKey / "cdn-logs/v2/E2REAL/combined.log");
    EXPECT_NE(combined.find("LAX1-C3"), std::string::npos) << combined;
    EXPECT_NE(combined.find("/index.html"), std::string::npos) << combined;
    peer->stop();

    // No logs anywhere: said, with what was looked at, and nothing added but the provider.
    peer = seedPeer("site", "www-site", {{"index.html", "<html></html>\n"}});
    const fs::path data2 = tmp.path / "data2";
    r = cli(data2, peer->address(),
            {"provider", "add", "amazon", "--access-key", kAccessKey, "--secret-key-file",
             (tmp.path / "secret").string(), "--prefix", ""});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Endpoints Loaded: no logs found in 1 bucket under the top level and logs/ (1 key looked at, "
                         "none named like an S3 server access log or a CloudFront log)"),
              std::string::npos)
        << r.err;
}
