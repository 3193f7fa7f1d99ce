// The Rackspace provider from the command line against Debian's Swift
// all-in-one behind the identity stub (tests/sources/swift_peer.py), as a user
// runs it: a wrong key refused and told, add (discovery over two regions), list,
// analyze, a re-run that fetches nothing new, and refresh.
#include "../sources/peer_process.hpp"
#include "../sources/test_files.hpp"
#include "cli_runner.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string kApiKey = "cli&rack<key\"7";

using clirun::Run;

Run cli(const fs::path& data, const std::string& authUrl, const std::vector<std::string>& args) {
    return clirun::cli(data, {{"VANTORIAL_RACKSPACE_AUTH_URL", authUrl}}, args);
}

}  // namespace

TEST(CliRackspace, AddAnalyzeRerunAndRefuse) {
    testfiles::TempDir tmp;
    const std::string log = testfiles::read(std::string(VANTORIAL_FIXTURES) + "/logs/rackspace_cdn.log");
    std::string seed;
    const std::vector<std::string> names = {"site/2014/07/15/20/a.log.gz", "site/2014/07/15/21/b.log.gz",
                                            "site/2014/07/16/00/c.log.gz"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        const fs::path file = tmp.path / ("o" + std::to_string(i));
        testfiles::write(file, testfiles::gzip(log));
        seed += ".CDN_ACCESS_LOGS\t" + names[i] + "\t" + file.string() + "\n";
    }
    testfiles::write(tmp.path / "seed", seed);
    fs::create_directories(tmp.path / "swift");
    testpeers::Peer peer({"/usr/bin/python3", std::string(VANTORIAL_TEST_SOURCES) + "/swift_peer.py",
                          (tmp.path / "swift").string(), (tmp.path / "seed").string()},
                         {"SWIFT_TEST_KEY=" + kApiKey}, tmp.path / "peer.out");
    const std::string auth = peer.address() + "/v2.0/tokens";
    const fs::path data = tmp.path / "data";
    testfiles::write(tmp.path / "key", kApiKey + "\n");
    testfiles::write(tmp.path / "wrong", "not-the-key-5c\n");

    // A wrong key is refused, told with the service's reason, and adds nothing.
    auto r = cli(data, auth, {"provider", "add", "rackspace", "--user", "tester", "--api-key-file", (tmp.path / "wrong").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("could not be added"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Username or api key is invalid"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("not-the-key-5c"), std::string::npos) << r.err;
    EXPECT_EQ(cli(data, auth, {"provider", "list"}).out, "");

    r = cli(data, auth, {"provider", "add", "rackspace", "--user", "tester", "--api-key-file", (tmp.path / "key").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("tester/site (DFW)\tDFW region\t"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("tester/site (ORD)\tORD region\t"), std::string::npos) << r.out;
    r = cli(data, auth, {"provider", "list"});
    EXPECT_NE(r.out.find("tester\tRackspace Cloud\n"), std::string::npos) << r.out;
    // The key and the token are kept in the workspace, never in a command's output.
    EXPECT_EQ(r.out.find(kApiKey), std::string::npos);

    auto analyze = [&] {
        return cli(data, auth, {"analyze", "tester", "site (DFW)", "--from", "2014-07-15", "--to", "2014-07-16"});
    };
    r = analyze();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("first day\t2014-07-15\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("logs\t3 listed, 3 fetched, 0 already stored, 0 failed\n"), std::string::npos) << r.out << r.err;
    const fs::path combined = data / "Vantorial" / "tester" / "DFW region" / "site" / "combined.log";
    const std::string text = testfiles::read(combined);
    EXPECT_NE(text.find("192.0.2.10"), std::string::npos);

    r = analyze();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("3 listed, 0 fetched, 3 already stored, 0 failed"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(testfiles::read(combined), text);

    r = cli(data, auth, {"provider", "refresh", "tester"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("tester/site (DFW)\tDFW region\t"), std::string::npos) << r.out << r.err;

    // With the services gone, the listing fails: told, non-zero, the combined log kept.
    peer.stop();
    r = analyze();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("could not be listed"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(testfiles::read(combined), text);
}
