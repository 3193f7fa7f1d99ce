// What the log store remembers between runs, from the command line against real
// peers as a user meets it: a CloudFront log without records (the local S3
// server), containers of one name in two Rackspace regions (Debian's Swift
// behind the identity stub, tests/sources/swift_peer.py), and the country table
// a local run builds on a fresh install.
#include "../sources/peer_process.hpp"
#include "../sources/test_files.hpp"
#include "cli_runner.hpp"
#include "logs/text_lines.hpp"

#include <map>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

std::string fixture(const std::string& name) { return testfiles::read(std::string(VANTORIAL_FIXTURES) + "/" + name); }

// Every file below `folder` with its bytes, by path relative to it.
std::map<std::string, std::string> filesBelow(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) out[fs::relative(e.path(), folder).string()] = testfiles::read(e.path());
    return out;
}

}  // namespace

// An hour without requests gives a CloudFront log of its header alone: stored as a
// log without records, so a re-run neither fetches it again nor fails on it.
TEST(CliStore, CloudFrontLogWithoutRecordsIsStoredOnce) {
    testfiles::TempDir tmp;
    const std::string cloudfront = fixture("logs/cloudfront.log");
    const auto lines = vantorial::logs::SplitLines(cloudfront);
    const std::string headerOnly = std::string(lines[0]) + "\n" + std::string(lines[1]) + "\n";
    const std::vector<std::pair<std::string, std::string>> objects = {
        {"cdn/E1AAAA.2019-12-04-21.a1.gz", testfiles::gzip(cloudfront)},
        {"cdn/E1AAAA.2019-12-04-22.b2.gz", testfiles::gzip(headerOnly)},
    };
    testfiles::writeS3Seed(tmp.path, "site-logs", objects);
    const std::string key = "AKIDSTORETEST", secret = "store-secret-81f3";
    testpeers::Peer peer(
        {VANTORIAL_NODE, std::string(VANTORIAL_TEST_SUPPORT) + "/s3rver_peer.js", (tmp.path / "s3").string(),
         (tmp.path / "seed").string()},
        {"S3_ACCESS_KEY=" + key, "S3_SECRET_KEY=" + secret, "NODE_PATH=" + std::string(VANTORIAL_NODE_MODULES)},
        tmp.path / "peer.out");
    const fs::path data = tmp.path / "data";
    testfiles::write(tmp.path / "secret", secret + "\n");
    auto cli = [&](const std::vector<std::string>& args) {
        return clirun::cli(data, {{"VANTORIAL_S3_URL", peer.address()}}, args);
    };
    clirun::Run r = cli({"provider", "add", "amazon", "--access-key", key, "--secret-key-file",
                         (tmp.path / "secret").string(), "--prefix", "cdn"});
    ASSERT_EQ(r.status, 0) << r.err;

    const std::vector<std::string> analyze = {"analyze",    key,    "site-logs/cdn", "--from",
                                              "2019-12-04", "--to", "2019-12-04"};
    r = cli(analyze);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("logs\t2 listed, 2 fetched, 0 already stored, 0 failed\n"), std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(r.err.find("not stored"), std::string::npos) << r.err;
    const fs::path stored = data / "Vantorial" / key / "site-logs/cdn/E1AAAA.2019-12-04-22.b2";
    ASSERT_TRUE(fs::is_regular_file(stored));
    EXPECT_EQ(vantorial::logs::SplitLines(testfiles::read(stored)).size(), 2u);  // its header, no record
    const fs::path combined = data / "Vantorial" / key / "site-logs/cdn/combined.log";
    const std::string text = testfiles::read(combined);
    EXPECT_EQ(vantorial::logs::SplitLines(text).size(), lines.size());  // the other log's records only

    r = cli(analyze);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("logs\t2 listed, 0 fetched, 2 already stored, 0 failed\n"), std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(testfiles::read(combined), text);
}

