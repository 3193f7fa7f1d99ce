// The SigV4 signer against botocore, and the S3 client against real servers on
// 127.0.0.1: the local S3 server (which checks signatures) and a small stand-in
// for redirects and 5xx answers.
#include "sources/s3/s3_client.hpp"
#include "sources/s3/sigv4.hpp"
#include "peer_process.hpp"
#include "test_files.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

using namespace vantorial;
using testfiles::TempDir;
using testpeers::Peer;
namespace fs = std::filesystem;

std::string JsonString(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// ---------------------------------------------------------------- signer

struct SignCase {
    std::string name;
    std::string host;
    std::string path;
    s3::QueryParams query;
    std::string region = "us-east-1";
};

TEST(SigV4, CanonicalRequestAndSignatureEqualBotocore) {
    const std::vector<SignCase> cases = {
        {"listing page",
         "127.0.0.1:4569",
         "/my-logs",
         {{"prefix", "logs/"}, {"max-keys", "2"}, {"marker", "logs/2014-10-16-00-05-00-123456"}}},
        {"bare subresource", "127.0.0.1:4569", "/my-logs", {{"location", ""}}},
        {"service root", "s3.amazonaws.com", "/", {}},
        {"space plus tilde percent in key",
         "my-logs.s3.eu-west-1.amazonaws.com",
         "/logs/a b+c~d%e.gz",
         {},
         "eu-west-1"},
        {"unicode key and prefix",
         "127.0.0.1:4569",
         "/my-logs/j\xC3\xBCrg/\xE6\x97\xA5\xE6\x9C\xAC.log",
         {{"prefix", "caf\xC3\xA9/\xE2\x82\xAC"}}},
        {"= and & in values, empty value",
         "127.0.0.1:4569",
         "/my-logs",
         {{"prefix", "a=b&c=d"}, {"marker", ""}, {"delimiter", "/"}}},
        {"several params to sort, repeated and upper-case names",
         "127.0.0.1:4569",
         "/b",
         {{"zeta", "1"}, {"alpha", "z"}, {"Mid", "m"}, {"alpha", "a"}, {"a b", "c d"}, {"max-keys", "1000"}}},
        {"double slash and trailing slash", "127.0.0.1:4569", "/my-logs/a//b/", {}},
        {"leading slash in key", "my-logs.s3.us-west-2.amazonaws.com", "//logs/x", {}, "us-west-2"},
        {"reserved characters in key and value",
         "127.0.0.1:4569",
         "/b/k!*'();:@&=$,?#[]",
         {{"prefix", "!*'();:@$,?#[]+ %2F"}}},
        {"control characters", "127.0.0.1:4569", std::string("/b/tab\there\x01\0", 13), {{"prefix", "line\nbreak"}}},
        {"dot segments in key and bucket", "127.0.0.1:4569", "/../logs/x-../../a/./b/...", {}},
    };
    TempDir dir;
    const std::string date = "20130524T000000Z";
    const std::string accessKey = "AKIAIOSFODNN7EXAMPLE";
    const std::string secretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    std::string json = "[";
    for (const auto& c : cases) {
        if (json.size() > 1) json += ",";
        json += "{\"host\":" + JsonString(c.host) + ",\"path\":" + JsonString(c.path) + ",\"query\":[";
        for (std::size_t i = 0; i < c.query.size(); ++i)
            json += (i ? "," : "") + std::string("[") + JsonString(c.query[i].first) + "," +
                    JsonString(c.query[i].second) + "]";
        json += "],\"region\":" + JsonString(c.region) + ",\"access_key\":" + JsonString(accessKey) +
                ",\"secret_key\":" + JsonString(secretKey) + ",\"date\":" + JsonString(date) + "}";
    }
    json += "]";
    testfiles::write(dir.path / "cases.json", json);
    const std::string command = std::string(VANTORIAL_PYTHON) + " " + VANTORIAL_TEST_SOURCES +
                                "/botocore_sign.py < " + (dir.path / "cases.json").string() + " > " +
                                (dir.path / "out").string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(dir.path / "out", std::ios::binary);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t length = 0;
        in >> length;
        in.get();
        std::string canonical(length, '\0');
        in.read(canonical.data(), static_cast<std::streamsize>(length));
        std::string signature;
        in >> signature;
        ASSERT_TRUE(in) << "botocore gave no answer";

        s3::SigningRequest r;
        r.host = c.host;
        r.path = c.path;
        r.query = c.query;
        r.amzDate = date;
        r.region = c.region;
        r.accessKey = accessKey;
        r.secretKey = secretKey;
        s3::Signature ours = s3::SignV4(r);
        EXPECT_EQ(ours.canonicalRequest, canonical);
        EXPECT_EQ(ours.signature, signature);
        EXPECT_EQ(ours.authorization.find(secretKey), std::string::npos);
    }
}

