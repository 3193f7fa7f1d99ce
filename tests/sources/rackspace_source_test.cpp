// The Rackspace source against the real Swift (Debian's all-in-one, started by
// the test) behind an identity v2.0 stub of the test's own: authentication,
// endpoint discovery over two regions, the day listing with small pages, the
// fetch and store, the analysis run with its token renewal, and Cancel.
#include "analysis/analysis_run.hpp"
#include "logs/operation_context.hpp"
#include "peer_process.hpp"
#include "sources/rackspace/rackspace_source.hpp"
#include "sources/sync/combine.hpp"
#include "test_files.hpp"
#include "workspace/store_folders.hpp"
#include "workspace/tree_data.hpp"

#include <gtest/gtest.h>
#include <functional>
#include <map>

namespace {

using namespace vantorial;
using testfiles::TempDir;
using testpeers::Peer;
namespace fs = std::filesystem;

// Tempauth's key for the test user: characters that XML must escape.
const std::string kApiKey = "k\"e&y<1>'";

class Recorder : public FlagContext {
public:
    std::vector<std::string> statuses, errors;
    std::map<std::string, std::function<void()>> on;  // run when a status text is shown
    void status(std::string_view t) override {
        statuses.emplace_back(t);
        if (auto it = on.find(std::string(t)); it != on.end()) it->second();
    }
    bool confirm(std::string_view) override { return false; }
    void message(std::string_view) override {}
    void logError(std::string_view t) override { errors.emplace_back(t); }
    bool saw(std::string_view t) const { return std::find(statuses.begin(), statuses.end(), t) != statuses.end(); }
};

// Day `yyyy-mm-dd` as a tree date-time (days since 1899-12-30).
double treeDay(int y, unsigned m, unsigned d) {
    const int yy = static_cast<int>(m <= 2 ? y - 1 : y);
    const int era = (yy >= 0 ? yy : yy - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(yy - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int>(doe) - 719468 + 25569;
}

// The logs in the store: cdn1 has 5 logs on 2014-10-16 (pages of 2: 2 + 2 + 1) and
// exactly one page on 2014-10-17; cdn2's name holds a space and a "#"; cdn3 is
// in the CDN log container.
const std::vector<std::pair<std::string, std::string>> kObjects = {
    {".ACCESS_LOGS", "cdn1/2014/10/16/00/a.log.gz"}, {".ACCESS_LOGS", "cdn1/2014/10/16/00/b.log.gz"},
    {".ACCESS_LOGS", "cdn1/2014/10/16/01/c.log.gz"}, {".ACCESS_LOGS", "cdn1/2014/10/16/02/d.log.gz"},
    {".ACCESS_LOGS", "cdn1/2014/10/16/03/e.log.gz"}, {".ACCESS_LOGS", "cdn1/2014/10/17/00/a.log.gz"},
    {".ACCESS_LOGS", "cdn1/2014/10/17/00/b.log.gz"}, {".ACCESS_LOGS", "cdn2/2014/10/16/00/x y#1.log.gz"},
    {".CDN_ACCESS_LOGS", "cdn3/2014/10/16/00/a.log.gz"}, {"site", "index.html"},
};

class RackspaceSource : public ::testing::Test {
protected:
    static inline std::unique_ptr<TempDir> peerDir;
    static inline std::unique_ptr<Peer> peer;

    static void SetUpTestSuite() {
        peerDir = std::make_unique<TempDir>();
        std::string seed;
        for (std::size_t i = 0; i < kObjects.size(); ++i) {
            const fs::path file = peerDir->path / ("o" + std::to_string(i));
            // Every log a different client, so that the records tell the logs apart.
            testfiles::write(file, testfiles::gzip(testfiles::clfLines(3, "192.0.2." + std::to_string(10 + i))));
            seed += kObjects[i].first + "\t" + kObjects[i].second + "\t" + file.string() + "\n";
        }
        testfiles::write(peerDir->path / "seed", seed);
        fs::create_directories(peerDir->path / "swift");
        peer = std::make_unique<Peer>(
            std::vector<std::string>{"/usr/bin/python3", std::string(VANTORIAL_TEST_SOURCES) + "/swift_peer.py",
                                     (peerDir->path / "swift").string(), (peerDir->path / "seed").string()},
            std::vector<std::string>{"SWIFT_TEST_KEY=" + kApiKey}, peerDir->path / "peer.out");
    }
    static void TearDownTestSuite() {
        peer.reset();
        peerDir.reset();
    }

    void SetUp() override {
        service.authUrl = peer->address() + "/v2.0/tokens";
        service.pageSize = 2;
        control("/control/cloudfiles");
    }

    static void control(const std::string& path) {
        http::Client c;
        http::Request r;
        r.method = "POST";
        r.url = peer->address() + path;
        r.body = "-";
        std::string body;
        ASSERT_TRUE(c.fetchSmall(r, body).ok()) << path;
    }
    static int authentications() {
        http::Client c;
        std::string body;
        c.fetchSmall({"GET", peer->address() + "/control/auths", {}, {}}, body);
        return std::stoi(body);
    }

    workspace::TreeNode* provider(const std::string& key = kApiKey) {
        workspace::TTreeData d;
        d.DefaultItemType = 1;
        d.Folder = workspace::kRackspaceCloud;
        d.Subject = "tester";
        d.EntryID = key;
        return tree.appendTopLevel(std::move(d));
    }
    workspace::TreeNode* endpointOf(workspace::TreeNode& p, const std::string& name, const std::string& region = "DFW region") {
        for (const auto& e : p.children())
            if (e->data.Subject == name && e->data.Folder == region) return e.get();
        return nullptr;
    }
    // A provider with its endpoints found, and `name`'s range set to the two days.
    workspace::TreeNode* endpoint(const std::string& name) {
        workspace::TreeNode* p = provider();
        sources::RackspaceLoadEndpoints(tree, *p, ctx, service);
        workspace::TreeNode* e = endpointOf(*p, name);
        if (!e) throw std::runtime_error("no endpoint " + name);
        e->data.CreationTime = treeDay(2014, 10, 16);
        e->data.LastModificationTime = treeDay(2014, 10, 17);
        return e;
    }
    sources::StorePlace placeOf(const workspace::TreeNode& e) {
        sources::StorePlace place;
        place.providerFolder = workspace::ProviderStoreFolder(*e.parent(), location);
        place.endpointFolder = workspace::EndpointStoreFolder(e, location);
        return place;
    }
    analysis::RunSettings settings() {
        analysis::RunSettings s;
        s.LogLocation = location;
        s.templateFolder = dir.path.string();
        s.tempFolder = (dir.path / "tmp").string();
        fs::create_directories(s.tempFolder);
        s.rackspace = service;
        s.parallelFetches = 3;
        return s;
    }

    TempDir dir;
    std::string location = (dir.path / "store").string() + "/";
    workspace::WorkspaceTree tree;
    rackspace::ServiceConfig service;
    Recorder ctx;
};

TEST_F(RackspaceSource, AuthenticatesWithAKeyThatXmlMustEscapeAndTellsAWrongKey) {
    workspace::TreeNode* p = provider();
    sources::RackspaceAuthenticate(*p, ctx, service);
    EXPECT_TRUE(p->data.StoreID.starts_with("MossoCloudFS_tk")) << p->data.StoreID;
    EXPECT_NE(p->data.Restore.find("serviceCatalog"), std::string::npos);
    EXPECT_TRUE(ctx.saw("Authentication Successful"));

    workspace::TreeNode* wrong = provider("not-the-key");
    wrong->data.StoreID = "earlier-token";
    try {
        sources::RackspaceAuthenticate(*wrong, ctx, service);
        FAIL() << "a wrong key was accepted";
    } catch (const rackspace::RackspaceError& e) {
        EXPECT_EQ(e.kind(), rackspace::ErrorKind::Refused);
        EXPECT_NE(std::string(e.what()).find("Username or api key is invalid"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("not-the-key"), std::string::npos) << "the key is in the message";
    }
    EXPECT_EQ(ctx.statuses.back(), "Authentication Failed");
    EXPECT_EQ(wrong->data.StoreID, "earlier-token");
}

TEST_F(RackspaceSource, FindsTheLoggedContainersOfEveryRegion) {
    workspace::TreeNode* p = provider();
    sources::RackspaceLoadEndpoints(tree, *p, ctx, service);
    std::vector<std::string> seen;
    for (const auto& e : p->children()) seen.push_back(e->data.Folder + " " + e->data.Subject + " " + e->data.EntryID);
    const std::string url = rackspace::CloudFilesRegions(p->data.Restore).at(0).publicURL;
    EXPECT_TRUE(url.ends_with("/v1/MossoCloudFS_test")) << url;
    const std::vector<std::string> expected = {
        "DFW region cdn1 " + url + "/.ACCESS_LOGS", "DFW region cdn2 " + url + "/.ACCESS_LOGS",
        "DFW region cdn3 " + url + "/.CDN_ACCESS_LOGS", "ORD region cdn1 " + url + "/.ACCESS_LOGS",
        "ORD region cdn2 " + url + "/.ACCESS_LOGS", "ORD region cdn3 " + url + "/.CDN_ACCESS_LOGS"};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(ctx.statuses.back(), "Endpoints Loaded");

    // Without cloudFiles in the catalog: no endpoint, and the old ones are gone.
    control("/control/no-cloudfiles");
    sources::RackspaceLoadEndpoints(tree, *p, ctx, service);
    EXPECT_EQ(p->childCount(), 0u);
    EXPECT_EQ(ctx.statuses.back(), "Endpoints Loaded");
}

TEST_F(RackspaceSource, ListsEachDayPageByPage) {
    workspace::TreeNode* e = endpoint("cdn1");
    const std::vector<std::string> names = sources::RackspaceGetFileList(*e, ctx, service);
    const std::vector<std::string> expected = {
        "cdn1/2014/10/16/00/a.log.gz", "cdn1/2014/10/16/00/b.log.gz", "cdn1/2014/10/16/01/c.log.gz",
        "cdn1/2014/10/16/02/d.log.gz", "cdn1/2014/10/16/03/e.log.gz", "cdn1/2014/10/17/00/a.log.gz",
        "cdn1/2014/10/17/00/b.log.gz"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(ctx.statuses.back(), "Stage 1: File list downloaded");

    // A page size of the service's own default asks once per day.
    service.pageSize = 10000;
    EXPECT_EQ(sources::RackspaceGetFileList(*e, ctx, service), expected);

    // A range that ends before it starts asks nothing.
    e->data.LastModificationTime = e->data.CreationTime - 1;
    EXPECT_TRUE(sources::RackspaceGetFileList(*e, ctx, service).empty());
}

TEST_F(RackspaceSource, FetchesStoresAndCombinesAndARerunFetchesNothing) {
    workspace::TreeNode* e = endpoint("cdn2");  // its log's name holds " " and "#"
    sources::DownloadRequest request;
    request.place = placeOf(*e);
    request.fileList.names = sources::RackspaceGetFileList(*e, ctx, service);
    ASSERT_EQ(request.fileList.names, std::vector<std::string>{"cdn2/2014/10/16/00/x y#1.log.gz"});
    request.tempFolder = dir.path.string();
    sources::DownloadResult d = sources::RackspaceDownloadFiles(*e, request, ctx, service);
    EXPECT_EQ(d.fetched, 1u);
    EXPECT_EQ(d.failed, 0u) << (d.notes.empty() ? "" : d.notes[0]);
    const std::string stored = sources::LocalLogPath(request.place, request.fileList.names[0]);
    EXPECT_TRUE(stored.ends_with("/tester/DFW region/cdn2/2014/10/16/00/x y#1.log")) << stored;
    EXPECT_NE(testfiles::read(stored).find("192.0.2.17"), std::string::npos);

    d = sources::RackspaceDownloadFiles(*e, request, ctx, service);
    EXPECT_EQ(d.fetched, 0u);
    EXPECT_EQ(d.alreadyStored, 1u);

    sources::CombineRequest combine{request.place, request.fileList};
    const sources::CombineResult c = sources::Combine(combine, ctx);
    EXPECT_EQ(c.records, 3u);
    EXPECT_TRUE(c.combinedLogPath.ends_with("/tester/DFW region/cdn2/combined.log")) << c.combinedLogPath;
}

TEST_F(RackspaceSource, ARefusedTokenStopsTheListingAndTheFetchWithoutStoring) {
    workspace::TreeNode* e = endpoint("cdn1");
    sources::DownloadRequest request;
    request.place = placeOf(*e);
    request.fileList.names = sources::RackspaceGetFileList(*e, ctx, service);
    request.tempFolder = dir.path.string();
    control("/control/expire");
    try {
        sources::RackspaceGetFileList(*e, ctx, service);
        FAIL() << "an expired token was accepted";
    } catch (const rackspace::RackspaceError& err) {
        EXPECT_EQ(err.kind(), rackspace::ErrorKind::Unauthorized);
        EXPECT_EQ(std::string(err.what()).find(e->parent()->data.StoreID), std::string::npos) << "token in the message";
    }
    const sources::DownloadResult d = sources::RackspaceDownloadFiles(*e, request, ctx, service);
    EXPECT_TRUE(d.unauthorized);
    EXPECT_EQ(d.fetched + d.failed, 0u);
    for (const std::string& n : request.fileList.names)
        EXPECT_FALSE(fs::exists(sources::LocalLogPath(request.place, n))) << n;
}

TEST_F(RackspaceSource, AnalysisRenewsATokenThatExpiredBetweenTheStagesOnce) {
    workspace::TreeNode* e = endpoint("cdn1");
    const std::string firstToken = e->parent()->data.StoreID;
    const int before = authentications();
    bool expired = false;  // once, before the first Stage 2
    ctx.on["Stage 2: Checking existing Logs"] = [&expired] {
        if (!std::exchange(expired, true)) control("/control/expire");
    };
    analysis::RunOutcome out = analysis::CloudAnalyze(*e, settings(), ctx);
    EXPECT_TRUE(ctx.saw(analysis::kReauthenticating));
    EXPECT_EQ(authentications(), before + 1);
    EXPECT_NE(e->parent()->data.StoreID, firstToken);
    EXPECT_EQ(out.cloud.listed, 7u);
    EXPECT_EQ(out.cloud.fetched, 7u);
    EXPECT_EQ(out.cloud.failedLogs, 0u) << out.notes;
    EXPECT_EQ(out.cloud.combined, 7u);
    EXPECT_EQ(out.ingest.records, 21u);
    EXPECT_TRUE(out.message.empty()) << out.message;
    EXPECT_EQ(out.firstDay, "2014-10-16");

    // A re-run fetches nothing new.
    out = analysis::CloudAnalyze(*e, settings(), ctx);
    EXPECT_EQ(out.cloud.fetched, 0u);
    EXPECT_EQ(out.cloud.alreadyStored, 7u);
    EXPECT_EQ(out.cloud.combined, 7u);
}

TEST_F(RackspaceSource, ASecondRefusalEndsTheRunWithAMessage) {
    workspace::TreeNode* e = endpoint("cdn1");
    // Every Stage 2 starts with a token that has just expired.
    ctx.on["Stage 2: Checking existing Logs"] = [] { control("/control/expire"); };
    const analysis::RunOutcome out = analysis::CloudAnalyze(*e, settings(), ctx);
    EXPECT_EQ(std::count(ctx.statuses.begin(), ctx.statuses.end(), std::string(analysis::kReauthenticating)), 1);
    EXPECT_NE(out.message.find("refused the new token too"), std::string::npos) << out.message;
    EXPECT_EQ(out.cloud.fetched, 0u);
    EXPECT_EQ(out.cloud.failedLogs, 7u);
    EXPECT_TRUE(out.reportUrl.empty());
    EXPECT_FALSE(ctx.saw("Stage 3: Analyzing log files..."));
}

TEST_F(RackspaceSource, CancelDuringTheFetchStoresNothingMoreAndStillCombines) {
    workspace::TreeNode* e = endpoint("cdn1");
    ctx.on["Stage 2: Downloading new Logs"] = [this] { ctx.requestCancel(); };
    analysis::RunSettings s = settings();
    s.parallelFetches = 1;
    const analysis::RunOutcome out = analysis::CloudAnalyze(*e, s, ctx);
    EXPECT_EQ(out.cloud.listed, 7u);
    EXPECT_EQ(out.cloud.fetched, 0u);
    EXPECT_TRUE(ctx.saw("Stage 3: Log files analyzed"));  // Stage 3 runs after a cancel
    for (const std::string name : {"cdn1/2014/10/16/00/a.log.gz", "cdn1/2014/10/17/00/b.log.gz"})
        EXPECT_FALSE(fs::exists(sources::LocalLogPath(placeOf(*e), name))) << name;
    EXPECT_EQ(out.message, analysis::kNoLogsFound);
}

// ---------------------------------------------------------------- hostile answers
// Against a stand-in of the test's own (swift_recorder.py) that records every
// request's raw path and headers.

class RackspaceRecorder {
public:
    explicit RackspaceRecorder(const std::vector<std::string>& env = {})
        : peer_({"/usr/bin/python3", std::string(VANTORIAL_TEST_SOURCES) + "/swift_recorder.py",
                 (dir_.path / "requests.log").string()},
                env, dir_.path / "peer.out") {
        service.authUrl = peer_.address() + "/v2.0/tokens";
    }
    //! Every request so far, one JSON line each.
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        std::ifstream in(dir_.path / "requests.log");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::string address() const { return peer_.address(); }
    rackspace::ServiceConfig service;

private:
    TempDir dir_;
    Peer peer_;
};

// A token, a storage URL or a name from the service holding a line break or
// another control character is refused before anything carries it; the message
// says what was refused and never shows the token.
TEST(RackspaceHostile, ControlCharactersInTokensUrlsAndNamesAreRefused) {
    struct Case {
        std::string name;
        std::vector<std::string> env;
        std::string refused;  // in the message
    };
    const std::vector<Case> cases = {
        {"token with CR LF", {"RECORDER_TOKEN=tk&#13;&#10;X-Injected: yes"}, "token id holds a control character"},
        {"token with LF alone", {"RECORDER_TOKEN=tk&#10;X-Injected: yes"}, "token id holds a control character"},
        {"storage URL with CR LF",
         {"RECORDER_STORAGE_URL=http://127.0.0.1:9/v1/AUTH_x&#13;&#10;X-Injected: yes"},
         "storage URL of region \"DFW\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RackspaceRecorder peer(c.env);
        rackspace::Client client(peer.service);
        try {
            const rackspace::Identity id = client.Authenticate("user", "key");
            rackspace::CloudFilesRegions(id.answer);
            ADD_FAILURE() << "the identity answer was taken";
        } catch (const rackspace::RackspaceError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.refused), std::string::npos) << what;
            // The token never shows; a URL may, its control characters escaped.
            if (c.name.starts_with("token")) {
                EXPECT_EQ(what.find("X-Injected"), std::string::npos) << what;
            }
            EXPECT_EQ(what.find_first_of("\r\n"), std::string::npos) << what;
        }
        EXPECT_EQ(peer.requests().size(), 1u);  // the authentication alone
    }

    // A token that came by another way (an earlier workspace) is not sent either,
    // and neither is a container or object name with a control character.
    RackspaceRecorder peer;
    rackspace::Client client(peer.service);
    const std::string storage = peer.address() + "/v1/AUTH_test";
    for (const std::string& token : {std::string("tk\r\nX-Injected: yes"), std::string("tk\nX-Injected: yes")}) {
        try {
            client.ListLines(storage + "/", token);
            ADD_FAILURE() << "a token with a line break was sent";
        } catch (const rackspace::RackspaceError& e) {
            EXPECT_NE(std::string(e.what()).find("X-Auth-Token holds a control character"), std::string::npos)
                << e.what();
            EXPECT_EQ(std::string(e.what()).find("X-Injected"), std::string::npos) << e.what();
        }
        std::vector<rackspace::Fetch> fetches(1);
        fetches[0].url = storage + "/logs/a.gz";
        fetches[0].sink = [](const char*, std::size_t) { return true; };
        client.GetObjects(fetches, token, 1);
        EXPECT_FALSE(fetches[0].ok);
        EXPECT_NE(fetches[0].error.find("X-Auth-Token holds a control character"), std::string::npos)
            << fetches[0].error;
    }
    EXPECT_THROW(rackspace::ContainerUrl(storage, "logs\r\nX-Injected: yes"), rackspace::RackspaceError);
    for (const std::string& r : peer.requests()) EXPECT_EQ(r.find("x-injected"), std::string::npos) << r;
    EXPECT_TRUE(peer.requests().empty());
}

// Names are requested exactly as listed: a container ".." or an object name with
// "../" never leaves its container, whatever the token may reach.
TEST(RackspaceHostile, DotSegmentsInNamesStayInTheirContainer) {
    RackspaceRecorder peer;
    rackspace::Client client(peer.service);
    const std::string storage = peer.address() + "/v1/AUTH_test";
    client.ListLines(rackspace::ContainerUrl(storage, "..") + "?delimiter=/", "tk-1");
    client.ListPrefix(rackspace::ContainerUrl(storage, "."), "../x", "tk-1");
    const std::vector<std::string> names = {"logs/2024/03/01/../../../../../x.gz", "./a/./b.gz", "..."};
    std::vector<rackspace::Fetch> fetches(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        fetches[i].url = rackspace::ContainerUrl(storage, "logs") + "/" + rackspace::EncodeObjectName(names[i]);
        fetches[i].sink = [](const char*, std::size_t) { return true; };
    }
    client.GetObjects(fetches, "tk-1", 1);
    std::vector<std::string> paths;
    for (const std::string& r : peer.requests()) {
        const auto at = r.find("\"path\": \"");
        paths.push_back(r.substr(at + 9, r.find('"', at + 9) - at - 9));
    }
    const std::vector<std::string> expected = {
        "/v1/AUTH_test/%2E%2E?delimiter=/",
        "/v1/AUTH_test/%2E?limit=10000&prefix=..%2Fx",
        "/v1/AUTH_test/logs/logs/2024/03/01/%2E%2E/%2E%2E/%2E%2E/%2E%2E/%2E%2E/x.gz",
        "/v1/AUTH_test/logs/%2E/a/%2E/b.gz",
        "/v1/AUTH_test/logs/%2E%2E%2E",
    };
    EXPECT_EQ(paths, expected);
}

}  // namespace
