#include "analysis/analysis_run.hpp"
#include "logs/error.hpp"
#include "logs/text_lines.hpp"

#include <cctype>
#include <filesystem>
#include <set>
#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace vantorial;
using namespace vantorial::analysis;
using workspace::TTreeData;

namespace {
class Answers : public FlagContext {
public:
    std::vector<std::string> errors;
    void status(std::string_view) override {}
    bool confirm(std::string_view) override { return false; }
    void message(std::string_view) override {}
    void logError(std::string_view t) override { errors.emplace_back(t); }
};

TTreeData provider(const char* subject, const char* type) {
    TTreeData d;
    d.DefaultItemType = 1;
    d.Subject = subject;
    d.Folder = type;
    return d;
}
TTreeData endpoint(const std::string& subject, const std::string& folder, const char* entry = "files") {
    TTreeData d;
    d.Subject = subject;
    d.Folder = folder;
    d.EntryID = entry;
    return d;
}

class AnalysisRun : public ::testing::Test {
protected:
    fs::path dir = fs::temp_directory_path() / ("vantorial-analysis-" + std::to_string(::getpid()));
    // A quote and a space in the store's path must survive every query.
    std::string location = (dir / "it's here").string() + "/";
    workspace::WorkspaceTree tree;
    RunSettings settings;
    void SetUp() override {
        fs::create_directories(dir / "tmp");
        settings.LogLocation = location;
        settings.templateFolder = "/opt/Vantorial Analyzer/tpl";
        settings.tempFolder = (dir / "tmp").string();
    }
    void TearDown() override { fs::remove_all(dir); }
};
}  // namespace

TEST_F(AnalysisRun, DispatchNeedsAnEndpoint) {
    auto* local = tree.appendTopLevel(provider("Log Files", "Local Storage"));
    auto* amazon = tree.appendTopLevel(provider("AKIAEXAMPLE", "Amazon Cloud"));
    auto* rack = tree.appendTopLevel(provider("bob", "Rackspace Cloud"));
    auto* odd = tree.appendTopLevel(provider("x", "Somewhere"));
    EXPECT_EQ(DispatchAnalyze(nullptr), ProviderKind::None);
    EXPECT_EQ(DispatchAnalyze(local), ProviderKind::None);
    EXPECT_EQ(DispatchAnalyze(tree.appendChild(*local, endpoint("site", "/logs"))), ProviderKind::Local);
    EXPECT_EQ(DispatchAnalyze(tree.appendChild(*amazon, endpoint("b/logs", "b", "b"))), ProviderKind::Amazon);
    EXPECT_EQ(DispatchAnalyze(tree.appendChild(*rack, endpoint("site", "c", "c"))), ProviderKind::Rackspace);
    EXPECT_EQ(DispatchAnalyze(tree.appendChild(*odd, endpoint("e", "f"))), ProviderKind::Unknown);
}

TEST_F(AnalysisRun, LocalFolderOpensTheReportOnTheLogsDays) {
    auto* p = tree.appendTopLevel(provider("Log Files", "Local Storage"));
    auto* e = tree.appendChild(*p, endpoint("site", std::string(VANTORIAL_FIXTURES) + "/sources/folder"));
    Answers ctx;
    auto out = FilesAnalyze(*e, settings, ctx);
    EXPECT_EQ(out.combinedLogPath, location + "Log Files/site/combined.log");
    EXPECT_TRUE(fs::exists(out.combinedLogPath));
    EXPECT_EQ(out.firstDay, "2014-02-06");
    EXPECT_EQ(out.lastDay, "2019-03-12");
    EXPECT_EQ(out.reportUrl,
              "file:///opt/Vantorial%20Analyzer/tpl/index.html?page=1&d1=2014-02-06&d2=2019-03-12&d3=2014-02-06"
              "&d4=2019-03-12&time=0");
    EXPECT_EQ(out.message, "");
    // The two files that are no logs are named.
    ASSERT_EQ(ctx.errors.size(), 2u);
    EXPECT_NE(ctx.errors[0].find("/sources/folder/notes.txt: left out"), std::string::npos) << ctx.errors[0];
    EXPECT_NE(ctx.errors[1].find("/sources/folder/old.GZ: left out"), std::string::npos) << ctx.errors[1];
}

