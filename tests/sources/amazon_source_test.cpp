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
#include <optional>

namespace {

using namespace vantorial;
using testfiles::TempDir;
using testpeers::Peer;
namespace fs = std::filesystem;

const std::string kAccessKey = "AKIDAMAZONSOURCE";
const std::string kSecretKey = "amazon-source-test-secret-42";

class Quiet : public FlagContext {
public:
    std::vector<std::string> statuses, errors;
    std::string cancelAt;  // a status text that asks for a cancel
    void status(std::string_view t) override {
        statuses.emplace_back(t);
        if (!cancelAt.empty() && t == cancelAt) requestCancel();
    }
    bool confirm(std::string_view) override { return false; }
    void message(std::string_view) override {}
    void logError(std::string_view t) override { errors.emplace_back(t); }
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
    // CloudFront logs of two distributions under "cdn", S3 access logs under
    // "logs" with more keys in a day than one page, and an empty bucket. In
    // "acct-logs" the newer layouts: S3 access logs of two source buckets with
    // date-based partitioning under "logs", CloudFront logs in per-distribution
    // date folders under "cf" (one in Parquet output), and a file that is no log.
    // A CloudFront log at the top level of "media-logs".
    std::vector<std::pair<std::string, std::string>> objects = {
        {"acct-logs", "cf/E2REAL/2024/10/11/05/E2REAL.2024-10-11-05.4b2a9c1d.gz"},
        {"acct-logs", "cf/E2REAL/2024/10/11/06/E2REAL.2024-10-11-06.77aa01bc.parquet"},
        {"acct-logs", "cf/E2REAL/2024/10/12/00/E2REAL.2024-10-12-00.0c0ffee0.gz"},
        {"acct-logs",
         "logs/123456789012/us-east-1/amzn-s3-demo-source-bucket/2024/10/11/2024-10-11-00-00-00-A1B2C3D4E5F6A7B8"},
        {"acct-logs",
         "logs/123456789012/us-east-1/amzn-s3-demo-source-bucket/2024/10/12/2024-10-12-00-00-00-B2C3D4E5F6A7B8C9"},
        {"acct-logs",
         "logs/123456789012/us-west-2/amzn-s3-demo-source-bucket2/2024/10/11/2024-10-11-00-00-00-C3D4E5F6A7B8C9D0"},
        {"acct-logs", "logs/notes.txt"},
        {"media-logs", "E3ROOT.2014-10-16-00.f6.gz"},
        {"site-logs", "cdn/E1AAAA.2014-10-16-00.a1.gz"},
        {"site-logs", "cdn/E1AAAA.2014-10-16-05.b2.gz"},
        {"site-logs", "cdn/E1AAAA.2014-10-17-00.c3.gz"},
        {"site-logs", "cdn/E1AAAA.2014-10-19-00.d4.gz"},
        {"site-logs", "logs/2014-10-16-00-00-00-AAAA"},
        {"site-logs", "logs/2014-10-16-00-05-00-BBBB"},
        {"site-logs", "logs/2014-10-16-00-10-00-CCCC"},
        {"site-logs", "logs/2014-10-16-00-15-00-DDDD"},
        {"site-logs", "logs/2014-10-16-00-20-00-EEEE"},
        {"site-logs", "logs/2014-10-17-00-00-00-FFFF"},
        {"media-logs", "cdn/E2BBBB.2014-10-16-00.e5.gz"},
    };
    std::string body(const std::string& key) const {
        const std::string fixtures = VANTORIAL_FIXTURES;
        if (key.ends_with(".parquet")) return "PAR1 columns PAR1";
        if (key.starts_with("cf/"))
            return testfiles::gzip(testfiles::read(fixtures + "/sources/amazon-layouts/cloudfront_v2_w3c.log"));
        if (key.starts_with("logs/1"))
            return testfiles::read(fixtures + "/sources/amazon-layouts/s3_access_partitioned.log");
        if (!key.ends_with(".gz")) return testfiles::read(fixtures + "/logs/s3_access.log");
        return testfiles::gzip(testfiles::read(fixtures + "/logs/cloudfront.log"));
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
        d.StoreID = "cdn,cf,logs";
        return tree.appendTopLevel(d);
    }
    TempDir dir;
    std::unique_ptr<Peer> peer;
    s3::ServiceConfig service;
    workspace::WorkspaceTree tree;
};

}  // namespace

TEST(AmazonStem, Cases) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"E2ABC123.2014-10-16-01.abcd.gz", "E2ABC123."},
        {"E2ABC123.2024-10-11-05.4b2a9c1d.parquet", "E2ABC123."},
        {"2014-10-16-00-00-00-ABCDEF", ""},
        {"2024-10-11-00-00-00-A1B2C3D4E5F6A7B8", ""},
        {"2014-10-16-00-00-00-", std::nullopt},       // no unique part
        {"2014-10-16-00-00-00-AB/CD", std::nullopt},  // a folder, not a log
        {"E2.2014-10-16.x.gz", std::nullopt},         // no hour
        {"notes.txt", std::nullopt},
        {"", std::nullopt},
        {"2024/10/11/2024-10-11-00-00-00-A1", std::nullopt},  // names are taken below their folder
    };
    for (const auto& [name, stem] : cases) EXPECT_EQ(sources::AmazonLogStem(name), stem) << name;
}

