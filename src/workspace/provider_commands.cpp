#include "workspace/provider_commands.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>

#include "logs/error.hpp"
#include "logs/text_lines.hpp"
#include "workspace/store_folders.hpp"

namespace vantorial::workspace {
namespace {

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

void NoLoaderStatus(OperationContext* context, const std::string& providerType) {
    if (context)
        context->status("Listing the endpoints of " + providerType + " providers is not available in this build.");
}

void LoadEndpoints(WorkspaceTree& tree, TreeNode& node, EndpointLoader* loader, OperationContext* context) {
    const std::string& type = node.data.Folder;
    if (!loader || !context) return NoLoaderStatus(context, type);
    if (type == kAmazonCloud)
        loader->AmazonLoadEndpoints(tree, node, *context);
    else if (type == kRackspaceCloud)
        loader->RackspaceLoadEndpoints(tree, node, *context);
}

// A new cloud provider with its endpoints; when they cannot all be listed (an
// error, a cancel) the provider goes again, so that a refused key leaves nothing behind.
TreeNode* AddCloudProvider(WorkspaceTree& tree, TTreeData record, const AddProviderEnv& env) {
    TreeNode* node = tree.appendTopLevel(std::move(record));
    try {
        LoadEndpoints(tree, *node, env.loader, env.context);
        if (env.loader && env.context && env.context->cancelled()) throw Error("the listing was cancelled");
    } catch (...) {
        tree.remove(*node);
        throw;
    }
    return node;
}

// The caller's context, noting whether the loader told of a part it could not list.
class ListingContext : public OperationContext {
public:
    explicit ListingContext(OperationContext& to) : to_(to) {}
    bool incomplete = false;
    void status(std::string_view text) override { to_.status(text); }
    bool confirm(std::string_view question) override { return to_.confirm(question); }
    void message(std::string_view text) override { to_.message(text); }
    void logError(std::string_view text) override {
        incomplete = true;
        to_.logError(text);
    }
    void progress(std::string_view stage, std::uint64_t done, std::uint64_t total, std::uint64_t bytes) override {
        to_.progress(stage, done, total, bytes);
    }
    bool cancelled() const override { return to_.cancelled(); }
    void clearCancel() override { to_.clearCancel(); }
    void pump() override { to_.pump(); }

private:
    OperationContext& to_;
};

// The same endpoint in a new listing: the same name at the same place.
bool SameEndpoint(const TTreeData& a, const TTreeData& b) { return a.Subject == b.Subject && a.EntryID == b.EntryID; }

// Brings the provider's endpoints in line with a listing of them: endpoints that
// are gone are removed (unless the listing was `incomplete`), new ones appended;
// those still there keep their node (the focus and the analysed endpoint stay on
// them) and their own settings (the days to fetch), and take what the listing
// says of them.
void MergeEndpoints(WorkspaceTree& tree, TreeNode& provider, const TreeNode& listed, bool incomplete) {
    std::vector<TreeNode*> kept(listed.children().size(), nullptr);
    for (int row = provider.childCount() - 1; row >= 0; --row) {
        TreeNode* old = provider.child(row);
        bool found = false;
        for (std::size_t i = 0; i < kept.size() && !found; ++i)
            if (!kept[i] && SameEndpoint(old->data, listed.children()[i]->data)) {
                kept[i] = old;
                found = true;
            }
        if (!found && !incomplete) tree.remove(*old);
    }
    bool added = false;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const TTreeData& d = listed.children()[i]->data;
        if (!kept[i]) {
            tree.appendChild(provider, d);
            added = true;
            continue;
        }
        TTreeData& own = kept[i]->data;
        if (own.Folder == d.Folder && own.StoreID == d.StoreID) continue;
        own.Folder = d.Folder;
        own.StoreID = d.StoreID;
        tree.changed(*kept[i]);
    }
    if (added) tree.expandAll();
}

}  // namespace

std::string TrimText(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::optional<std::string> NormalLogPrefix(std::string_view text) {
    const std::string trimmed = TrimText(text);
    std::string_view p(trimmed);
    if (p.empty()) return std::nullopt;
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (p.empty()) return std::string(kTopLevelLogPrefix);
    return std::string(p);
}

std::string LogKeyPrefix(std::string_view prefix) {
    const std::optional<std::string> p = NormalLogPrefix(prefix);
    if (!p || *p == kTopLevelLogPrefix) return {};
    return *p + "/";
}

std::optional<ProviderAccount> WizardAccount(int AccountType, std::string_view edit0, std::string_view edit1) {
    if (edit0.empty() || edit1.empty()) return std::nullopt;
    return ProviderAccount{AccountType, TrimText(edit0), TrimText(edit1)};
}

std::string LocalFolderProblem(const std::string& folder) {
    namespace fs = std::filesystem;
    const std::string named = "The log folder \"" + folder + "\"";
    std::error_code ec;
    const fs::file_status st = fs::status(folder, ec);
    if (!fs::exists(st)) {
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
            return named + " cannot be read: " + ec.message() + ".";
        return named + " does not exist.";
    }
    if (!fs::is_directory(st)) return named + " is not a folder.";
    // The folder itself must open; unreadable subfolders are passed over, as ingestion does.
    fs::directory_iterator probe(folder, ec);
    if (ec) return named + " cannot be read: " + ec.message() + ".";
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) return named + " cannot be read: " + ec.message() + ".";
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code fe;
        if (it->is_regular_file(fe)) return {};
    }
    if (ec) return named + " cannot be read: " + ec.message() + ".";
    return named + " holds no log files.";
}