// A folder that is gone or holds no file is named before any question, and the stored
// log stays as it was.
TEST_F(AnalysisRun, MissingOrEmptyFolderIsToldBeforeAnyQuestion) {
    auto* p = tree.appendTopLevel(provider("Log Files", "Local Storage"));
    fs::create_directories(dir / "empty");
    fs::create_directories(dir / "only-folders" / "sub");
    logs::WriteFileAtomic((dir / "a-file.log").string(), "x\r\n");
    struct Case {
        std::string folder, says;
    } cases[] = {
        {(dir / "no-such-folder").string() + "/", "does not exist"},
        {(dir / "a-file.log").string(), "is not a folder"},
        {(dir / "empty").string() + "/", "holds no log files"},
        {(dir / "only-folders").string(), "holds no log files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        auto* e = tree.appendChild(*p, endpoint("site", c.folder));
        const std::string stored = location + "Log Files/site/combined.log";
        fs::create_directories(location + "Log Files/site");
        logs::WriteFileAtomic(stored, "#Version: 1.0\r\n#Fields: date time c-ip\r\n2014-10-16 01:00:00 1.2.3.4\r\n");
        class Asks : public Answers {
        public:
            int asked = 0;
            bool confirm(std::string_view) override { return ++asked, false; }
        } ctx;
        auto out = FilesAnalyze(*e, settings, ctx);
        EXPECT_EQ(ctx.asked, 0);
        EXPECT_NE(out.message.find("\"" + c.folder + "\""), std::string::npos) << out.message;
        EXPECT_NE(out.message.find(c.says), std::string::npos) << out.message;
        EXPECT_EQ(out.reportUrl, "");
        EXPECT_FALSE(out.stagesRan);
        EXPECT_EQ(logs::ReadFileBytes(stored).substr(0, 15), "#Version: 1.0\r\n");
        EXPECT_NE(logs::ReadFileBytes(stored).find("2014-10-16"), std::string::npos);
        tree.remove(*e);
    }
}

// Endpoint names become folder names that stay inside the store, and two endpoints never
// share a stored log, so each report shows its own folder's records.
TEST_F(AnalysisRun, EndpointNamesStayInsideTheStoreAndApart) {
    auto* p = tree.appendTopLevel(provider("Log Files", "Local Storage"));
    auto folderWith = [&](const std::string& name, const std::string& day) {
        const fs::path f = dir / "sources" / name;
        fs::create_directories(f);
        logs::WriteFileAtomic((f / "access.log").string(),
                              "203.0.113.7 - - [" + day + ":08:15:00 +0000] \"GET /a HTTP/1.1\" 200 10 \"-\" \"ua\"\n");
        return f.string() + "/";
    };
    struct Case {
        std::string name, folder, day;
    } cases[] = {
        {"../../escape", folderWith("e", "01/Oct/2014"), "2014-10-01"},
        {"logs", folderWith("a", "02/Oct/2014"), "2014-10-02"},
        {"logs", folderWith("b", "03/Oct/2014"), "2014-10-03"},
        {"LOGS", folderWith("c", "04/Oct/2014"), "2014-10-04"},
        {"web/api", folderWith("d", "05/Oct/2014"), "2014-10-05"},
        {"", folderWith("f", "06/Oct/2014"), "2014-10-06"},
    };
    std::vector<workspace::TreeNode*> nodes;
    for (const Case& c : cases) nodes.push_back(tree.appendChild(*p, endpoint(c.name, c.folder)));
    std::set<std::string> logsSeen;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        Answers ctx;
        auto out = FilesAnalyze(*nodes[i], settings, ctx);
        EXPECT_EQ(out.message, "");
        const fs::path log = fs::weakly_canonical(out.combinedLogPath);
        const std::string inside = fs::weakly_canonical(location + "Log Files").string() + "/";
        EXPECT_EQ(log.string().rfind(inside, 0), 0u) << log;
        EXPECT_EQ(log.parent_path().parent_path().string() + "/", inside) << log;  // one level below
        std::string key = out.combinedLogPath;
        for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_TRUE(logsSeen.insert(key).second) << out.combinedLogPath;
    }
    EXPECT_FALSE(fs::exists(dir / "escape"));
    // Every report, read afterwards, still covers its own folder's day only.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const DateRange range = ReadDateRange(CombinedLogOf(*nodes[i], location));
        EXPECT_EQ(range.first, cases[i].day);
        EXPECT_EQ(range.last, cases[i].day);
    }
    // An ordinary name keeps the folder it always had.
    EXPECT_EQ(CombinedLogOf(*nodes[1], location), location + "Log Files/logs/combined.log");
}

