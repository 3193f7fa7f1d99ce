#include "analysis/analysis_run.hpp"
#include "logs/error.hpp"
#include "logs/text_lines.hpp"

#include <filesystem>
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
    EXPECT_TRUE(ctx.errors.empty());
}

TEST_F(AnalysisRun, EmptyFolderFindsNoLogs) {
    auto* p = tree.appendTopLevel(provider("Log Files", "Local Storage"));
    fs::create_directories(dir / "empty");
    auto* e = tree.appendChild(*p, endpoint("empty", (dir / "empty").string()));
    Answers ctx;
    auto out = FilesAnalyze(*e, settings, ctx);
    EXPECT_EQ(out.message, kNoLogsFound);
    EXPECT_EQ(out.reportUrl, "");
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

TEST_F(AnalysisRun, CloudEndpointsOnlyOffline) {
    auto* p = tree.appendTopLevel(provider("AKIAEXAMPLE", "Amazon Cloud"));
    auto* e = tree.appendChild(*p, endpoint("mybucket/logs", "mybucket", "mybucket"));
    Answers ctx;
    EXPECT_EQ(CloudAnalyze(*e, settings, ctx).message, kCloudUnavailable);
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
        int type;
    } cases[] = {
        {tree.appendChild(*local, withStem), "Log Files/site", location + "Log Files/site/combined.log", 0},
        {tree.appendChild(*amazon, endpoint("bucket/logs", "us-west-2", "bucket")), "AKIAEXAMPLE/bucket/logs",
         location + "AKIAEXAMPLE/bucket/logs/combined.log", 1},
        {tree.appendChild(*amazon, cloudFront), "AKIAEXAMPLE/cdn-logs/cf", location + "AKIAEXAMPLE/cdn-logs/cf/combined.log",
         2},
        {tree.appendChild(*rack, endpoint("site", "c", "c")), "bob/site", location + "bob/site/combined.log", 0},
    };
    for (const Case& c : cases) {
        ReportSource source = ReportSourceOf(*c.node, location);
        EXPECT_EQ(source.EndpointName, c.name);
        EXPECT_EQ(source.LogFile, c.log);
        EXPECT_EQ(source.StatType, c.type) << c.name;
    }
}
