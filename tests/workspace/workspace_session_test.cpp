/*
 * Drives WorkspaceSession through open and close in a temporary data folder. open creates the
 * folder, reads config.xml and the node files, and reports failures through problems() and the
 * load-failed flags. close writes the settings and the workspace back, but leaves untouched any
 * stored file that failed to load. The last test checks how DataFolder chooses between
 * XDG_DATA_HOME and HOME.
 */
#include "workspace/workspace_session.hpp"

#include <gtest/gtest.h>

#include "logs/error.hpp"
#include "test_support.hpp"
#include "workspace/private_file.hpp"

namespace vantorial::workspace {
namespace {

using test::TempDir;

// A fixed time value is passed to every open, so results do not depend on the real clock.
const double kNow = EncodeDate({2014, 10, 16}) + 0.5;

class SessionTest : public ::testing::Test {
protected:
    TempDir home;
    // The two folders above Vantorial do not exist yet, so open has to create the intermediate
    // folders as well.
    std::string data = home.path.string() + "/share/deeper/Vantorial";
    PatternDateFormat dates{"d MMM yyyy"};

    // Adds one expanded top-level node with one endpoint whose Folder and EntryID are set; after a
    // reopen, that endpoint is expected to be the initial focus.
    void AddWorkspace(WorkspaceSession& s) {
        TTreeData p;
        p.DefaultItemType = 1;
        p.Subject = "Log Files";
        p.Folder = kLocalStorage;
        TreeNode* provider = s.tree().appendTopLevel(p);
        TTreeData e;
        e.Subject = "web";
        e.Folder = "/var/log/web/";
        e.EntryID = "files";
        s.tree().appendChild(*provider, e);
        s.tree().setExpanded(*provider, true);
    }
};

TEST_F(SessionTest, FirstStartCreatesTheFolderAndExitWritesTheSettings) {
    WorkspaceSession s(dates);
    s.open(data, kNow);
    EXPECT_EQ(test::FileMode(data), 0700u);
    // With no stored LogLocation, the data folder plus a trailing slash is used.
    EXPECT_EQ(s.LogLocation(), data + "/");
    EXPECT_TRUE(s.tree().empty());
    EXPECT_TRUE(s.problems().empty());
    EXPECT_EQ(s.columnWidths(), (std::vector<int>{100, 200, 100, 100}));
    // ReadFile returns empty for a missing file as well as an empty one, so this only shows that
    // open has not written settings.
    EXPECT_TRUE(test::ReadFile(data + "/config.xml").empty());

    AddWorkspace(s);
    s.columnWidths() = {140, 210, 90, 95};
    // An empty result from close means no write reported a problem.
    EXPECT_TRUE(s.close().empty());

    const std::string config = test::ReadFile(data + "/config.xml");
    EXPECT_NE(config.find("<LogLocation>" + data + "/</LogLocation>"), std::string::npos) << config;
    EXPECT_NE(config.find("<Column0Width>140</Column0Width>"), std::string::npos) << config;
    EXPECT_EQ(test::FileMode(data + "/config.xml"), 0600u);
    EXPECT_EQ(test::FileMode(data + "/node-config.xml"), 0600u);

    // A second session on the same folder proves that the tree, the focus and the column widths
    // all round-trip.
    WorkspaceSession again(dates);
    again.open(data, kNow);
    ASSERT_EQ(again.tree().topLevelCount(), 1);
    EXPECT_EQ(again.initialFocus(), again.tree().topLevelNode(0)->child(0));
    EXPECT_EQ(again.initialFocus()->data.Folder, "/var/log/web/");
    EXPECT_EQ(again.columnWidths(), (std::vector<int>{140, 210, 90, 95}));
}

// The stored value has no trailing slash and is joined as is, so the shape file lands at
// home/storenode-config.dat rather than inside store.
TEST_F(SessionTest, LogLocationIsUsedExactlyAsStored) {
    EnsureFolder(data);
    const std::string store = home.path.string() + "/store";
    test::WriteFile(data + "/config.xml", "<Configuration><LogLocation>" + store + "</LogLocation></Configuration>");
    WorkspaceSession s(dates);
    s.open(data, kNow);
    EXPECT_EQ(s.LogLocation(), store);
    AddWorkspace(s);
    s.close();
    EXPECT_FALSE(test::ReadFile(home.path.string() + "/storenode-config.dat").empty());
    EXPECT_NE(test::ReadFile(data + "/config.xml").find("<LogLocation>" + store + "</LogLocation>"), std::string::npos);

    // An empty LogLocation element falls back to the default data folder with a slash.
    test::WriteFile(data + "/config.xml", "<Configuration><LogLocation></LogLocation></Configuration>");
    WorkspaceSession empty(dates);
    empty.open(data, kNow);
    EXPECT_EQ(empty.LogLocation(), data + "/");
}

// Setting the version byte to 3 makes the shape unreadable. The session is expected to start empty
// with one problem naming the file, and then to keep both node files byte-identical at close while
// still writing config.xml.
TEST_F(SessionTest, AWorkspaceThatFailedToLoadIsNeverWrittenBack) {
    WorkspaceSession first(dates);
    first.open(data, kNow);
    AddWorkspace(first);
    first.close();

    // A damaged shape file: the version field says 3.
    std::string shape = test::ReadFile(data + "/node-config.dat");
    shape[6] = 3;
    test::WriteFile(data + "/node-config.dat", shape);
    const std::string nodes = test::ReadFile(data + "/node-config.xml");

    WorkspaceSession s(dates);
    s.open(data, kNow);
    EXPECT_TRUE(s.workspaceLoadFailed());
    EXPECT_TRUE(s.tree().empty());
    ASSERT_EQ(s.problems().size(), 1u);
    EXPECT_NE(s.problems()[0].find(data + "/node-config.dat"), std::string::npos) << s.problems()[0];
    EXPECT_NE(s.problems()[0].find("version 3"), std::string::npos) << s.problems()[0];

    AddWorkspace(s);  // work done in the session is not saved over the stored files
    s.columnWidths() = {111, 200, 100, 100};
    EXPECT_TRUE(s.close().empty());
    EXPECT_EQ(test::ReadFile(data + "/node-config.dat"), shape);
    EXPECT_EQ(test::ReadFile(data + "/node-config.xml"), nodes);
    EXPECT_NE(test::ReadFile(data + "/config.xml").find("<Column0Width>111</Column0Width>"), std::string::npos);
}

// The LogLocation element is never closed, so parsing fails; defaults are used, the broken file is
// left exactly as it was, and the workspace files are still written.
TEST_F(SessionTest, UnreadableSettingsAreKeptAndDefaultsUsed) {
    EnsureFolder(data);
    const std::string broken = "<Configuration><LogLocation>/x/</Configuration>";
    test::WriteFile(data + "/config.xml", broken);
    WorkspaceSession s(dates);
    s.open(data, kNow);
    EXPECT_TRUE(s.settingsLoadFailed());
    EXPECT_EQ(s.LogLocation(), data + "/");
    ASSERT_EQ(s.problems().size(), 1u);
    EXPECT_NE(s.problems()[0].find("config.xml"), std::string::npos);
    AddWorkspace(s);
    s.close();
    EXPECT_EQ(test::ReadFile(data + "/config.xml"), broken);
    EXPECT_FALSE(test::ReadFile(data + "/node-config.dat").empty());  // the workspace itself is saved
}

// A regular file sitting where a parent folder should be makes folder creation fail with IoError.
TEST_F(SessionTest, DataFolderThatCannotBeMadeIsAnError) {
    test::WriteFile(home.path.string() + "/file", "x");
    WorkspaceSession s(dates);
    EXPECT_THROW(s.open(home.path.string() + "/file/Vantorial", kNow), IoError);
}

// An absolute XDG_DATA_HOME is used with its trailing slash dropped, so "/tmp/xdg/" gives
// "/tmp/xdg/Vantorial"; a relative or unset value falls back to HOME/.local/share.
TEST(DataFolderTest, FollowsXdgDataHome) {
    const char* oldXdg = std::getenv("XDG_DATA_HOME");
    const std::string saved = oldXdg ? oldXdg : "";
    ::setenv("XDG_DATA_HOME", "/tmp/xdg/", 1);
    EXPECT_EQ(DataFolder(), "/tmp/xdg/Vantorial");
    ::setenv("XDG_DATA_HOME", "relative", 1);
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(DataFolder(), "/home/u/.local/share/Vantorial");
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(DataFolder(), "/home/u/.local/share/Vantorial");
    if (oldXdg) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace vantorial::workspace
