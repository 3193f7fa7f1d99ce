#include "workspace/node_config.hpp"

#include <gtest/gtest.h>

#include "logs/error.hpp"
#include "test_support.hpp"

namespace vantorial::workspace {
namespace {

using test::TempDir;

// 2014-10-16 18:00, a moment with a time of day.
const double kNow = EncodeDate({2014, 10, 16}) + 0.75;

TTreeData Provider(const char* type, const char* name, const char* secret, const char* store) {
    TTreeData d;
    d.DefaultItemType = 1;
    d.Folder = type;
    d.Subject = name;
    d.EntryID = secret;
    d.StoreID = store;
    d.Restore = "<access/>";
    return d;
}

TTreeData Endpoint(const char* name, const char* where, const char* locator, double start, double end) {
    TTreeData d;
    d.Subject = name;
    d.Folder = where;
    d.EntryID = locator;
    d.CreationTime = start;
    d.LastModificationTime = end;
    return d;
}

class NodeConfigTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string LogLocation = dir.path.string() + "/";
    PatternDateFormat dates{"M/d/yy"};

    // Two providers with two endpoints each; the second provider collapsed.
    void BuildTwoProviders(WorkspaceTree& tree) {
        TreeNode* a = tree.appendTopLevel(Provider(kAmazonCloud, "AKIA1", "secret/1", "cf,logs"));
        tree.appendChild(*a, Endpoint("bucket/logs", "us-west-2", "logs", DefaultStartTime(kNow), DefaultEndTime(kNow)));
        tree.appendChild(*a, Endpoint("bucket/cf", "us-classic", "cf", EncodeDate({2014, 10, 1}),
                                      EncodeDate({2014, 10, 2})));
        tree.setExpanded(*a, true);
        TreeNode* r = tree.appendTopLevel(Provider(kRackspaceCloud, "user", "apikey", "token"));
        tree.appendChild(*r, Endpoint("cdn one", "DFW region", "https://x/.CDN_ACCESS_LOGS", EncodeDate({2013, 1, 31}),
                                      EncodeDate({2014, 2, 28})));
        tree.appendChild(*r, Endpoint("cdn two", "ORD region", "https://y", EncodeDate({2014, 1, 1}),
                                      EncodeDate({2014, 1, 1})));
    }

    XmlSettings LoadNodeFile() {
        XmlSettings s;
        s.load(LogLocation + kNodeDataFile);
        return s;
    }
};

TEST_F(NodeConfigTest, TwoProvidersRoundTripAsIndexesZeroToFive) {
    WorkspaceTree tree;
    BuildTwoProviders(tree);
    XmlSettings nodeFile;
    SaveConfig(tree, LogLocation, nodeFile, dates);

    XmlSettings stored = LoadNodeFile();
    const char* names[] = {"AKIA1", "bucket/logs", "bucket/cf", "user", "cdn one", "cdn two"};
    const char* types[] = {"1", "0", "0", "1", "0", "0"};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(stored.read(NodeKey(i, "Name")), names[i]);
        EXPECT_EQ(stored.read(NodeKey(i, "Type")), types[i]);
    }
    EXPECT_EQ(stored.read(NodeKey(0, "D1")), "12/30/1899");  // providers keep day 0
    EXPECT_EQ(stored.read(NodeKey(1, "D1")), "10/9/2014");   // default date, without its time of day
    EXPECT_EQ(stored.read(NodeKey(4, "D1")), "1/31/2013");
    EXPECT_EQ(stored.read(NodeKey(6, "Name")), std::nullopt);
    EXPECT_EQ(test::FileMode(LogLocation + kNodeDataFile), 0600u);
    EXPECT_EQ(test::FileMode(LogLocation + kNodeShapeFile), 0600u);

    WorkspaceTree back;
    const LoadConfigResult r = LoadConfig(back, LogLocation, stored, dates, kNow + 30);
    ASSERT_EQ(back.topLevelCount(), 2);
    const auto before = tree.preorder(), after = back.preorder();
    ASSERT_EQ(after.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const TTreeData &x = before[i]->data, &y = after[i]->data;
        EXPECT_EQ(y.DefaultItemType, x.DefaultItemType);
        EXPECT_EQ(y.Subject, x.Subject);
        EXPECT_EQ(y.Folder, x.Folder);
        EXPECT_EQ(y.EntryID, x.EntryID);
        EXPECT_EQ(y.StoreID, x.StoreID);
        EXPECT_EQ(y.CreationTime, DateOf(x.CreationTime));  // midnight of the day
        EXPECT_EQ(y.LastModificationTime, DateOf(x.LastModificationTime));
        EXPECT_EQ(y.Restore, "");  // the identity response is never stored
    }
    EXPECT_TRUE(back.topLevelNode(0)->expanded());
    EXPECT_FALSE(back.topLevelNode(1)->expanded());  // collapsed stays collapsed
    EXPECT_EQ(r.focused, back.topLevelNode(0)->child(0));
    EXPECT_TRUE(r.notes.empty());
}