// ---------------------------------------------------------------- servers

const std::string kAccessKey = "AKIDVANTORIALTEST";
const std::string kSecretKey = "vantorial-test-secret-0123456789";

std::string Binary(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>((x >> 16) & 0xFF);
    }
    return s;
}

const std::vector<std::string> kLogKeys = {
    "logs/2014-10-16-00-00-00-ABCDEF", "logs/2014-10-16-00-05-00-123456", "logs/2014-10-16-01-00-00-FEDCBA",
    "logs/E2ABC123.2014-10-16-01.abcd.gz", "logs/E2ABC123.2014-10-16-02.ef01.gz", "logs/E2ABC123.2014-10-17-00.0a0b.gz",
    "logs/sub dir/x+y~z.gz"};

// Keys with dot segments, stored beside the log keys. The local S3 server keeps
// objects as files and resolves such segments in their names itself, so only
// the signature is checked against it; the paths sent are checked by the stand-in.
const std::vector<std::string> kDotKeys = {"dots/2024-03-01-10-00-00-../../x", "dots/./y"};

class S3Server : public ::testing::Test {
protected:
    void SetUp() override {
        std::string seed = "my-logs\nsecond-bucket\n";
        for (std::size_t i = 0; i < kLogKeys.size(); ++i) {
            fs::path file = dir.path / ("object" + std::to_string(i));
            std::string bytes = kLogKeys[i].ends_with(".gz") ? testfiles::gzip(Binary(5000 + i, unsigned(i)))
                                                             : "line for " + kLogKeys[i] + "\n";
            testfiles::write(file, bytes);
            contents[kLogKeys[i]] = bytes;
            seed += "my-logs\t" + kLogKeys[i] + "\t" + file.string() + "\n";
        }
        testfiles::write(dir.path / "big", Binary(16u << 20, 7));
        seed += "my-logs\tbig/object.bin\t" + (dir.path / "big").string() + "\n";
        for (std::size_t i = 0; i < kDotKeys.size(); ++i) {
            const fs::path file = dir.path / ("dots" + std::to_string(i));
            testfiles::write(file, "object " + kDotKeys[i] + "\n");
            seed += "my-logs\t" + kDotKeys[i] + "\t" + file.string() + "\n";
        }
        testfiles::write(dir.path / "other", "readme\n");
        seed += "my-logs\tother/readme.txt\t" + (dir.path / "other").string() + "\n";
        testfiles::write(dir.path / "seed", seed);
        peer = std::make_unique<Peer>(
            std::vector<std::string>{VANTORIAL_NODE, std::string(VANTORIAL_TEST_SUPPORT) + "/s3rver_peer.js",
                                     (dir.path / "data").string(), (dir.path / "seed").string()},
            std::vector<std::string>{"S3_ACCESS_KEY=" + kAccessKey, "S3_SECRET_KEY=" + kSecretKey,
                                     "NODE_PATH=" + std::string(VANTORIAL_NODE_MODULES)},
            dir.path / "peer.out");
    }
    void TearDown() override { peer.reset(); }

    s3::Client client(std::string secret = kSecretKey, std::string access = kAccessKey) {
        s3::ServiceConfig config;
        config.serviceUrl = peer->address();
        config.http.cancelled = [this] { return cancel.load(); };
        return s3::Client({std::move(access), std::move(secret)}, config);
    }

