#include "workspace/provider_commands.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "logs/error.hpp"
#include "test_support.hpp"
#include "workspace/private_file.hpp"
#include "workspace/tree_columns.hpp"

namespace vantorial::workspace {
namespace {

using test::ScriptedContext;

const double kNow = EncodeDate({2014, 10, 16}) + 0.5;

// Records the loader calls; "loads" its endpoints (one by default, so that a
// refresh is visible), fails, is cancelled half-way, or fails to list its second
// endpoint and goes on, like the cloud loaders.
class RecordingLoader : public EndpointLoader {
public:
    std::vector<std::string> calls;
    bool fail = false;
    bool cancelHalfWay = false;
    bool partFails = false;  //!< a part is told through the error log and the walk goes on
    std::vector<TTreeData> endpoints = {[] {
        TTreeData e;
        e.Subject = "endpoint";
        return e;
    }()};
    void AmazonLoadEndpoints(WorkspaceTree& tree, TreeNode& Node, OperationContext& context) override {
        load(tree, Node, "amazon", context);
    }
    void RackspaceLoadEndpoints(WorkspaceTree& tree, TreeNode& Node, OperationContext& context) override {
        load(tree, Node, "rackspace", context);
    }

private:
    void load(WorkspaceTree& tree, TreeNode& node, const char* kind, OperationContext& context) {
        calls.push_back(std::string(kind) + ":" + node.data.Subject);
        tree.removeChildren(node);
        if (fail) throw Error("wrong keys");
        if (std::string_view(kind) == "rackspace") node.data.StoreID = "token " + std::to_string(calls.size());
        for (std::size_t i = 0; i < endpoints.size(); ++i) {
            if (cancelHalfWay && i == 1) return;
            if (partFails && i == 1) {
                context.logError("a region could not be listed");
                continue;
            }
            tree.appendChild(node, endpoints[i]);
        }
    }
};

TEST(Wizard, BothFieldsMustBeNonEmptyAndAreStoredTrimmed) {
    struct Case {
        const char *a, *b;
        bool accepted;
        const char *a0, *a1;
    } cases[] = {
        {"  AKIA  ", "\tsecret \r\n", true, "AKIA", "secret"},
        {"   ", "key", true, "", "key"},  // a field of spaces passes and is stored empty
        {"", "key", false, "", ""},
        {"user", "", false, "", ""},
        {"name", " /var/log/x y/ ", true, "name", "/var/log/x y/"},
    };
    for (int type : {kAmazonAccount, kRackspaceAccount, kLocalFolderAccount})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.a) + "|" + c.b);
            const auto account = WizardAccount(type, c.a, c.b);
            ASSERT_EQ(account.has_value(), c.accepted);
            if (!account) continue;
            EXPECT_EQ(account->AccountType, type);
            EXPECT_EQ(account->Account0, c.a0);
            EXPECT_EQ(account->Account1, c.a1);
        }
}

// A key file gives its first line, trimmed; only a regular file or a pipe of a
// few KiB is read, and a refusal names the file and why, never what it holds.
TEST(KeyFile, FirstLineOfABoundedFileOrPipe) {
    const test::TempDir dir;
    const auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return dir / name;
    };
    const std::pair<std::string, std::string> good[] = {
        {"  key-1 \r\nsecond line\n", "key-1"},
        {std::string(kMaxSecretFileBytes, 'k'), std::string(kMaxSecretFileBytes, 'k')},
        {"no line end", "no line end"},
    };
    for (const auto& [bytes, key] : good) EXPECT_EQ(ReadSecretFile(write("good", bytes)), key) << bytes.substr(0, 20);

    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // One small write, done before the reader can see it and close its end.
    std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << "pipe-key\nsecond line\n"; });
    EXPECT_EQ(ReadSecretFile(fifo), "pipe-key");
    writer.join();

    const std::string socketPath = dir / "socket";
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    const std::pair<std::string, std::string> bad[] = {
        {write("long", std::string(kMaxSecretFileBytes + 1, 's')), ": 4097 bytes, too long for a key file"},
        {write("empty", " \r\n"), ": no key in it"},
        {socketPath, ": a socket, not a key file"},
        {dir.path.string(), ": a folder, not a key file"},
        {"/dev/urandom", ": a device, not a key file"},
        {dir / "missing", ": cannot read the key file: No such file or directory"},
    };
    for (const auto& [path, why] : bad) {
        try {
            ReadSecretFile(path);
            ADD_FAILURE() << path << " was read";
        } catch (const IoError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(path + why, 0), 0u) << e.what();
        }
    }
    ::close(sock);
}