TEST_F(NodeConfigTest, StaleHigherEntriesStayOnDiskAndAreNotReadBack) {
    WorkspaceTree tree;
    BuildTwoProviders(tree);
    XmlSettings nodeFile;
    SaveConfig(tree, LogLocation, nodeFile, dates);

    tree.remove(*tree.topLevelNode(0));  // the Amazon provider with its two endpoints
    XmlSettings reloaded = LoadNodeFile();
    SaveConfig(tree, LogLocation, reloaded, dates);

    XmlSettings stored = LoadNodeFile();
    EXPECT_EQ(stored.read(NodeKey(0, "Name")), "user");
    EXPECT_EQ(stored.read(NodeKey(5, "Name")), "cdn two");  // left from the larger tree
    WorkspaceTree back;
    LoadConfig(back, LogLocation, stored, dates, kNow);
    ASSERT_EQ(back.preorder().size(), 3u);
    EXPECT_EQ(back.topLevelNode(0)->child(1)->data.Subject, "cdn two");
}

TEST_F(NodeConfigTest, MissingEntriesAndUnreadableDatesTakeDefaults) {
    WorkspaceTree tree;
    BuildTwoProviders(tree);
    XmlSettings nodeFile;
    SaveConfig(tree, LogLocation, nodeFile, dates);

    // A date written under another format, and a node file that ends early.
    XmlSettings edited;
    edited.write(NodeKey(0, "Type"), "1");
    edited.write(NodeKey(0, "Name"), "AKIA1");
    edited.write(NodeKey(1, "D1"), "10.01.14");
    edited.write(NodeKey(1, "D2"), "10/15/2014");
    WorkspaceTree back;
    const LoadConfigResult r = LoadConfig(back, LogLocation, edited, dates, kNow);
    ASSERT_EQ(back.preorder().size(), 6u);
    const TTreeData& e = back.topLevelNode(0)->child(0)->data;
    EXPECT_EQ(e.CreationTime, EncodeDate({2014, 10, 9}));  // now minus 168 hours, at midnight
    EXPECT_EQ(e.LastModificationTime, EncodeDate({2014, 10, 15}));
    ASSERT_EQ(r.notes.size(), 1u);
    EXPECT_NE(r.notes[0].find("Node-1\\D1 \"10.01.14\""), std::string::npos) << r.notes[0];
    const TTreeData& last = back.topLevelNode(1)->child(1)->data;
    EXPECT_EQ(last.DefaultItemType, 0);
    EXPECT_EQ(last.Subject, "");
    EXPECT_EQ(last.LastModificationTime, EncodeDate({2014, 10, 15}));  // now minus 24 hours
}

TEST_F(NodeConfigTest, WithoutShapeFileTheTreeStaysEmpty) {
    XmlSettings nodeFile;
    nodeFile.write(NodeKey(0, "Name"), "old");
    WorkspaceTree tree;
    const LoadConfigResult r = LoadConfig(tree, LogLocation, nodeFile, dates, kNow);
    EXPECT_TRUE(tree.empty());
    EXPECT_EQ(r.focused, nullptr);

    // A provider without endpoints first: nothing is focused.
    tree.appendTopLevel(Provider(kRackspaceCloud, "u", "k", ""));
    SaveConfig(tree, LogLocation, nodeFile, dates);
    WorkspaceTree back;
    EXPECT_EQ(LoadConfig(back, LogLocation, LoadNodeFile(), dates, kNow).focused, nullptr);
}

TEST_F(NodeConfigTest, BadShapeFileFailsAndLeavesTheTree) {
    test::WriteFile(LogLocation + kNodeShapeFile, "garbage!");
    WorkspaceTree tree;
    tree.appendTopLevel(Provider(kRackspaceCloud, "u", "k", ""));
    EXPECT_THROW(LoadConfig(tree, LogLocation, XmlSettings(), dates, kNow), FormatError);
    EXPECT_EQ(tree.topLevelCount(), 1);
}

TEST_F(NodeConfigTest, LogLocationWithoutSeparatorGluesTheFileName) {
    const std::string glued = dir.path.string() + "/store";
    WorkspaceTree tree;
    tree.appendTopLevel(Provider(kRackspaceCloud, "u", "k", ""));
    XmlSettings nodeFile;
    SaveConfig(tree, glued, nodeFile, dates);
    EXPECT_FALSE(test::ReadFile(dir / "storenode-config.dat").empty());
    EXPECT_FALSE(test::ReadFile(dir / "storenode-config.xml").empty());
}

TEST(ColumnWidths, ReadWithDesignDefaultsAndWrittenUnderMainForm) {
    XmlSettings s;
    EXPECT_EQ(ReadColumnWidths(s), (std::vector<int>{100, 200, 100, 100}));
    WriteColumnWidths(s, {150, 250, 90, 80});
    EXPECT_EQ(s.read("MainForm\\ItemsVST\\Column1Width"), "250");
    s.write("MainForm\\ItemsVST\\Column2Width", "wide");
    s.write("MainForm\\ItemsVST\\Column3Width", "-5");
    EXPECT_EQ(ReadColumnWidths(s), (std::vector<int>{150, 250, 100, 100}));
}

}  // namespace
}  // namespace vantorial::workspace