    TempDir dir;
    std::unique_ptr<Peer> peer;
    std::map<std::string, std::string> contents;
    std::atomic<bool> cancel{false};
};

template <class F>
s3::S3Error Caught(F&& f) {
    try {
        f();
    } catch (const s3::S3Error& e) {
        return e;
    }
    ADD_FAILURE() << "no S3Error was thrown";
    return s3::S3Error(s3::ErrorKind::Other, "none");
}

TEST_F(S3Server, RefusedCredentialsAreNamedWithoutTheSecret) {
    struct Case {
        std::string access, secret, code;
    } cases[] = {{kAccessKey, "the-wrong-secret-5f3a", "SignatureDoesNotMatch"},
                 {"AKIDUNKNOWN", "the-wrong-secret-5f3a", "InvalidAccessKeyId"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        auto s3c = client(c.secret, c.access);
        for (const auto& call : {std::function<void()>([&] { s3c.ListBuckets(); }),
                                 std::function<void()>([&] { s3c.ListObjects("my-logs", {.prefix = "logs/"}); })}) {
            s3::S3Error e = Caught(call);
            EXPECT_EQ(e.kind(), s3::ErrorKind::Refused) << e.what();
            EXPECT_EQ(e.status(), 403);
            EXPECT_EQ(e.code(), c.code);
            std::string text = e.what();
            EXPECT_NE(text.find("refused"), std::string::npos) << text;
            EXPECT_NE(text.find(c.code), std::string::npos) << text;
            EXPECT_NE(text.find(peer->address()), std::string::npos) << text;
            EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
            EXPECT_EQ(text.find("Signature="), std::string::npos) << text;
        }
    }
}

TEST_F(S3Server, ListsBucketsAndTheirLocation) {
    auto s3c = client();
    EXPECT_EQ(s3c.ListBuckets(), (std::vector<std::string>{"my-logs", "second-bucket"}));
    EXPECT_EQ(s3c.GetBucketLocation("my-logs"), "us-east-1");
    EXPECT_EQ(s3c.RegionOf("my-logs"), "us-east-1");
}

TEST_F(S3Server, PrefixLongerThanOnePageIsListedWhole) {
    auto s3c = client();
    std::vector<std::string> keys;
    for (const auto& o : s3c.ListAll("my-logs", "logs/", 2)) keys.push_back(o.key);
    EXPECT_EQ(keys, kLogKeys);
    // One day of one distribution, as Stage 1 asks for it.
    keys.clear();
    for (const auto& o : s3c.ListAll("my-logs", "logs/E2ABC123.2014-10-16", 1)) keys.push_back(o.key);
    EXPECT_EQ(keys, (std::vector<std::string>{kLogKeys[3], kLogKeys[4]}));

    s3::ListPage first = s3c.ListObjects("my-logs", {.prefix = "logs/", .maxKeys = 2});
    EXPECT_TRUE(first.truncated);
    EXPECT_EQ(first.nextMarker, kLogKeys[1]);
    EXPECT_EQ(first.objects.at(0).size, contents[kLogKeys[0]].size());

    s3::ListPage top = s3c.ListObjects("my-logs", {.delimiter = "/"});
    EXPECT_EQ(top.commonPrefixes, (std::vector<std::string>{"big/", "dots/", "logs/", "other/"}));
    EXPECT_TRUE(top.objects.empty());
}

TEST_F(S3Server, ObjectsArriveByteExact) {
    auto s3c = client();
    for (const std::string& key : {kLogKeys[3], kLogKeys[6]}) {
        std::string got;
        auto n = s3c.GetObject("my-logs", key, [&](const char* d, std::size_t size) {
            got.append(d, size);
            return true;
        });
        EXPECT_EQ(got, contents[key]) << key;
        EXPECT_EQ(n, got.size());
    }
}

// The local S3 server, which checks every signature, takes the one made for a
// key with dot segments sent as %2E.
TEST_F(S3Server, KeysWithDotSegmentsArriveSigned) {
    auto s3c = client();
    for (const std::string& key : kDotKeys) {
        SCOPED_TRACE(key);
        std::string got;
        s3c.GetObject("my-logs", key, [&](const char* d, std::size_t n) {
            got.append(d, n);
            return true;
        });
        EXPECT_EQ(got, "object " + key + "\n");
    }
}

TEST_F(S3Server, MissingBucketAndKeyAreTold) {
    auto s3c = client();
    s3::S3Error bucket = Caught([&] { s3c.ListObjects("no-such-bucket", {.prefix = "logs/"}); });
    EXPECT_EQ(bucket.kind(), s3::ErrorKind::NoSuchBucket) << bucket.what();
    EXPECT_NE(std::string(bucket.what()).find("no-such-bucket"), std::string::npos);
    s3::S3Error key = Caught([&] { s3c.GetObject("my-logs", "logs/none", [](const char*, std::size_t) { return true; }); });
    EXPECT_EQ(key.kind(), s3::ErrorKind::NoSuchKey) << key.what();
    EXPECT_NE(std::string(key.what()).find("logs/none"), std::string::npos);
}

TEST_F(S3Server, SeveralObjectsAtOnceEachIntoItsSink) {
    auto s3c = client();
    std::vector<std::string> keys = kLogKeys;
    keys.push_back("logs/missing.gz");
    std::vector<std::string> got(keys.size());
    std::vector<s3::Fetch> fetches;
    for (std::size_t i = 0; i < keys.size(); ++i)
        fetches.push_back({"my-logs", keys[i], [&got, i](const char* d, std::size_t n) {
                               got[i].append(d, n);
                               return true;
                           }});
    s3c.GetObjects(fetches, 3);
    for (std::size_t i = 0; i < kLogKeys.size(); ++i) {
        EXPECT_FALSE(fetches[i].error) << fetches[i].error->what();
        EXPECT_EQ(got[i], contents[keys[i]]) << keys[i];
        EXPECT_EQ(fetches[i].bytes, got[i].size());
    }
    ASSERT_TRUE(fetches.back().error);
    EXPECT_EQ(fetches.back().error->kind(), s3::ErrorKind::NoSuchKey);
    EXPECT_TRUE(got.back().empty());
}

TEST_F(S3Server, CancelStopsTransfers) {
    auto s3c = client();
    // The sink asks for the cancel at the first bytes; the transfer must end long
    // before the 16 MiB object is complete, and the objects queued behind it never start.
    std::size_t bytes = 0, others = 0;
    std::vector<s3::Fetch> fetches;
    fetches.push_back({"my-logs", "big/object.bin", [&](const char*, std::size_t n) {
                           bytes += n;
                           cancel = true;
                           return true;
                       }});
    for (int i = 0; i < 3; ++i)
        fetches.push_back({"my-logs", kLogKeys[i], [&](const char*, std::size_t n) {
                               others += n;
                               return true;
                           }});
    s3c.GetObjects(fetches, 1);
    for (const auto& f : fetches) {
        ASSERT_TRUE(f.error) << f.key;
        EXPECT_EQ(f.error->kind(), s3::ErrorKind::Cancelled) << f.error->what();
    }
    EXPECT_GT(bytes, 0u);
    EXPECT_LT(bytes, std::size_t(16u << 20));
    EXPECT_EQ(others, 0u);
    s3::S3Error e = Caught([&] { s3c.ListAll("my-logs", "logs/", 2); });
    EXPECT_EQ(e.kind(), s3::ErrorKind::Cancelled);
}

TEST_F(S3Server, SinkThatRefusesEndsTheTransferWithAnError) {
    auto s3c = client();
    s3::S3Error e = Caught([&] { s3c.GetObject("my-logs", "big/object.bin", [](const char*, std::size_t) { return false; }); });
    EXPECT_EQ(e.kind(), s3::ErrorKind::Other);
    EXPECT_NE(std::string(e.what()).find("could not be stored"), std::string::npos) << e.what();
}

TEST(S3NoServer, ClosedPortIsNoConnection) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    close(fd);  // nothing listens there now
    s3::ServiceConfig config;
    config.serviceUrl = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    config.http.backoffMilliseconds = 10;
    s3::Client s3c({kAccessKey, kSecretKey}, config);
    s3::S3Error e = Caught([&] { s3c.ListBuckets(); });
    EXPECT_EQ(e.kind(), s3::ErrorKind::NoConnection) << e.what();
    EXPECT_NE(std::string(e.what()).find(config.serviceUrl), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find(kSecretKey), std::string::npos);
}