TEST(PrefixMemo, AmazonProviderGetsSortedPrefixesWithLogs) {
    struct Case {
        const char* memo;
        const char* StoreID;
        const char* memoAfter;
    } cases[] = {
        {"", "logs", "logs"},
        {"cdn", "cdn,logs", "cdn\nlogs"},
        {"zeta\r\nalpha\n", "alpha,logs,zeta", "alpha\nlogs\nzeta"},
        {"Logs", "Logs", "Logs"},                  // "logs" is a duplicate of the first "Logs"
        {"b\n\na\n  ", "a,b,logs", "a\nb\nlogs"},  // a blank line is no prefix
        // A prefix is kept without its slashes: typed three ways, it is one prefix.
        {"cf/\n/logs\nlogs/\n/cf", "cf,logs", "cf\nlogs"},
        {"a/b/\n//", "/,a/b,logs", "/\na/b\nlogs"},  // only slashes: the bucket's top level
        {"my logs\nA\na", "A,logs,\"my logs\"", "A\nlogs\nmy logs"},
        {"q\"x,y", "logs,\"q\"\"x,y\"", "logs\nq\"x,y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.memo);
        WorkspaceTree tree;
        std::vector<std::string> memo = MemoLines(c.memo);
        ScriptedContext ctx;
        RecordingLoader loader;
        AddProviderEnv env{&memo, logs::CompareNoCase, kNow, &loader, &ctx};
        TreeNode* node = AddProviderCommand(tree, {kAmazonAccount, "AKIA", "secret"}, env);
        EXPECT_EQ(node->data.StoreID, c.StoreID);
        EXPECT_EQ(MemoText(memo), c.memoAfter);
        EXPECT_EQ(node->data.Folder, kAmazonCloud);
        EXPECT_EQ(node->data.Subject, "AKIA");
        EXPECT_EQ(node->data.EntryID, "secret");
        EXPECT_EQ(node->data.DefaultItemType, 1);
        EXPECT_EQ(loader.calls, (std::vector<std::string>{"amazon:AKIA"}));
    }
}

TEST(AddProvider, CloudProvidersGoToTheEndAndAreNotKeptWhenTheLoaderFails) {
    WorkspaceTree tree;
    ScriptedContext ctx;
    RecordingLoader loader;
    std::vector<std::string> memo;
    AddProviderEnv env{&memo, logs::CompareNoCase, kNow, &loader, &ctx};
    AddProviderCommand(tree, {kRackspaceAccount, "user", "apikey"}, env);
    ASSERT_EQ(tree.topLevelCount(), 1);
    const TTreeData& d = tree.topLevelNode(0)->data;
    EXPECT_EQ(d.Folder, kRackspaceCloud);
    EXPECT_EQ(d.EntryID, "apikey");
    EXPECT_EQ(tree.topLevelNode(0)->childCount(), 1);
    // Refused keys: the second account of the same name is not kept, the first stays whole.
    loader.fail = true;
    for (int kind : {kRackspaceAccount, kAmazonAccount}) {
        EXPECT_THROW(AddProviderCommand(tree, {kind, "user", "wrong"}, env), Error);
        ASSERT_EQ(tree.topLevelCount(), 1);
        EXPECT_EQ(tree.topLevelNode(0)->data.EntryID, "apikey");
        EXPECT_EQ(tree.topLevelNode(0)->childCount(), 1);
    }

    // Without a cloud client the node is made, no endpoint is invented, and the status says so.
    AddProviderEnv bare{&memo, logs::CompareNoCase, kNow, nullptr, &ctx};
    TreeNode* amazon = AddProviderCommand(tree, {kAmazonAccount, "AK", "S"}, bare);
    EXPECT_EQ(amazon->childCount(), 0);
    ASSERT_FALSE(ctx.statuses.empty());
    EXPECT_NE(ctx.statuses.back().find("Amazon Cloud"), std::string::npos);
}

TEST(AddProvider, LocalFoldersShareTheLogFilesProvider) {
    WorkspaceTree tree;
    ScriptedContext ctx;
    AddProviderEnv env{nullptr, logs::CompareNoCase, kNow, nullptr, &ctx};
    AddProviderCommand(tree, {kRackspaceAccount, "user", "key"}, env);
    TreeNode* first = AddProviderCommand(tree, {kLocalFolderAccount, "web", "/var/log/web/"}, env);
    tree.setExpanded(*tree.topLevelNode(1), false);
    TreeNode* second = AddProviderCommand(tree, {kLocalFolderAccount, "api", "/srv/api logs"}, env);

    ASSERT_EQ(tree.topLevelCount(), 2);
    TreeNode* local = tree.topLevelNode(1);
    EXPECT_EQ(local->data.Subject, "Log Files");
    EXPECT_EQ(local->data.Folder, kLocalStorage);
    EXPECT_EQ(local->data.DefaultItemType, 1);
    EXPECT_EQ(first->parent(), local);
    EXPECT_EQ(second->parent(), local);
    EXPECT_EQ(second->row(), 1);
    EXPECT_EQ(second->data.Folder, "/srv/api logs");
    EXPECT_EQ(second->data.EntryID, "files");
    EXPECT_EQ(second->data.DefaultItemType, 0);
    EXPECT_EQ(second->data.CreationTime, kNow - 7);
    EXPECT_EQ(second->data.LastModificationTime, kNow - 1);
    EXPECT_TRUE(local->expanded());  // the whole tree is expanded again

    // The provider is found by its exact name only.
    tree.topLevelNode(1)->data.Subject = "log files";
    AddProviderCommand(tree, {kLocalFolderAccount, "x", "/x"}, env);
    EXPECT_EQ(tree.topLevelCount(), 3);
}

TEST(TreeColumns, DatesShowAndChangeOnCloudEndpointsOnly) {
    WorkspaceTree tree;
    ScriptedContext ctx;
    RecordingLoader loader;
    AddProviderEnv env{nullptr, logs::CompareNoCase, kNow, &loader, &ctx};
    TreeNode* rack = AddProviderCommand(tree, {kRackspaceAccount, "user", "key"}, env);
    TreeNode* cloud = rack->child(0);
    cloud->data.CreationTime = EncodeDate({2014, 10, 1});
    cloud->data.LastModificationTime = EncodeDate({2014, 10, 5});
    TreeNode* local = AddProviderCommand(tree, {kLocalFolderAccount, "web", "/w/"}, env);
    PatternDateFormat dates("yyyy-MM-dd");

    EXPECT_EQ(VSTGetText(*cloud, kStartDateColumn, dates), "2014-10-01");
    EXPECT_EQ(VSTGetText(*cloud, kNameColumn, dates), "endpoint");
    EXPECT_EQ(VSTGetText(*rack, kLocationColumn, dates), "Rackspace Cloud");
    EXPECT_EQ(VSTGetText(*rack, kStartDateColumn, dates), "");
    EXPECT_EQ(VSTGetText(*local, kEndDateColumn, dates), "");
    EXPECT_FALSE(HasDateEditor(*local, kStartDateColumn));
    EXPECT_FALSE(HasDateEditor(*rack, kEndDateColumn));
    EXPECT_FALSE(HasDateEditor(*cloud, kNameColumn));

    struct Case {
        int column;
        CivilDate day;
        DateEdit result;
    } cases[] = {
        {kStartDateColumn, {2014, 10, 6}, DateEdit::StartAfterEnd},
        {kEndDateColumn, {2014, 9, 30}, DateEdit::StartAfterEnd},
        {kStartDateColumn, {2014, 10, 5}, DateEdit::Stored},  // equal days are allowed
        {kEndDateColumn, {2014, 10, 5}, DateEdit::Stored},
        {kEndDateColumn, {2014, 10, 4}, DateEdit::StartAfterEnd},
        {kEndDateColumn, {2014, 10, 20}, DateEdit::Stored},
        {kLocationColumn, {2014, 10, 1}, DateEdit::NotEditable},
    };
    for (const auto& c : cases) {
        const double before1 = cloud->data.CreationTime, before2 = cloud->data.LastModificationTime;
        EXPECT_EQ(SetEndpointDate(tree, *cloud, c.column, EncodeDate(c.day) + 0.3), c.result);
        if (c.result != DateEdit::Stored) {
            EXPECT_EQ(cloud->data.CreationTime, before1);
            EXPECT_EQ(cloud->data.LastModificationTime, before2);
        }
    }
    EXPECT_EQ(cloud->data.CreationTime, EncodeDate({2014, 10, 5}));  // the day only
    EXPECT_EQ(cloud->data.LastModificationTime, EncodeDate({2014, 10, 20}));
    EXPECT_EQ(SetEndpointDate(tree, *local, kStartDateColumn, kNow), DateEdit::NotEditable);
}

class CommandsOnEachNode : public ::testing::Test {
protected:
    WorkspaceTree tree;
    ScriptedContext ctx;
    RecordingLoader loader;
    TreeNode *amazon, *rackspace, *local, *localFolder;

    void SetUp() override {
        std::vector<std::string> memo;
        AddProviderEnv env{&memo, logs::CompareNoCase, kNow, &loader, &ctx};
        amazon = AddProviderCommand(tree, {kAmazonAccount, "AKIA", "s"}, env);
        rackspace = AddProviderCommand(tree, {kRackspaceAccount, "user", "k"}, env);
        localFolder = AddProviderCommand(tree, {kLocalFolderAccount, "web", "/w/"}, env);
        local = localFolder->parent();
        loader.calls.clear();
    }
};

TEST_F(CommandsOnEachNode, DeleteAsksTwiceAndOffersTheStoreFolder) {
    struct Case {
        const char* name;
        std::function<TreeNode*()> node;
        std::deque<bool> answers;
        std::vector<std::string> explored;
        std::vector<std::string> remainingNames;
    } cases[] = {
        {"No keeps everything", [&] { return amazon; }, {false}, {}, {"AKIA", "endpoint", "user", "endpoint", "Log Files", "web"}},
        {"endpoint, explore", [&] { return amazon->child(0); }, {true, true}, {"/store/AKIA/endpoint"},
         {"AKIA", "user", "endpoint", "Log Files", "web"}},
        {"provider with endpoints", [&] { return rackspace; }, {true, false}, {}, {"AKIA", "endpoint", "Log Files", "web"}},
        {"local folder, explore", [&] { return localFolder; }, {true, true}, {"/store/Log Files/web"},
         {"AKIA", "endpoint", "user", "endpoint", "Log Files"}},
        {"local provider, explore", [&] { return local; }, {true, true}, {"/store/Log Files"},
         {"AKIA", "endpoint", "user", "endpoint"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        tree.clear();
        SetUp();
        ctx.answers = c.answers;
        std::vector<std::string> explored;
        DeleteProviderCommand(tree, c.node(), "/store/", ctx, [&](const std::string& f) { explored.push_back(f); });
        EXPECT_EQ(explored, c.explored);
        std::vector<std::string> names;
        for (TreeNode* n : tree.preorder()) names.push_back(n->data.Subject);
        EXPECT_EQ(names, c.remainingNames);
        EXPECT_TRUE(ctx.answers.empty());
        EXPECT_EQ(ctx.questions.front(), kDeleteQuestion);
        if (ctx.questions.size() > 1) {
            EXPECT_EQ(ctx.questions[1], kExploreQuestion);
        }
        ctx.questions.clear();
    }
    EXPECT_FALSE(DeleteProviderCommand(tree, nullptr, "/store/", ctx, {}));
    EXPECT_TRUE(ctx.questions.empty());
}

TEST_F(CommandsOnEachNode, RefreshDispatchesCloudProvidersOnly) {
    struct Case {
        TreeNode* node;
        RefreshOutcome outcome;
        std::vector<std::string> calls;
    } cases[] = {
        {nullptr, RefreshOutcome::NothingFocused, {}},
        {amazon, RefreshOutcome::Loaded, {"amazon:AKIA"}},
        {rackspace->child(0), RefreshOutcome::Loaded, {"rackspace:user"}},
        {local, RefreshOutcome::LocalProvider, {}},
        {localFolder, RefreshOutcome::LocalProvider, {}},
    };
    for (const auto& c : cases) {
        loader.calls.clear();
        EXPECT_EQ(RefreshEndpointsCommand(tree, c.node, &loader, ctx), c.outcome);
        EXPECT_EQ(loader.calls, c.calls);
    }
    EXPECT_EQ(local->childCount(), 1);
    // Without a cloud client a cloud refresh only says so.
    EXPECT_EQ(RefreshEndpointsCommand(tree, amazon, nullptr, ctx), RefreshOutcome::NoLoader);
    EXPECT_EQ(amazon->childCount(), 1);
}

// Endpoints still listed keep their node and their days and take what the listing says;
// those not listed go, new ones come last with the default days. A listing that fails or
// is cancelled changes nothing.
TEST_F(CommandsOnEachNode, RefreshKeepsWhatIsStillListedAndNothingChangesOnFailure) {
    auto endpoint = [](const char* name, const char* entry, const char* location, double from, double to) {
        TTreeData e;
        e.Subject = name;
        e.EntryID = entry;
        e.Folder = location;
        e.CreationTime = from;
        e.LastModificationTime = to;
        return e;
    };
    const double day = EncodeDate({2014, 10, 1});
    tree.removeChildren(*amazon);
    TreeNode* cdn = tree.appendChild(*amazon, endpoint("b/cdn", "cdn", "us-classic", day, day + 2));
    tree.appendChild(*amazon, endpoint("b/gone", "gone", "us-classic", day, day));
    TreeNode* logs = tree.appendChild(*amazon, endpoint("b/logs", "logs", "us-classic", day + 1, day + 1));
    auto shape = [&] {
        std::vector<std::string> rows;
        for (const auto& e : amazon->children())
            rows.push_back(e->data.Subject + " " + e->data.Folder + " " + std::to_string(e->data.CreationTime - day) +
                           ".." + std::to_string(e->data.LastModificationTime - day));
        return rows;
    };
    const std::vector<std::string> before = shape();

    loader.fail = true;
    EXPECT_THROW(RefreshEndpointsCommand(tree, cdn, &loader, ctx), Error);
    EXPECT_EQ(shape(), before);
    loader.fail = false;
    loader.endpoints = {endpoint("b/logs", "logs", "eu-west-1", kNow - 7, kNow - 1),
                        endpoint("b/new", "new", "us-classic", kNow - 7, kNow - 1),
                        endpoint("b/cdn", "cdn", "us-classic", kNow - 7, kNow - 1)};
    loader.cancelHalfWay = true;
    ctx.cancel = true;  // set by the user while the listing runs
    EXPECT_EQ(RefreshEndpointsCommand(tree, cdn, &loader, ctx), RefreshOutcome::Cancelled);
    EXPECT_EQ(shape(), before);

    loader.cancelHalfWay = false;
    ctx.cancel = false;
    EXPECT_EQ(RefreshEndpointsCommand(tree, cdn, &loader, ctx), RefreshOutcome::Loaded);
    const double n = kNow - day;
    EXPECT_EQ(shape(),
              (std::vector<std::string>{"b/cdn us-classic " + std::to_string(0.0) + ".." + std::to_string(2.0),
                                        "b/logs eu-west-1 " + std::to_string(1.0) + ".." + std::to_string(1.0),
                                        "b/new us-classic " + std::to_string(n - 7) + ".." + std::to_string(n - 1)}));
    EXPECT_EQ(amazon->child(0), cdn);
    EXPECT_EQ(amazon->child(1), logs);

    // A listing with a part it could not list (b/cdn here) is told, and removes nothing:
    // b/logs, no longer listed either, stays too.
    loader.partFails = true;
    loader.endpoints.erase(loader.endpoints.begin());
    const std::vector<std::string> merged = shape();
    EXPECT_EQ(RefreshEndpointsCommand(tree, cdn, &loader, ctx), RefreshOutcome::Loaded);
    EXPECT_EQ(shape(), merged);
    ASSERT_FALSE(ctx.errors.empty());
    EXPECT_NE(ctx.statuses.back().find("not listed are kept"), std::string::npos) << ctx.statuses.back();
    loader.partFails = false;

    // A token renewed by the listing is the provider's from then on.
    const std::string token = rackspace->data.StoreID;
    EXPECT_EQ(RefreshEndpointsCommand(tree, rackspace, &loader, ctx), RefreshOutcome::Loaded);
    EXPECT_NE(rackspace->data.StoreID, token);
    EXPECT_EQ(rackspace->childCount(), 2);
}

}  // namespace
}  // namespace vantorial::workspace

namespace vantorial::workspace {
namespace {

// Two local folders of the same name: each keeps its own store folder, and deleting the
// first does not hand its stored log to the second.
TEST(DeleteProvider, SameNamedFolderNeverInheritsAnotherFoldersLogs) {
    test::TempDir store;
    const std::string location = store.path.string() + "/";
    WorkspaceTree tree;
    ScriptedContext ctx;
    AddProviderEnv env{nullptr, logs::CompareNoCase, kNow, nullptr, &ctx};
    TreeNode* first = AddProviderCommand(tree, {kLocalFolderAccount, "logs", "/srv/a/"}, env);
    TreeNode* second = AddProviderCommand(tree, {kLocalFolderAccount, "logs", "/srv/b/"}, env);
    const std::string firstFolder = NodeLogFolder(*first, location);
    ASSERT_NE(NodeLogFolder(*second, location), firstFolder);
    std::filesystem::create_directories(firstFolder);
    test::WriteFile(firstFolder + "/combined.log", "first's log");

    ctx.answers = {true, true};
    std::vector<std::string> explored;
    ASSERT_TRUE(DeleteProviderCommand(tree, first, location, ctx, [&](const std::string& f) { explored.push_back(f); }));
    ASSERT_EQ(tree.topLevelNode(0)->childCount(), 1);
    // The second folder's store holds nothing of the first's; the first's log is kept
    // where the explorer is sent.
    EXPECT_FALSE(std::filesystem::exists(NodeLogFolder(*tree.topLevelNode(0)->child(0), location) + "/combined.log"));
    ASSERT_EQ(explored.size(), 1u);
    EXPECT_EQ(test::ReadFile(explored[0] + "/combined.log"), "first's log");
    EXPECT_TRUE(ctx.errors.empty());
}

}  // namespace
}  // namespace vantorial::workspace
