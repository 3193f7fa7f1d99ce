#include "workspace/store_folders.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "../support/temp_dir.hpp"
#include "logs/canonical.hpp"
#include "workspace/provider_commands.hpp"

namespace vantorial::workspace {
namespace {

TTreeData Provider(const std::string& type, const std::string& subject) {
    TTreeData d;
    d.DefaultItemType = 1;
    d.Folder = type;
    d.Subject = subject;
    return d;
}

TTreeData Endpoint(const std::string& subject, const std::string& folder, const std::string& entry) {
    TTreeData d;
    d.Subject = subject;
    d.Folder = folder;
    d.EntryID = entry;
    return d;
}

bool Hashed(const std::string& folder, const std::string& readable) {
    return folder.size() == readable.size() + 1 + logs::kStoreHashDigits && folder.rfind(readable + "~", 0) == 0;
}

TEST(StoreFolders, SiblingsNeverShareAFolderAndOrdinaryNamesKeepTheirs) {
    WorkspaceTree tree;
    TreeNode* local = tree.appendTopLevel(Provider(kLocalStorage, kLocalProviderName));
    TreeNode* site = tree.appendChild(*local, Endpoint("site", "/srv/site/", "files"));
    TreeNode* logsA = tree.appendChild(*local, Endpoint("logs", "/srv/a/logs/", "files"));
    TreeNode* logsB = tree.appendChild(*local, Endpoint("logs", "/srv/b/logs/", "files"));
    TreeNode* logsATwice = tree.appendChild(*local, Endpoint("logs", "/srv/a/logs/", "files"));
    TreeNode* logsUpper = tree.appendChild(*local, Endpoint("LOGS", "/srv/c/", "files"));
    TreeNode* escape = tree.appendChild(*local, Endpoint("../../escape", "/srv/e/", "files"));
    TreeNode* nested = tree.appendChild(*local, Endpoint("web/api", "/srv/w/", "files"));

    TreeNode* amazon = tree.appendTopLevel(Provider(kAmazonCloud, "AKIAEXAMPLE"));
    TreeNode* s3 = tree.appendChild(*amazon, Endpoint("mybucket/logs", "us-west-2", "logs"));
    TreeNode* s3Upper = tree.appendChild(*amazon, Endpoint("mybucket/Logs", "us-west-2", "Logs"));
    TreeNode* s3Deep = tree.appendChild(*amazon, Endpoint("mybucket/cdn/2014", "us-west-2", "cdn/2014"));
    TreeNode* amazonAgain = tree.appendTopLevel(Provider(kAmazonCloud, "AKIAEXAMPLE"));  // the same account
    TreeNode* rackspace = tree.appendTopLevel(Provider(kRackspaceCloud, "log files"));
    TreeNode* dfw = tree.appendChild(*rackspace, Endpoint("site", "DFW region", "https://dfw/.CDN_ACCESS_LOGS"));
    TreeNode* ord = tree.appendChild(*rackspace, Endpoint("site", "ORD region", "https://ord/.CDN_ACCESS_LOGS"));

    // Ordinary names keep the folders they always had.
    EXPECT_EQ(CombinedLogPathOf(*site, "/store/"), "/store/Log Files/site/combined.log");
    EXPECT_EQ(CombinedLogPathOf(*logsA, "/store/"), "/store/Log Files/logs/combined.log");
    EXPECT_EQ(CombinedLogPathOf(*s3, "/store/"), "/store/AKIAEXAMPLE/mybucket/logs/combined.log");
    EXPECT_EQ(EndpointStoreFolder(*s3Deep, "/store/"), "/store/AKIAEXAMPLE/mybucket/cdn/2014");
    EXPECT_EQ(NodeStoreFolder(*local, "/store/"), "/store/Log Files");
    // A Rackspace container's folder lies in its region's: one name in two regions is two folders.
    EXPECT_EQ(NodeStoreFolder(*dfw, "/store/"), NodeStoreFolder(*rackspace, "/store/") + "/DFW region/site");
    EXPECT_EQ(NodeStoreFolder(*ord, "/store/"), NodeStoreFolder(*rackspace, "/store/") + "/ORD region/site");
    EXPECT_EQ(EndpointTitle(*ord), "site (ORD)");
    EXPECT_EQ(EndpointTitle(*s3), "mybucket/logs");
    EXPECT_TRUE(HasPlainStoreFolder(*logsA));

    // A later sibling whose name is taken (in any letter case) by another endpoint is told
    // apart by its identity; the same endpoint listed twice is the same folder.
    EXPECT_TRUE(Hashed(StoreFolderName(*logsB), "logs"));
    EXPECT_FALSE(HasPlainStoreFolder(*logsB));
    EXPECT_EQ(StoreFolderName(*logsATwice), "logs");
    EXPECT_TRUE(Hashed(StoreFolderName(*logsUpper), "LOGS"));
    EXPECT_TRUE(Hashed(StoreFolderName(*escape), "___.._escape"));
    EXPECT_TRUE(Hashed(StoreFolderName(*nested), "web_api"));
    EXPECT_TRUE(Hashed(StoreFolderName(*s3Upper).substr(9), "Logs"));
    EXPECT_EQ(StoreFolderName(*s3Upper).substr(0, 9), "mybucket/");
    EXPECT_EQ(StoreFolderName(*amazonAgain), "AKIAEXAMPLE");
    EXPECT_TRUE(Hashed(StoreFolderName(*rackspace), "log files"));

    std::vector<std::string> keys;
    for (TreeNode* n : {site, logsA, logsB, logsUpper, escape, nested})
        keys.push_back(logs::StorePathKey(EndpointStoreFolder(*n, "/store/")));
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
    for (const std::string& k : keys) EXPECT_EQ(k.rfind("/store/log files/", 0), 0u) << k;
    EXPECT_NE(logs::StorePathKey(StoreFolderName(*dfw)), logs::StorePathKey(StoreFolderName(*ord)));

    // Nodes added later change no earlier folder.
    const std::string before = StoreFolderName(*logsB);
    tree.appendChild(*local, Endpoint("logs", "/srv/d/", "files"));
    EXPECT_EQ(StoreFolderName(*logsB), before);
    EXPECT_EQ(StoreFolderName(*logsA), "logs");
}

// A Rackspace store of before kept a container's logs under its name alone. It moves to
// the region's folder only when its region is known: one endpoint of that name, and the
// name no region folder's; a link there is not followed.
TEST(StoreFolders, RegionlessRackspaceFoldersMoveOnlyWhenTheirRegionIsKnown) {
    struct Context : FlagContext {
        std::vector<std::string> errors;
        void status(std::string_view) override {}
        void pump() override {}
        bool confirm(std::string_view) override { return false; }
        void message(std::string_view) override {}
        void logError(std::string_view t) override { errors.emplace_back(t); }
    } ctx;
    test::TempDir dir;
    const std::string store = dir.path.string() + "/";
    WorkspaceTree tree;
    TreeNode* rackspace = tree.appendTopLevel(Provider(kRackspaceCloud, "bob"));
    auto add = [&](const std::string& name, const std::string& region) {
        return tree.appendChild(*rackspace, Endpoint(name, region + " region", "https://" + region + "/.ACCESS_LOGS"));
    };
    TreeNode* dfwSite = add("site", "DFW");
    TreeNode* ordSite = add("site", "ORD");
    TreeNode* solo = add("solo", "DFW");
    TreeNode* likeARegion = add("ORD region", "DFW");
    TreeNode* linked = add("linked", "DFW");
    const std::filesystem::path bob = dir.path / "bob";
    for (const char* name : {"site", "solo", "ORD region", "elsewhere"}) {
        std::filesystem::create_directories(bob / name / "2014");
        std::ofstream(bob / name / "2014" / "a.log") << name << "\n";
    }
    std::filesystem::create_directory_symlink(bob / "elsewhere", bob / "linked");

    for (TreeNode* e : {dfwSite, ordSite, solo, likeARegion, linked}) AdoptRegionlessStoreFolder(*e, store, ctx);
    EXPECT_TRUE(std::filesystem::exists(bob / "DFW region/solo/2014/a.log"));
    EXPECT_FALSE(std::filesystem::exists(bob / "solo"));
    for (const char* kept : {"site/2014/a.log", "ORD region/2014/a.log", "elsewhere/2014/a.log"})
        EXPECT_TRUE(std::filesystem::exists(bob / kept)) << kept;
    EXPECT_TRUE(std::filesystem::is_symlink(bob / "linked"));
    for (TreeNode* e : {dfwSite, ordSite, likeARegion, linked})
        EXPECT_FALSE(std::filesystem::exists(EndpointStoreFolder(*e, store))) << EndpointTitle(*e);
    ASSERT_EQ(ctx.errors.size(), 2u);  // one for each region of "site"
    EXPECT_NE(ctx.errors[0].find("holds logs of site (DFW), site (ORD) together"), std::string::npos) << ctx.errors[0];
}

TEST(StoreFolders, LocalFolderProblemNamesTheFolder) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vantorial-folder-check-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "empty");
    std::filesystem::create_directories(dir / "only-folders/a/b");
    std::filesystem::create_directories(dir / "deep/a/b");
    { std::ofstream(dir / "deep/a/b/x.log") << "x\n"; }
    { std::ofstream(dir / "file.log") << "x\n"; }
    struct Case {
        std::string folder, says;
    } cases[] = {
        {(dir / "missing").string() + "/", "does not exist"},
        {(dir / "file.log/sub").string(), "does not exist"},
        {(dir / "file.log").string(), "is not a folder"},
        {(dir / "empty").string() + "/", "holds no log files"},
        {(dir / "only-folders").string(), "holds no log files"},
        {(dir / "deep").string() + "/", ""},
    };
    for (const Case& c : cases) {
        const std::string problem = LocalFolderProblem(c.folder);
        if (c.says.empty()) {
            EXPECT_EQ(problem, "") << c.folder;
            continue;
        }
        EXPECT_NE(problem.find("\"" + c.folder + "\""), std::string::npos) << problem;
        EXPECT_NE(problem.find(c.says), std::string::npos) << problem;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantorial::workspace