// ---------------------------------------------------------------- redirects and 5xx

class StandIn : public ::testing::Test {
protected:
    void SetUp() override { start({}); }
    void start(std::vector<std::string> extra) {
        std::vector<std::string> argv{VANTORIAL_PYTHON, std::string(VANTORIAL_TEST_SOURCES) + "/s3_peer_server.py",
                                      (dir.path / "requests.log").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        peer.reset();
        fs::remove(dir.path / "peer.out");
        peer = std::make_unique<Peer>(argv, std::vector<std::string>{}, dir.path / "peer.out");
    }
    void TearDown() override { peer.reset(); }
    s3::Client client(s3::ServiceConfig config = {}) {
        config.serviceUrl = peer->address();
        config.http.backoffMilliseconds = 10;
        return s3::Client({kAccessKey, kSecretKey}, config);
    }
    std::vector<std::string> requests() {
        std::vector<std::string> lines;
        std::ifstream in(dir.path / "requests.log");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    TempDir dir;
    std::unique_ptr<Peer> peer;
};

TEST_F(StandIn, AnotherRegionNamedByS3IsUsedOnce) {
    for (std::string bucket : {"moved-301", "moved-400"}) {
        SCOPED_TRACE(bucket);
        auto s3c = client();
        s3::ListPage page = s3c.ListObjects(bucket, {.prefix = "logs/"});
        EXPECT_EQ(page.objects.size(), 1u);
        EXPECT_EQ(s3c.RegionOf(bucket), "eu-west-1");
        // The next request goes to the right region at once.
        std::string got;
        s3c.GetObject(bucket, "logs/one", [&](const char* d, std::size_t n) { got.append(d, n); return true; });
        std::vector<std::string> seen = requests();
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0], "GET /" + bucket + "?prefix=logs%2F us-east-1");
        EXPECT_EQ(seen[1], "GET /" + bucket + "?prefix=logs%2F eu-west-1");
        EXPECT_EQ(seen[2], "GET /" + bucket + "/logs/one eu-west-1");
        std::filesystem::remove(dir.path / "requests.log");
    }
}