std::vector<std::string> MemoLines(std::string_view text) {
    std::vector<std::string> lines;
    logs::ForEachLine(text, [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
    });
    return lines;
}

std::string MemoText(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

std::vector<std::string> SortWithoutDuplicates(const std::vector<std::string>& lines, const TextCompare& compare) {
    std::vector<std::string> sorted;
    for (const std::string& line : lines) {
        const auto at = std::lower_bound(sorted.begin(), sorted.end(), line,
                                         [&](const std::string& a, const std::string& b) { return compare(a, b) < 0; });
        if (at != sorted.end() && compare(*at, line) == 0) continue;
        sorted.insert(at, line);
    }
    return sorted;
}

std::string CommaText(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        const std::string& item = items[i];
        const bool quote = std::any_of(item.begin(), item.end(), [](char c) { return IsBlank(c) || c == ',' || c == '"'; });
        if (!quote) {
            out += item;
            continue;
        }
        out += '"';
        for (char c : item) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    return out;
}

TreeNode* AddProviderCommand(WorkspaceTree& tree, const ProviderAccount& account, const AddProviderEnv& env) {
    switch (account.AccountType) {
        case kAmazonAccount: {
            TTreeData d;
            d.Folder = kAmazonCloud;
            d.Subject = account.Account0;
            d.EntryID = account.Account1;
            d.DefaultItemType = 1;
            std::vector<std::string> lines;
            if (env.prefixMemo)
                for (const std::string& line : *env.prefixMemo)
                    if (std::optional<std::string> p = NormalLogPrefix(line)) lines.push_back(std::move(*p));
            lines.emplace_back(kDefaultLogPrefix);
            lines = SortWithoutDuplicates(lines, env.compare ? env.compare : logs::CompareNoCase);
            d.StoreID = CommaText(lines);
            if (env.prefixMemo) *env.prefixMemo = lines;
            return AddCloudProvider(tree, std::move(d), env);
        }
        case kRackspaceAccount: {
            TTreeData d;
            d.Folder = kRackspaceCloud;
            d.Subject = account.Account0;
            d.EntryID = account.Account1;
            d.DefaultItemType = 1;
            return AddCloudProvider(tree, std::move(d), env);
        }
        case kLocalFolderAccount: {
            TreeNode* provider = nullptr;
            for (const auto& root : tree.topLevel())
                if (root->data.Subject == kLocalProviderName) {
                    provider = root.get();
                    break;
                }
            if (!provider) {
                TTreeData p;
                p.Folder = kLocalStorage;
                p.Subject = kLocalProviderName;
                p.DefaultItemType = 1;
                provider = tree.appendTopLevel(std::move(p));
            }
            TTreeData d = NewEndpointRecord(env.now);
            d.Folder = account.Account1;
            d.Subject = account.Account0;
            d.EntryID = TTreeData::kLocalFolderEntryID;
            TreeNode* node = tree.appendChild(*provider, std::move(d));
            tree.expandAll();
            return node;
        }
        default: throw Error("unknown provider kind " + std::to_string(account.AccountType));
    }
}

std::string NodeLogFolder(const TreeNode& node, const std::string& LogLocation) {
    return NodeStoreFolder(node, LogLocation);
}

bool DeleteProviderCommand(WorkspaceTree& tree, TreeNode* focused, const std::string& LogLocation,
                           OperationContext& prompt, const std::function<void(const std::string&)>& explore) {
    if (!focused) return false;
    if (!prompt.confirm(kDeleteQuestion)) return false;
    // A sibling of the same name would take the folder over once this node is gone.
    const std::string folder = SetAsideStoreFolder(*focused, LogLocation, prompt);
    tree.remove(*focused);
    if (prompt.confirm(kExploreQuestion) && explore) explore(folder);
    return true;
}

RefreshOutcome RefreshEndpointsCommand(WorkspaceTree& tree, TreeNode* focused, EndpointLoader* loader,
                                       OperationContext& context) {
    if (!focused) return RefreshOutcome::NothingFocused;
    TreeNode& provider = focused->parent() ? *focused->parent() : *focused;
    const std::string& type = provider.data.Folder;
    if (type != kAmazonCloud && type != kRackspaceCloud)
        return type == kLocalStorage ? RefreshOutcome::LocalProvider : RefreshOutcome::UnknownProvider;
    if (!loader) {
        NoLoaderStatus(&context, type);
        return RefreshOutcome::NoLoader;
    }
    // Listed apart from the tree: a listing that fails or is cancelled changes nothing.
    WorkspaceTree listing;
    TreeNode& listed = *listing.appendTopLevel(provider.data);
    ListingContext listingContext(context);
    LoadEndpoints(listing, listed, loader, &listingContext);
    if (context.cancelled()) {
        context.status("Refresh cancelled: the endpoints are as they were");
        return RefreshOutcome::Cancelled;
    }
    // A renewed token (Rackspace) is the provider's from now on.
    if (provider.data.StoreID != listed.data.StoreID || provider.data.Restore != listed.data.Restore) {
        provider.data.StoreID = listed.data.StoreID;
        provider.data.Restore = listed.data.Restore;
        tree.changed(provider);
    }
    MergeEndpoints(tree, provider, listed, listingContext.incomplete);
    if (listingContext.incomplete)
        context.status("Endpoints Loaded in part (see the error log); the endpoints not listed are kept");
    return RefreshOutcome::Loaded;
}

}  // namespace vantorial::workspace