TEST_F(AnalysisRun, OfflineReportsOnTheStoredLogWithoutTouchingTheFolder) {
    auto* p = tree.appendTopLevel(provider("Log Files", "Local Storage"));
    auto* e = tree.appendChild(*p, endpoint("site", (dir / "no-such-folder").string()));
    settings.Offline = true;
    Answers ctx;
    // Offline before any run: the missing log is an error, not a silent empty report.
    EXPECT_THROW(FilesAnalyze(*e, settings, ctx), vantorial::Error);
    fs::create_directories(location + "Log Files/site");
    logs::WriteFileAtomic(location + "Log Files/site/combined.log",
                          "#Version: 1.0\r\n#Fields: date time c-ip\r\n2014-10-16 01:00:00 1.2.3.4\r\n"
                          "2014-10-01 02:00:00 1.2.3.4\r\n");
    auto out = FilesAnalyze(*e, settings, ctx);
    EXPECT_FALSE(out.stagesRan);
    EXPECT_EQ(out.firstDay, "2014-10-01");
    EXPECT_EQ(out.lastDay, "2014-10-16");
    EXPECT_NE(out.reportUrl.find("d1=2014-10-01&d2=2014-10-16&d3=2014-10-01&d4=2014-10-16&time=0"), std::string::npos);
}

// Stores written before names were told apart: a name differing only in case had its
// own folder and keeps its log; a folder that two endpoints of one name shared goes to
// the first only.
TEST_F(AnalysisRun, EarlierStoresOfClashingNamesAreReadRight) {
    auto* p = tree.appendTopLevel(provider("Log Files", "Local Storage"));
    auto store = [&](const std::string& name, const std::string& day) {
        fs::create_directories(location + "Log Files/" + name);
        logs::WriteFileAtomic(location + "Log Files/" + name + "/combined.log",
                              "#Version: 1.0\r\n#Fields: date time c-ip\r\n" + day + " 01:00:00 1.2.3.4\r\n");
    };
    store("Site", "2014-10-01");
    store("site", "2014-10-02");
    store("logs", "2014-10-03");
    auto* upper = tree.appendChild(*p, endpoint("Site", (dir / "a").string()));
    auto* lower = tree.appendChild(*p, endpoint("site", (dir / "b").string()));
    auto* logsA = tree.appendChild(*p, endpoint("logs", (dir / "c").string()));
    auto* logsB = tree.appendChild(*p, endpoint("logs", (dir / "d").string()));
    settings.Offline = true;
    Answers ctx;
    EXPECT_EQ(FilesAnalyze(*upper, settings, ctx).firstDay, "2014-10-01");
    EXPECT_EQ(FilesAnalyze(*lower, settings, ctx).firstDay, "2014-10-02");
    EXPECT_EQ(FilesAnalyze(*lower, settings, ctx).firstDay, "2014-10-02");
    EXPECT_FALSE(fs::exists(location + "Log Files/site"));
    EXPECT_EQ(FilesAnalyze(*logsA, settings, ctx).firstDay, "2014-10-03");
    EXPECT_THROW(FilesAnalyze(*logsB, settings, ctx), vantorial::Error);  // nothing of its own yet
    EXPECT_TRUE(ctx.errors.empty());
}