TEST_F(StandIn, RedirectIsFollowedOnlyOnce) {
    auto s3c = client();
    s3::S3Error e = Caught([&] { s3c.ListObjects("always-301", {.prefix = "logs/"}); });
    EXPECT_EQ(e.kind(), s3::ErrorKind::Other);
    EXPECT_EQ(e.status(), 301);
    EXPECT_NE(std::string(e.what()).find("PermanentRedirect"), std::string::npos) << e.what();
    EXPECT_EQ(requests().size(), 2u);
}

TEST_F(StandIn, ServerErrorIsRetriedOnce) {
    auto s3c = client();
    EXPECT_EQ(s3c.ListObjects("flaky", {.prefix = "logs/"}).objects.size(), 1u);
    EXPECT_EQ(requests().size(), 2u);
    s3::S3Error e = Caught([&] { s3c.ListObjects("broken", {.prefix = "logs/"}); });
    EXPECT_EQ(e.status(), 500);
    EXPECT_NE(std::string(e.what()).find("InternalError"), std::string::npos) << e.what();
    EXPECT_EQ(requests().size(), 4u);
}

// A server that never answers, one that trickles, one that stops mid-body: each
// request ends at its (lowered) deadline, naming the address and the phase, and
// is not sent again.
TEST_F(StandIn, StalledServersEndAtTheirDeadline) {
    struct Case {
        std::string bucket;
        bool object;  // GetObject (the body's deadlines) or ListObjects
        std::string phase;
    };
    const std::vector<Case> cases = {
        {"stall", false, ": first byte"},     {"stall", true, ": first byte"},
        {"trickle", false, ": whole answer"}, {"trickle", true, "under the least rate of 200 bytes a second"},
        {"midbody", false, ": whole answer"}, {"midbody", true, "under the least rate of 200 bytes a second"},
    };
    s3::ServiceConfig config;
    config.http.deadlines.firstByte = config.http.bodyDeadlines.firstByte = std::chrono::milliseconds(1000);
    config.http.deadlines.whole = std::chrono::milliseconds(2500);
    config.http.bodyDeadlines.minBytesPerSecond = 200;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bucket + (c.object ? " object" : " listing"));
        fs::remove(dir.path / "requests.log");
        auto s3c = client(config);
        s3::S3Error e = Caught([&] {
            if (c.object)
                s3c.GetObject(c.bucket, "logs/one", [](const char*, std::size_t) { return true; });
            else
                s3c.ListObjects(c.bucket, {.prefix = "logs/"});
        });
        const std::string what = e.what();
        EXPECT_EQ(e.kind(), s3::ErrorKind::NoConnection) << what;
        EXPECT_NE(what.find("from " + peer->address() + "/" + c.bucket), std::string::npos) << what;
        EXPECT_NE(what.find(c.phase), std::string::npos) << what;
        EXPECT_EQ(requests().size(), 1u) << what;
    }
}