// One container name in two regions: two endpoints, each titled with its region, each
// with the logs of its own region. A store of before, which kept a container's logs
// under its name alone, moves to the region's folder when the name is in one region
// only, and is left as it was (every region fetching again) when it is in several.
TEST(CliStore, RackspaceRegionsKeepTheirOwnLogs) {
    testfiles::TempDir tmp;
    const std::string log = fixture("logs/rackspace_cdn.log");
    std::string ordLog = log;
    for (std::size_t at; (at = ordLog.find("192.0.2.")) != std::string::npos;) ordLog.replace(at, 8, "198.51.100.");
    struct Object {
        std::string name, body, region;
    };
    const std::vector<Object> objects = {
        {"site/2014/07/15/20/a.log.gz", testfiles::gzip(log), "DFW"},
        {"site/2014/07/15/20/a.log.gz", testfiles::gzip(ordLog), "ORD"},
        {"solo/2014/07/15/21/s.log.gz", testfiles::gzip(log), "DFW"},
    };
    std::string seed;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const fs::path file = tmp.path / ("o" + std::to_string(i));
        testfiles::write(file, objects[i].body);
        seed += ".CDN_ACCESS_LOGS\t" + objects[i].name + "\t" + file.string() + "\t" + objects[i].region + "\n";
    }
    testfiles::write(tmp.path / "seed", seed);
    fs::create_directories(tmp.path / "swift");
    testpeers::Peer peer({"/usr/bin/python3", std::string(VANTORIAL_TEST_SOURCES) + "/swift_peer.py",
                          (tmp.path / "swift").string(), (tmp.path / "seed").string()},
                         {"SWIFT_TEST_KEY=testing", "SWIFT_TEST_REGIONS_APART=1"}, tmp.path / "peer.out");
    const fs::path data = tmp.path / "data";
    const fs::path store = data / "Vantorial" / "tester";
    testfiles::write(tmp.path / "key", "testing\n");
    auto cli = [&](const std::vector<std::string>& args) {
        return clirun::cli(data, {{"VANTORIAL_RACKSPACE_AUTH_URL", peer.address() + "/v2.0/tokens"}}, args);
    };
    auto analyze = [&](const std::vector<std::string>& endpoint) {
        std::vector<std::string> args = {"analyze", "tester"};
        args.insert(args.end(), endpoint.begin(), endpoint.end());
        for (const char* a : {"--from", "2014-07-15", "--to", "2014-07-15"}) args.emplace_back(a);
        return cli(args);
    };

    clirun::Run r =
        cli({"provider", "add", "rackspace", "--user", "tester", "--api-key-file", (tmp.path / "key").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("tester/site (DFW)\tDFW region\t"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("tester/site (ORD)\tORD region\t"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("tester/solo (DFW)\tDFW region\t"), std::string::npos) << r.out;

    // The bare name is in two regions: the command says which endpoints it could mean.
    r = analyze({"site"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("site (DFW), site (ORD)"), std::string::npos) << r.err;

    // A store of before: the logs of "site" (of either region) under the name alone.
    const fs::path before = store / "site";
    testfiles::write(before / "2014/07/15/20/a.log", "a log stored before\r\n");
    testfiles::write(before / "combined.log", "a combined log of before\r\n");
    const auto beforeFiles = filesBelow(before);

    struct Case {
        std::vector<std::string> endpoint;
        std::string folder, has, hasNot;
    } cases[] = {
        {{"site (DFW)"}, "DFW region/site", "192.0.2.10", "198.51.100."},
        {{"site", "--region", "ORD"}, "ORD region/site", "198.51.100.10", "192.0.2."},
    };
    for (const Case& c : cases) {
        r = analyze(c.endpoint);
        EXPECT_EQ(r.status, 0) << c.folder << r.out << r.err;
        EXPECT_NE(r.out.find("logs\t1 listed, 1 fetched, 0 already stored, 0 failed\n"), std::string::npos)
            << c.folder << r.out << r.err;
        EXPECT_NE(r.err.find(before.string() + " holds logs of site (DFW), site (ORD) together"), std::string::npos)
            << r.err;
        const std::string text = testfiles::read(store / c.folder / "combined.log");
        EXPECT_NE(text.find(c.has), std::string::npos) << c.folder;
        EXPECT_EQ(text.find(c.hasNot), std::string::npos) << c.folder;
        EXPECT_TRUE(fs::is_regular_file(store / c.folder / "2014/07/15/20/a.log")) << c.folder;
    }
    EXPECT_EQ(filesBelow(before), beforeFiles);  // no endpoint's, so untouched

    // "solo" is in one region only: its store of before is its own.
    r = analyze({"solo"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("1 listed, 1 fetched, 0 already stored"), std::string::npos) << r.out << r.err;
    const auto solo = filesBelow(store / "DFW region/solo");
    fs::rename(store / "DFW region/solo", store / "solo");  // where the store kept it before
    // ... unless another endpoint of that name had a folder beside it.
    testfiles::write(store / "solo~0123456789ab" / "combined.log", "another endpoint's\r\n");
    r = analyze({"solo (DFW)"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("1 listed, 1 fetched, 0 already stored"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("(whose folder solo~0123456789ab is beside it)"), std::string::npos) << r.err;
    EXPECT_EQ(filesBelow(store / "solo"), solo);
    fs::remove_all(store / "solo~0123456789ab");
    fs::remove_all(store / "DFW region/solo");
    r = analyze({"solo (DFW)"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("1 listed, 0 fetched, 1 already stored, 0 failed"), std::string::npos) << r.out << r.err;
    EXPECT_FALSE(fs::exists(store / "solo"));
    EXPECT_EQ(filesBelow(store / "DFW region/solo"), solo);
}

// A local folder on a fresh install: the country table is built from the dump in the
// data folder before the records are tagged, as the window and the cloud runs do.
TEST(CliStore, LocalRunBuildsTheCountryTable) {
    testfiles::TempDir tmp;
    const fs::path data = tmp.path / "data";
    testfiles::write(data / "Vantorial" / "ip2nation.sql", fixture("logs/ip2nation.sql"));
    std::string log = fixture("logs/apache_combined.log");
    log.replace(log.find("203.0.113.7 "), 12, "192.0.2.7 ");  // an address the sample dump names
    testfiles::write(tmp.path / "site" / "access.log", log);
    clirun::Run r =
        clirun::cli(data, {}, {"provider", "add", "folder", (tmp.path / "site").string(), "--name", "site"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = clirun::cli(data, {}, {"analyze", "Log Files", "site", "--countries", "yes"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Country report skipped"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_regular_file(data / "Vantorial" / "ip2nation.csv"));
    const std::string text = testfiles::read(data / "Vantorial" / "Log Files" / "site" / "combined.log");
    const auto lines = vantorial::logs::SplitLines(text);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(std::string(lines[1]).find(" c-country"), std::string::npos) << lines[1];
    EXPECT_NE(text.find(" Cote+D'Ivoire\r\n"), std::string::npos) << text;
}

// On a fresh data folder with no dump, the table comes from the country data installed with
// the program: clients of both families get the countries the registries give them (the
// window's test expects the same list of the same sample).
TEST(CliStore, LocalRunOnAFreshInstallTagsBothFamilies) {
    testfiles::TempDir tmp;
    const fs::path data = tmp.path / "data";
    testfiles::write(tmp.path / "site" / "access.log", fixture("sources/countries/access.log"));
    clirun::Run r =
        clirun::cli(data, {}, {"provider", "add", "folder", (tmp.path / "site").string(), "--name", "site"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = clirun::cli(data, {}, {"analyze", "Log Files", "site", "--countries", "yes"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = testfiles::read(data / "Vantorial" / "Log Files" / "site" / "combined.log");
    std::string countries;
    for (std::string_view line : vantorial::logs::SplitLines(text))
        if (!line.empty() && line[0] != '#') countries += std::string(line.substr(line.rfind(' ') + 1)) + "\n";
    EXPECT_EQ(countries, fixture("sources/countries/countries.txt"));
    EXPECT_NE(testfiles::read(data / "Vantorial" / "ip2nation.source").find("geo-whois-asn-country"),
              std::string::npos);
}