TEST_F(AnalysisRun, CloudEndpointsOnlineAndOffline) {
    auto* rack = tree.appendTopLevel(provider("bob", "Rackspace Cloud"));
    Answers ctx;
    {
        // Online with no storage service to reach: the listing fails and is named,
        // and the run goes on to the stored log (there is none yet).
        RunSettings unreachable = settings;
        unreachable.rackspace.emplace();
        unreachable.rackspace->authUrl = "http://127.0.0.1:9/v2.0/tokens";
        auto* site = tree.appendChild(*rack, endpoint("site", "DFW region", "http://127.0.0.1:9/v1/x/.ACCESS_LOGS"));
        RunOutcome out;
        EXPECT_THROW(out = CloudAnalyze(*site, unreachable, ctx), vantorial::Error);
        RunOutcome stages;
        EXPECT_TRUE(RackspaceStages(*site, unreachable, ctx, stages));
        EXPECT_EQ(stages.cloud.failedStages, 1u);
        EXPECT_NE(stages.notes.find("could not be listed"), std::string::npos) << stages.notes;
        EXPECT_NE(stages.notes.find("127.0.0.1:9"), std::string::npos) << stages.notes;
    }
    auto* p = tree.appendTopLevel(provider("AKIAEXAMPLE", "Amazon Cloud"));
    auto* e = tree.appendChild(*p, endpoint("mybucket/logs", "mybucket", "mybucket"));
    fs::create_directories(location + "AKIAEXAMPLE/mybucket/logs");
    logs::WriteFileAtomic(location + "AKIAEXAMPLE/mybucket/logs/combined.log",
                          "#Version: 1.0\r\n#Fields: date time c-ip\r\n2014-10-16 01:00:00 1.2.3.4\r\n");
    // Online with no S3 to reach: the listing fails, is named, and the stored log is kept.
    s3::ServiceConfig unreachable;
    unreachable.serviceUrl = "http://127.0.0.1:9";
    unreachable.http.retries = 0;
    settings.s3 = unreachable;
    auto online = CloudAnalyze(*e, settings, ctx);
    EXPECT_NE(online.notes.find("The logs of mybucket/logs could not be listed"), std::string::npos) << online.notes;
    EXPECT_EQ(online.firstDay, "2014-10-16");
    EXPECT_EQ(online.cloud.failedStages, 1u);
    settings.Offline = true;
    fs::create_directories(location + "AKIAEXAMPLE/mybucket/logs");
    logs::WriteFileAtomic(location + "AKIAEXAMPLE/mybucket/logs/combined.log",
                          "#Version: 1.0\r\n#Fields: date time c-ip\r\n2014-10-16 01:00:00 1.2.3.4\r\n");
    auto out = CloudAnalyze(*e, settings, ctx);
    EXPECT_EQ(out.firstDay, "2014-10-16");
    EXPECT_FALSE(out.reportUrl.empty());
}

TEST_F(AnalysisRun, ReportSourceTellsTheLogKindByProviderAndStem) {
    auto* local = tree.appendTopLevel(provider("Log Files", "Local Storage"));
    auto* amazon = tree.appendTopLevel(provider("AKIAEXAMPLE", "Amazon Cloud"));
    auto* rack = tree.appendTopLevel(provider("bob", "Rackspace Cloud"));
    TTreeData cloudFront = endpoint("cdn-logs/cf", "us-east-1", "cdn-logs");
    cloudFront.StoreID = "E2Q";
    TTreeData withStem = endpoint("site", "/logs");
    withStem.StoreID = "E2Q";  // a stem counts only under an Amazon provider
    struct Case {
        workspace::TreeNode* node;
        std::string name, log;
        report::StatType type;
    } cases[] = {
        {tree.appendChild(*local, withStem), "Log Files/site", location + "Log Files/site/combined.log",
         report::StatType::Other},
        {tree.appendChild(*amazon, endpoint("bucket/logs", "us-west-2", "bucket")), "AKIAEXAMPLE/bucket/logs",
         location + "AKIAEXAMPLE/bucket/logs/combined.log", report::StatType::S3Access},
        {tree.appendChild(*amazon, cloudFront), "AKIAEXAMPLE/cdn-logs/cf",
         location + "AKIAEXAMPLE/cdn-logs/cf/combined.log", report::StatType::CloudFront},
        {tree.appendChild(*rack, endpoint("site", "ORD region", "https://ord/.CDN_ACCESS_LOGS")), "bob/site (ORD)",
         location + "bob/ORD region/site/combined.log", report::StatType::Other},
    };
    for (const Case& c : cases) {
        ReportSource source = ReportSourceOf(*c.node, location);
        EXPECT_EQ(source.EndpointName, c.name);
        EXPECT_EQ(source.LogFile, c.log);
        EXPECT_TRUE(source.StatType == c.type) << c.name;
    }
}