TEST(HttpDeadlines, DefaultsAndTheEnvironment) {
    const char* names[] = {"VANTORIAL_HTTP_CONNECT_TIMEOUT", "VANTORIAL_HTTP_FIRST_BYTE_TIMEOUT",
                           "VANTORIAL_HTTP_TIMEOUT", "VANTORIAL_HTTP_MIN_RATE", "VANTORIAL_CLICKHOUSE_TIMEOUT"};
    for (const char* n : names) unsetenv(n);
    using ms = std::chrono::milliseconds;
    http::Deadlines s = http::DeadlinesFor(http::Pace::Short), b = http::DeadlinesFor(http::Pace::Body),
                    q = http::DeadlinesFor(http::Pace::Query);
    EXPECT_EQ(s.connect, ms(10000));
    EXPECT_EQ(s.firstByte, ms(30000));
    EXPECT_EQ(s.whole, ms(120000));
    EXPECT_EQ(b.whole, ms(0));              // a large object on a slow link is not cut off ...
    EXPECT_EQ(b.minBytesPerSecond, 1024u);  // ... while it keeps moving
    EXPECT_EQ(q.firstByte, ms(120000));
    EXPECT_EQ(q.whole, ms(120000));

    setenv("VANTORIAL_HTTP_FIRST_BYTE_TIMEOUT", "2.5", 1);
    setenv("VANTORIAL_HTTP_TIMEOUT", "0", 1);
    setenv("VANTORIAL_HTTP_MIN_RATE", "10", 1);
    setenv("VANTORIAL_CLICKHOUSE_TIMEOUT", "7", 1);
    EXPECT_EQ(http::DeadlinesFor(http::Pace::Short).firstByte, ms(2500));
    EXPECT_EQ(http::DeadlinesFor(http::Pace::Short).whole, ms(0));
    EXPECT_EQ(http::DeadlinesFor(http::Pace::Body).minBytesPerSecond, 10u);
    EXPECT_EQ(http::DeadlinesFor(http::Pace::Query).whole, ms(7000));
    for (const char* bad : {"soon", "-1", "0", "5s"}) {
        setenv("VANTORIAL_HTTP_CONNECT_TIMEOUT", bad, 1);
        try {
            http::DeadlinesFor(http::Pace::Short);
            ADD_FAILURE() << bad << " was taken";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("VANTORIAL_HTTP_CONNECT_TIMEOUT=\"") + bad + "\""),
                      std::string::npos)
                << e.what();
        }
    }
    for (const char* n : names) unsetenv(n);
}

