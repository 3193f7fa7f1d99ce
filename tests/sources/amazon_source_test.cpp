// The Amazon source against the local S3 server: endpoint discovery and the
// day-by-day listing of Stage 1.
#include "logs/operation_context.hpp"
#include "peer_process.hpp"
#include "sources/amazon/amazon_download.hpp"
#include "sources/amazon/amazon_source.hpp"
#include "sources/sync/combine.hpp"
#include "test_files.hpp"
#include "workspace/tree_data.hpp"

#include <gtest/gtest.h>
#include <map>

namespace {

using namespace vantorial;
using testfiles::TempDir;
using testpeers::Peer;
namespace fs = std::filesystem;

const std::string kAccessKey = "AKIDAMAZONSOURCE";
const std::string kSecretKey = "amazon-source-test-secret-42";

class Quiet : public FlagContext {
public:
    std::vector<std::string> statuses;
    std::string cancelAt;  // a status text that asks for a cancel
    void status(std::string_view t) override {
        statuses.emplace_back(t);
        if (!cancelAt.empty() && t == cancelAt) requestCancel();
    }
    bool confirm(std::string_view) override { return false; }
    void message(std::string_view) override {}
    void logError(std::string_view) override {}
};

// Day `yyyy-mm-dd` as a tree date-time (days since 1899-12-30).
double treeDay(int y, unsigned m, unsigned d) {
    // days from civil, as the logs layer counts them, shifted to the tree's epoch
    const int yy = static_cast<int>(m <= 2 ? y - 1 : y);
    const int era = (yy >= 0 ? yy : yy - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(yy - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int>(doe) - 719468 + 25569;
}

class AmazonSource : public ::testing::Test {
protected:
    // Two buckets: CloudFront logs of two distributions under "cdn", S3 access
    // logs under "logs" with more keys in a day than one page, and an empty bucket.
    std::vector<std::pair<std::string, std::string>> objects = {
        {"site-logs", "cdn/E1AAAA.2014-10-16-00.a1.gz"},  {"site-logs", "cdn/E1AAAA.2014-10-16-05.b2.gz"},
        {"site-logs", "cdn/E1AAAA.2014-10-17-00.c3.gz"},  {"site-logs", "cdn/E1AAAA.2014-10-19-00.d4.gz"},
        {"site-logs", "logs/2014-10-16-00-00-00-AAAA"},   {"site-logs", "logs/2014-10-16-00-05-00-BBBB"},
        {"site-logs", "logs/2014-10-16-00-10-00-CCCC"},   {"site-logs", "logs/2014-10-16-00-15-00-DDDD"},
        {"site-logs", "logs/2014-10-16-00-20-00-EEEE"},   {"site-logs", "logs/2014-10-17-00-00-00-FFFF"},
        {"media-logs", "cdn/E2BBBB.2014-10-16-00.e5.gz"},
    };
    std::string body(const std::string& key) const {
        if (!key.ends_with(".gz")) return testfiles::read(std::string(VANTORIAL_FIXTURES) + "/logs/s3_access.log");
        return testfiles::gzip(testfiles::read(std::string(VANTORIAL_FIXTURES) + "/logs/cloudfront.log"));
    }
    void SetUp() override {
        std::string seed = "empty-bucket\n";
        for (std::size_t i = 0; i < objects.size(); ++i) {
            const fs::path file = dir.path / ("o" + std::to_string(i));
            testfiles::write(file, body(objects[i].second));
            seed += objects[i].first + "\t" + objects[i].second + "\t" + file.string() + "\n";
        }
        testfiles::write(dir.path / "seed", seed);
        peer = std::make_unique<Peer>(
            std::vector<std::string>{VANTORIAL_NODE, std::string(VANTORIAL_TEST_SUPPORT) + "/s3rver_peer.js",
                                     (dir.path / "data").string(), (dir.path / "seed").string()},
            std::vector<std::string>{"S3_ACCESS_KEY=" + kAccessKey, "S3_SECRET_KEY=" + kSecretKey,
                                     "NODE_PATH=" + std::string(VANTORIAL_NODE_MODULES)},
            dir.path / "peer.out");
        service.serviceUrl = peer->address();
    }
    workspace::TreeNode* provider(const std::string& secret = kSecretKey) {
        workspace::TTreeData d;
        d.DefaultItemType = 1;
        d.Folder = "Amazon Cloud";
        d.Subject = kAccessKey;
        d.EntryID = secret;
        d.StoreID = "cdn,logs";
        return tree.appendTopLevel(d);
    }
    TempDir dir;
    std::unique_ptr<Peer> peer;
    s3::ServiceConfig service;
    workspace::WorkspaceTree tree;
};

}  // namespace

TEST(AmazonStem, Cases) {
    const std::pair<const char*, const char*> cases[] = {
        {"cdn/E2ABC123.2014-10-16-01.abcd.gz", "E2ABC123."},
        {"logs/2014-10-16-00-00-00-ABCDEF", ""},
        {"logs/", ""},                               // a folder marker
        {"my.logs/E2.2014-10-16-01.x.gz", ""},       // the "." comes before the "/"
        {"a/b/E2.2014.gz", "b/E2."},                 // a prefix of two levels
        {"E2.2014.gz", "E2."},                       // no "/"
    };
    for (auto [key, stem] : cases) EXPECT_EQ(sources::AmazonLogStem(key), stem) << key;
}

TEST_F(AmazonSource, DiscoveryFindsEveryBucketAndPrefixWithLogs) {
    auto* p = provider();
    workspace::TTreeData stale;
    stale.Subject = "old/endpoint";
    tree.appendChild(*p, stale);
    Quiet ctx;
    sources::AmazonLoadEndpoints(tree, *p, ctx, service);
    std::vector<std::string> found;
    for (const auto& e : p->children())
        found.push_back(e->data.Subject + " | " + e->data.Folder + " | " + e->data.EntryID + " | " + e->data.StoreID);
    // Buckets in the order S3 lists them (by name), prefixes in list order.
    EXPECT_EQ(found, (std::vector<std::string>{"media-logs/cdn | us-classic | cdn | E2BBBB.",
                                               "site-logs/cdn | us-classic | cdn | E1AAAA.",
                                               "site-logs/logs | us-classic | logs | "}));
    EXPECT_EQ(ctx.statuses, (std::vector<std::string>{"Loading Endpoints...", "Endpoints Loaded"}));
    const double now = workspace::NowDateTime();
    EXPECT_NEAR(p->child(0)->data.CreationTime, now - 7, 0.01);
    EXPECT_NEAR(p->child(0)->data.LastModificationTime, now - 1, 0.01);
}

TEST_F(AmazonSource, RefusedCredentialsLeaveNoEndpointAndSaySo) {
    auto* p = provider("a-wrong-secret-77");
    Quiet ctx;
    try {
        sources::AmazonLoadEndpoints(tree, *p, ctx, service);
        ADD_FAILURE() << "a wrong secret was accepted";
    } catch (const s3::S3Error& e) {
        EXPECT_EQ(e.kind(), s3::ErrorKind::Refused);
        EXPECT_EQ(std::string(e.what()).find("a-wrong-secret-77"), std::string::npos) << e.what();
    }
    EXPECT_EQ(p->childCount(), 0);
}

TEST_F(AmazonSource, DayListingTakesEveryPageOfEveryDay) {
    auto* p = provider();
    Quiet ctx;
    sources::AmazonLoadEndpoints(tree, *p, ctx, service);
    auto endpoint = [&](const std::string& subject) {
        for (const auto& e : p->children())
            if (e->data.Subject == subject) return e.get();
        throw std::runtime_error("no endpoint " + subject);
    };
    auto* cdn = endpoint("site-logs/cdn");
    cdn->data.CreationTime = treeDay(2014, 10, 16);
    cdn->data.LastModificationTime = treeDay(2014, 10, 18);
    EXPECT_EQ(sources::AmazonGetFileList(*cdn, ctx, service),
              (std::vector<std::string>{"cdn/E1AAAA.2014-10-16-00.a1.gz", "cdn/E1AAAA.2014-10-16-05.b2.gz",
                                        "cdn/E1AAAA.2014-10-17-00.c3.gz"}));
    auto* s3logs = endpoint("site-logs/logs");
    s3logs->data.CreationTime = treeDay(2014, 10, 16);
    s3logs->data.LastModificationTime = treeDay(2014, 10, 17);
    // Two keys a page: the 16th takes three pages.
    EXPECT_EQ(sources::AmazonGetFileList(*s3logs, ctx, service, 2),
              (std::vector<std::string>{"logs/2014-10-16-00-00-00-AAAA", "logs/2014-10-16-00-05-00-BBBB",
                                        "logs/2014-10-16-00-10-00-CCCC", "logs/2014-10-16-00-15-00-DDDD",
                                        "logs/2014-10-16-00-20-00-EEEE", "logs/2014-10-17-00-00-00-FFFF"}));
    // A range that ends before it starts lists nothing.
    s3logs->data.CreationTime = treeDay(2014, 10, 17);
    s3logs->data.LastModificationTime = treeDay(2014, 10, 16);
    EXPECT_TRUE(sources::AmazonGetFileList(*s3logs, ctx, service).empty());
}

// A cancel during Stage 2 stores nothing more, and Stage 3 still combines what is stored.
TEST_F(AmazonSource, CancelledFetchStillCombinesWhatIsStored) {
    auto* p = provider();
    Quiet ctx;
    sources::AmazonLoadEndpoints(tree, *p, ctx, service);
    workspace::TreeNode* cdn = nullptr;
    for (const auto& e : p->children())
        if (e->data.Subject == "site-logs/cdn") cdn = e.get();
    ASSERT_NE(cdn, nullptr);
    cdn->data.CreationTime = treeDay(2014, 10, 16);
    cdn->data.LastModificationTime = treeDay(2014, 10, 17);
    sources::DownloadRequest request;
    request.place.amazon = true;
    request.place.providerFolder = (dir.path / "store/p/").string();
    request.place.bucket = "site-logs";
    request.place.endpointFolder = (dir.path / "store/p/site-logs/cdn").string();
    request.fileList.names = sources::AmazonGetFileList(*cdn, ctx, service);
    request.tempFolder = (dir.path).string();
    ASSERT_EQ(request.fileList.size(), 3u);
    auto first = sources::AmazonDownloadFiles(*cdn, request, ctx, service);
    EXPECT_EQ(first.fetched, 3u);
    EXPECT_EQ(first.failed, 0u) << (first.notes.empty() ? "" : first.notes[0]);
    fs::remove(sources::LocalLogPath(request.place, request.fileList.names[1]));

    Quiet cancelling;
    cancelling.cancelAt = "Stage 2: Downloading new Logs";
    auto second = sources::AmazonDownloadFiles(*cdn, request, cancelling, service);
    EXPECT_TRUE(second.cancelled);
    EXPECT_EQ(second.fetched, 0u);
    EXPECT_EQ(second.alreadyStored, 2u);
    EXPECT_EQ(cancelling.statuses.back(), "Stage 2: Files downloaded");

    sources::CombineRequest combine;
    combine.place = request.place;
    combine.fileList = request.fileList;
    auto c = sources::Combine(combine, cancelling);
    EXPECT_TRUE(c.written);
    EXPECT_EQ(c.combinedLogs, 2u);
    EXPECT_EQ(c.missing, 1u);
    EXPECT_EQ(c.records, 4u);
}
