// The provider commands as functions on the tree: Add (from the wizard's
// result), Delete with its two questions, and Refresh, which hands cloud
// providers to the endpoint loader. Also the wizard's own rules (emptiness
// test, trimming) and the prefix memo's sort without duplicates.
#pragma once

#include "logs/ascii.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logs/operation_context.hpp"
#include "workspace/endpoint_loader.hpp"
#include "workspace/workspace_tree.hpp"

namespace vantorial::workspace {

inline constexpr const char* kDeleteQuestion =
    "Are you sure you want to remove selected Provider/Endpoint (logs on server are not affected in any way)?";
inline constexpr const char* kExploreQuestion =
    "Provider/Endpoint removed. Saved logs were not deleted, do you want to open the folder to delete them manually?";
//! The prefix every Amazon provider's prefix list contains.
inline constexpr const char* kDefaultLogPrefix = "logs";
//! How a prefix list keeps the bucket's top level (logs delivered with no prefix).
inline constexpr const char* kTopLevelLogPrefix = "/";

enum AccountKind { kAmazonAccount = 0, kRackspaceAccount = 1, kLocalFolderAccount = 2 };

//! The wizard's result.
struct ProviderAccount {
    int AccountType = kAmazonAccount;
    std::string Account0;  //!< access key ID, username, or the folder's name
    std::string Account1;  //!< secret access key, API key, or the folder path
};

//! Drops leading and trailing spaces and control characters.
std::string TrimText(std::string_view text);

//! "Add" on a details page (`AccountType` 0, 1 or 2): both edits must be non-empty before
//! trimming (a field of spaces passes and is stored empty); otherwise nothing.
std::optional<ProviderAccount> WizardAccount(int AccountType, std::string_view edit0, std::string_view edit1);

//! A log prefix as the user typed it (a wizard memo line, a --prefix value, a stored
//! prefix list item or endpoint prefix) in the one form it is kept and compared in:
//! blanks trimmed and every leading and trailing "/" dropped, so "logs", "logs/" and
//! "/logs" are the same prefix "logs". A text of only slashes is the bucket's top
//! level (kTopLevelLogPrefix); an empty or blank text is no prefix at all.
std::optional<std::string> NormalLogPrefix(std::string_view text);

//! The key prefix under which the logs of a prefix lie: "logs" (or "logs/") gives
//! "logs/"; the top level, an empty or a blank prefix give "".
std::string LogKeyPrefix(std::string_view prefix);

//! Why a local folder cannot be analysed: it does not exist, is not a folder, cannot be
//! read, or has no regular file anywhere below it (subfolders searched, the search ending
//! at the first file). Empty when it can. The message names the folder as given.
std::string LocalFolderProblem(const std::string& folder);

//! Compares two texts; negative, zero (equal) or positive.
using TextCompare = std::function<int(std::string_view, std::string_view)>;

//! The lines of a memo's text: cut at CR LF, LF or CR; a final line break starts no line.
std::vector<std::string> MemoLines(std::string_view text);
std::string MemoText(const std::vector<std::string>& lines);

//! Sorted, and of lines that compare equal the first in the given order stays.
std::vector<std::string> SortWithoutDuplicates(const std::vector<std::string>& lines, const TextCompare& compare);

//! Comma-separated text; an item holding a space, a control character, a comma or a double
//! quote is enclosed in double quotes with inner quotes doubled.
std::string CommaText(const std::vector<std::string>& items);

//! What Add needs besides the tree.
struct AddProviderEnv {
    //! Lines of the wizard's prefix memo; replaced by the sorted list.
    std::vector<std::string>* prefixMemo = nullptr;
    TextCompare compare = logs::CompareNoCase;
    double now = 0;
    EndpointLoader* loader = nullptr;  //!< null: cloud endpoints cannot be listed in this build
    OperationContext* context = nullptr;
};

//! Adds the provider (cloud accounts: a new top-level node, then its endpoints through the
//! loader; an Amazon account's prefixes are the memo's lines through NormalLogPrefix, blank
//! lines left out, plus kDefaultLogPrefix, sorted without duplicates) or the local folder (under
//! the first top-level node named "Log Files", made when missing; the whole tree expanded).
//! Returns the new node. Loader errors propagate, and the cloud provider is removed again: a
//! refused key, an unreachable service or a cancelled listing (thrown as vantorial::Error) adds
//! nothing.
TreeNode* AddProviderCommand(WorkspaceTree& tree, const ProviderAccount& account, const AddProviderEnv& env);

//! The store folder of a node (see store_folders.hpp): the provider's folder, or the
//! endpoint's folder inside it.
std::string NodeLogFolder(const TreeNode& node, const std::string& LogLocation);

//! Asks, removes the node (a provider with its endpoints), then offers to open its store
//! folder through `explore`. Nothing on disk is deleted; when a sibling of the same name
//! would inherit the folder, it is first moved aside (SetAsideStoreFolder) and `explore`
//! gets the new place. Returns true when the node went.
bool DeleteProviderCommand(WorkspaceTree& tree, TreeNode* focused, const std::string& LogLocation,
                           OperationContext& prompt, const std::function<void(const std::string&)>& explore);

enum class RefreshOutcome { NothingFocused, LocalProvider, Loaded, Cancelled, NoLoader, UnknownProvider };

//! Reloads the endpoints of the focused provider (or of the focused endpoint's provider).
//! Local folders are left alone. The endpoints are listed apart from the tree first: loader
//! errors propagate and a cancelled listing (`Cancelled`) changes nothing. Then endpoints no
//! longer listed are removed (kept when the loader logged a part it could not list), new
//! ones appended, and those still listed (same name and locator) keep their node and their
//! days to fetch.
RefreshOutcome RefreshEndpointsCommand(WorkspaceTree& tree, TreeNode* focused, EndpointLoader* loader,
                                       OperationContext& context);

}  // namespace vantorial::workspace