// Names go out exactly as listed: no dot segment is resolved, by libcurl or by
// anything on the way (a segment of dots alone is sent as %2E per dot).
TEST_F(StandIn, DotSegmentsInBucketsAndKeysAreSentAsListed) {
    auto s3c = client();
    s3c.ListObjects("..", {.prefix = "logs/"});
    const auto none = [](const char*, std::size_t) { return true; };
    s3c.GetObject("my-logs", "logs/2024-03-01-10-00-00-../../../../x", none);
    s3c.GetObject("my-logs", "./a/.../b/.", none);
    const std::vector<std::string> expected = {
        "GET /%2E%2E?prefix=logs%2F us-east-1",
        "GET /my-logs/logs/2024-03-01-10-00-00-../%2E%2E/%2E%2E/%2E%2E/x us-east-1",
        "GET /my-logs/%2E/a/%2E%2E%2E/b/%2E us-east-1",
    };
    EXPECT_EQ(requests(), expected);
}

// A bucket name or region from S3's answers that could end a header line (the
// Host header carries both) is refused, named with its control characters escaped.
TEST_F(StandIn, BucketNamesAndRegionsWithControlCharactersAreRefused) {
    s3::ServiceConfig config;
    config.serviceUrl = peer->address() + "/hostile";
    config.http.backoffMilliseconds = 10;
    s3::Client hostile({kAccessKey, kSecretKey}, config);
    const std::string listed = Caught([&] { hostile.ListBuckets(); }).what();
    EXPECT_NE(listed.find("logs\\x0D\\x0AX-Injected: yes\", which is not a bucket name; it was refused"),
              std::string::npos)
        << listed;
    auto s3c = client();
    const std::string located = Caught([&] { s3c.GetBucketLocation("hostile"); }).what();
    EXPECT_NE(located.find("\"eu-west-1\\x0D\\x0AX-Injected: yes\", which is not a region name"), std::string::npos)
        << located;
    EXPECT_EQ(s3c.RegionOf("hostile"), "us-east-1");
    const std::string named = Caught([&] { s3c.ListObjects("logs\r\nX-Injected: yes", {}); }).what();
    EXPECT_NE(named.find("bucket name \"logs\\x0D\\x0AX-Injected: yes\" is not one S3 gives"), std::string::npos)
        << named;
    EXPECT_EQ(requests().size(), 2u);  // the list and the location; the bad name never went out
}

TEST_F(StandIn, CertificatesAreVerifiedAgainstTheGivenAuthority) {
    const fs::path cert = dir.path / "cert.pem", key = dir.path / "key.pem";
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                             " -addext subjectAltName=IP:127.0.0.1 -keyout " + key.string() + " -out " +
                             cert.string() + " 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    start({cert.string(), key.string()});
    std::string https = peer->address();
    https.replace(0, 4, "https");

    s3::ServiceConfig config;  // the system's authorities do not know this certificate
    config.serviceUrl = https;
    s3::Client untrusting({kAccessKey, kSecretKey}, config);
    s3::S3Error e = Caught([&] { untrusting.ListObjects("any", {.prefix = "logs/"}); });
    EXPECT_EQ(e.kind(), s3::ErrorKind::Other);
    EXPECT_NE(std::string(e.what()).find("secure connection"), std::string::npos) << e.what();
    EXPECT_TRUE(requests().empty());

    ::setenv("VANTORIAL_CA_FILE", cert.c_str(), 1);
    s3::ServiceConfig trusting = s3::ServiceConfig::FromEnvironment();
    ::unsetenv("VANTORIAL_CA_FILE");
    EXPECT_EQ(trusting.http.caFile, cert.string());
    trusting.serviceUrl = https;
    s3::Client client({kAccessKey, kSecretKey}, trusting);
    EXPECT_EQ(client.ListObjects("any", {.prefix = "logs/"}).objects.size(), 1u);
}

}  // namespace