// Every bucket walked below every prefix: endpoints where logs lie, each folder
// once however its prefix was typed, and a status that says what was looked at.
TEST_F(AmazonSource, DiscoveryFindsEveryLogFolderBelowEveryPrefix) {
    const std::string partitioned =
        "acct-logs/logs/123456789012/us-east-1/amzn-s3-demo-source-bucket | us-classic | "
        "logs/123456789012/us-east-1/amzn-s3-demo-source-bucket | {yyyy}/{MM}/{dd}/";
    const std::string partitioned2 =
        "acct-logs/logs/123456789012/us-west-2/amzn-s3-demo-source-bucket2 | us-classic | "
        "logs/123456789012/us-west-2/amzn-s3-demo-source-bucket2 | {yyyy}/{MM}/{dd}/";
    const std::string cloudFrontV2 = "acct-logs/cf/E2REAL | us-classic | cf/E2REAL | {yyyy}/{MM}/{dd}/";
    const std::string media = "media-logs/cdn | us-classic | cdn | E2BBBB.";
    const std::string siteCdn = "site-logs/cdn | us-classic | cdn | E1AAAA.";
    const std::string siteLogs = "site-logs/logs | us-classic | logs | ";
    struct Case {
        const char* StoreID;
        std::vector<std::string> endpoints;
        std::string status;
    } cases[] = {
        // Buckets in the order S3 lists them (by name), prefixes in list order.
        {"cdn,logs",
         {partitioned, partitioned2, media, siteCdn, siteLogs},
         "Endpoints Loaded: 5 endpoints in 3 of 4 buckets under cdn/ and logs/"},
        // A prefix typed with slashes, as the S3 console suggests it, names the same place once.
        {"cdn/,/logs/,logs",
         {partitioned, partitioned2, media, siteCdn, siteLogs},
         "Endpoints Loaded: 5 endpoints in 3 of 4 buckets under cdn/ and logs/"},
        {"cf/", {cloudFrontV2}, "Endpoints Loaded: 1 endpoint in 1 of 4 buckets under cf/"},
        // The top level: logs delivered with no prefix, and every log folder below it.
        {"/",
         {cloudFrontV2, partitioned, partitioned2, "media-logs | us-classic |  | E3ROOT.", media, siteCdn, siteLogs},
         "Endpoints Loaded: 7 endpoints in 3 of 4 buckets under the top level"},
        {"nothing,logs/notes.txt",
         {},
         "Endpoints Loaded: no logs found in 4 buckets under nothing/ and logs/notes.txt/ (0 keys looked at)"},
    };
    const double now = workspace::NowDateTime();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.StoreID);
        auto* p = provider();
        p->data.StoreID = c.StoreID;
        workspace::TTreeData stale;
        stale.Subject = "old/endpoint";
        tree.appendChild(*p, stale);
        Quiet ctx;
        sources::AmazonLoadEndpoints(tree, *p, ctx, service);
        std::vector<std::string> found;
        for (const auto& e : p->children()) {
            found.push_back(e->data.Subject + " | " + e->data.Folder + " | " + e->data.EntryID + " | " +
                            e->data.StoreID);
            EXPECT_NEAR(e->data.CreationTime, now - 7, 0.01);
            EXPECT_NEAR(e->data.LastModificationTime, now - 1, 0.01);
        }
        EXPECT_EQ(found, c.endpoints);
        EXPECT_EQ(ctx.statuses, (std::vector<std::string>{"Loading Endpoints...", c.status}));
        tree.remove(*p);
    }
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
    // Date-partitioned S3 access logs: each day in its own folder.
    auto* partitioned = endpoint("acct-logs/logs/123456789012/us-east-1/amzn-s3-demo-source-bucket");
    partitioned->data.CreationTime = treeDay(2024, 10, 10);
    partitioned->data.LastModificationTime = treeDay(2024, 10, 12);
    EXPECT_EQ(
        sources::AmazonGetFileList(*partitioned, ctx, service),
        (std::vector<std::string>{
            "logs/123456789012/us-east-1/amzn-s3-demo-source-bucket/2024/10/11/2024-10-11-00-00-00-A1B2C3D4E5F6A7B8",
            "logs/123456789012/us-east-1/amzn-s3-demo-source-bucket/2024/10/12/2024-10-12-00-00-00-B2C3D4E5F6A7B8C9"}));
    // CloudFront logs in per-distribution date folders; the Parquet one is named, not listed.
    auto* v2 = endpoint("acct-logs/cf/E2REAL");
    v2->data.CreationTime = treeDay(2024, 10, 11);
    v2->data.LastModificationTime = treeDay(2024, 10, 12);
    Quiet listing;
    EXPECT_EQ(sources::AmazonGetFileList(*v2, listing, service),
              (std::vector<std::string>{"cf/E2REAL/2024/10/11/05/E2REAL.2024-10-11-05.4b2a9c1d.gz",
                                        "cf/E2REAL/2024/10/12/00/E2REAL.2024-10-12-00.0c0ffee0.gz"}));
    EXPECT_EQ(listing.errors,
              std::vector<std::string>{
                  "acct-logs/cf/E2REAL/2024/10/11/06/E2REAL.2024-10-11-06.77aa01bc.parquet: a CloudFront "
                  "log in Parquet output, a kind of log this program does not read; left out"});
    EXPECT_EQ(listing.statuses.back(),
              "Stage 1: File list downloaded; 1 log of a kind not read left out (see the error log)");
    // An endpoint of a workspace saved with its prefix as typed ("cdn/") lists the same keys.
    workspace::TTreeData saved = cdn->data;
    saved.Subject = "site-logs/cdn/";
    saved.EntryID = "cdn/";
    auto* old = tree.appendChild(*p, saved);
    EXPECT_EQ(sources::AmazonGetFileList(*old, ctx, service),
              (std::vector<std::string>{"cdn/E1AAAA.2014-10-16-00.a1.gz", "cdn/E1AAAA.2014-10-16-05.b2.gz",
                                        "cdn/E1AAAA.2014-10-17-00.c3.gz"}));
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
