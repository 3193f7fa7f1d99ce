#include "workspace/store_folders.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

#include "logs/canonical.hpp"
#include "logs/hex.hpp"

namespace vantorial::workspace {
namespace {

void AddField(std::string& out, std::string_view field) {
    out += std::to_string(field.size());
    out += ':';
    out += field;
}

bool IsRackspaceEndpoint(const TreeNode& node) {
    return node.parent() && node.parent()->data.Folder == kRackspaceCloud;
}

// A Rackspace endpoint's region level: its `Folder` ("DFW region") through StoreName.
std::string RegionLevel(const TreeNode& endpoint) { return logs::StoreName(endpoint.data.Folder); }

std::string PlainName(const TreeNode& node) {
    if (node.parent() && node.parent()->data.Folder == kAmazonCloud)
        return logs::AmazonEndpointStorePath(node.data.Subject);
    // Containers of one name in two regions are two endpoints with logs of their own.
    if (IsRackspaceEndpoint(node)) return RegionLevel(node) + "/" + logs::StoreName(node.data.Subject);
    return logs::StoreName(node.data.Subject);
}

// The plain path with its last level replaced by the node's identity-hashed name.
std::string LatecomerName(const TreeNode& node, const std::string& plain) {
    const auto slash = plain.rfind('/');
    if (slash == std::string::npos) return logs::StoreNameFor(plain, StoreIdentity(node));
    return plain.substr(0, slash + 1) + logs::StoreNameFor(plain.substr(slash + 1), StoreIdentity(node));
}

struct Resolved {
    std::string folder;
    bool plain = true;
};

// Resolves the siblings in order up to `node`: each takes its plain name unless an earlier
// sibling of another identity already holds a folder of the same key.
Resolved Resolve(const TreeNode& node) {
    std::vector<std::string> keys, identities;
    for (const auto& sibling : node.siblings()) {
        const std::string plain = PlainName(*sibling);
        const std::string key = logs::StorePathKey(plain);
        std::string identity = StoreIdentity(*sibling);
        bool clash = false;
        for (std::size_t j = 0; j < keys.size() && !clash; ++j) clash = keys[j] == key && identities[j] != identity;
        Resolved r{clash ? LatecomerName(*sibling, plain) : plain, !clash};
        if (sibling.get() == &node) return r;
        keys.push_back(logs::StorePathKey(r.folder));
        identities.push_back(std::move(identity));
    }
    return {PlainName(node), true};  // not reached: a node is among its siblings
}

}  // namespace

std::string StoreIdentity(const TreeNode& node) {
    std::string id;
    if (!node.parent()) {
        AddField(id, node.data.Folder);
        AddField(id, node.data.Subject);
    } else {
        AddField(id, node.data.Subject);
        AddField(id, node.data.Folder);
        AddField(id, node.data.EntryID);
    }
    return id;
}

std::string StoreFolderName(const TreeNode& node) { return Resolve(node).folder; }

bool HasPlainStoreFolder(const TreeNode& node) { return Resolve(node).plain; }

std::string ProviderStoreFolder(const TreeNode& provider, std::string_view LogLocation) {
    return logs::ProviderFolder(LogLocation, StoreFolderName(provider));
}

std::string EndpointStoreFolder(const TreeNode& endpoint, std::string_view LogLocation) {
    return logs::EndpointFolder(ProviderStoreFolder(*endpoint.parent(), LogLocation), StoreFolderName(endpoint));
}

std::string CombinedLogPathOf(const TreeNode& endpoint, std::string_view LogLocation) {
    return logs::CombinedLogPath(EndpointStoreFolder(endpoint, LogLocation));
}

std::string NodeStoreFolder(const TreeNode& node, std::string_view LogLocation) {
    if (node.parent()) return EndpointStoreFolder(node, LogLocation);
    std::string folder = ProviderStoreFolder(node, LogLocation);
    folder.pop_back();
    return folder;
}

std::string SetAsideStoreFolder(const TreeNode& node, std::string_view LogLocation, OperationContext& context) {
    std::string folder = NodeStoreFolder(node, LogLocation);
    const Resolved own = Resolve(node);
    if (!own.plain) return folder;
    const std::string key = logs::StorePathKey(own.folder);
    const std::string identity = StoreIdentity(node);
    // Once the node is gone, the first other sibling of the same plain name holds the folder.
    bool heir = false;
    for (const auto& sibling : node.siblings()) {
        if (sibling.get() == &node || logs::StorePathKey(PlainName(*sibling)) != key) continue;
        heir = StoreIdentity(*sibling) != identity;
        break;
    }
    struct stat st {};
    if (!heir || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return folder;
    std::string aside = folder.substr(0, folder.size() - own.folder.size()) + LatecomerName(node, own.folder);
    if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
        context.logError("The store folder " + folder + " could not be moved to " + aside + ": " +
                         std::strerror(errno) + "; the endpoint of the same name now uses it as it is");
        return folder;
    }
    return aside;
}

void AdoptEarlierStoreFolder(const TreeNode& endpoint, std::string_view LogLocation, OperationContext& context) {
    if (!endpoint.parent() || !endpoint.data.isLocalFolder() || !logs::IsOrdinaryStoreName(endpoint.data.Subject))
        return;
    const Resolved own = Resolve(endpoint);
    if (own.plain) return;
    const std::string identity = StoreIdentity(endpoint);
    for (const auto& sibling : endpoint.siblings())
        if (sibling->data.Subject == endpoint.data.Subject && StoreIdentity(*sibling) != identity) return;  // shared
    const std::string providerFolder = ProviderStoreFolder(*endpoint.parent(), LogLocation);
    const std::string folder = providerFolder + own.folder;
    const std::string earlier = providerFolder + endpoint.data.Subject;
    struct stat st {}, other {};
    if (::lstat(folder.c_str(), &st) == 0 || errno != ENOENT) return;
    if (::lstat(earlier.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    for (const auto& sibling : endpoint.siblings()) {
        if (sibling.get() == &endpoint) continue;
        const std::string theirs = EndpointStoreFolder(*sibling, LogLocation);
        if (::stat(theirs.c_str(), &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino) return;
    }
    if (::renameat2(AT_FDCWD, earlier.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) != 0)
        context.logError("The store folder " + earlier + " could not be moved to " + folder + ": " +
                         std::strerror(errno));
}

std::string EndpointRegion(const TreeNode& endpoint) {
    if (!IsRackspaceEndpoint(endpoint)) return {};
    constexpr std::string_view suffix = " region";
    std::string_view folder = endpoint.data.Folder;
    if (folder.size() > suffix.size() && folder.substr(folder.size() - suffix.size()) == suffix)
        folder.remove_suffix(suffix.size());
    return std::string(folder);
}

std::string EndpointTitle(const TreeNode& node) {
    const std::string region = EndpointRegion(node);
    return region.empty() ? node.data.Subject : node.data.Subject + " (" + region + ")";
}

void AdoptRegionlessStoreFolder(const TreeNode& endpoint, std::string_view LogLocation, OperationContext& context) {
    if (!IsRackspaceEndpoint(endpoint)) return;
    const std::string providerFolder = ProviderStoreFolder(*endpoint.parent(), LogLocation);
    const std::string folder = EndpointStoreFolder(endpoint, LogLocation);
    const std::string oldName = logs::StoreName(endpoint.data.Subject);
    const std::string earlier = providerFolder + oldName;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0 || errno != ENOENT) return;  // moved before, or begun afresh
    if (::lstat(earlier.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    const std::string key = logs::StorePathKey(oldName);
    std::vector<std::string> sharers;
    for (const auto& sibling : endpoint.siblings()) {
        // A region folder of the store as it is now, not a container's folder of before.
        if (logs::StorePathKey(RegionLevel(*sibling)) == key) return;
        if (logs::StorePathKey(logs::StoreName(sibling->data.Subject)) == key)
            sharers.push_back(EndpointTitle(*sibling));
    }
    // A latecomer's folder of this name beside it: another endpoint of the name had
    // its own combined log, so it fetched into this folder too, at some time.
    std::string latecomer;
    if (sharers.size() <= 1) {
        std::string stem = logs::StoreNameFor(oldName, {});
        stem.resize(stem.size() - logs::kStoreHashDigits);
        if (DIR* dir = ::opendir(providerFolder.c_str())) {
            while (const dirent* entry = ::readdir(dir)) {
                const std::string_view name = entry->d_name;
                if (name.size() == stem.size() + logs::kStoreHashDigits && name.starts_with(stem) &&
                    name.find_first_not_of(logs::kHexLower, stem.size()) == std::string_view::npos) {
                    latecomer = name;
                    break;
                }
            }
            ::closedir(dir);
        }
    }
    if (sharers.size() > 1 || !latecomer.empty()) {
        // Containers of this name in several regions (or log containers) fetched into
        // this one folder: which log came from where is not known, so it is no
        // endpoint's. It stays as it was, and each endpoint fetches its own logs again.
        std::string names;
        for (const std::string& n : sharers) names += (names.empty() ? "" : ", ") + n;
        if (sharers.size() <= 1)
            names += " and of another endpoint of that name (whose folder " + latecomer + " is beside it)";
        context.logError("The store folder " + earlier + " holds logs of " + names +
                         " together, from before each region had a folder of its own; which region each log came "
                         "from is not known, so it is left as it is and " +
                         EndpointTitle(endpoint) + " fetches its logs again into " + folder);
        return;
    }
    const std::string regionFolder = providerFolder + RegionLevel(endpoint);
    if (::mkdir(regionFolder.c_str(), 0700) != 0 && errno != EEXIST) {
        context.logError("The store folder " + regionFolder + " could not be made: " + std::strerror(errno));
        return;
    }
    if (::lstat(regionFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (::renameat2(AT_FDCWD, earlier.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) != 0)
        context.logError("The store folder " + earlier + " could not be moved to " + folder + ": " +
                         std::strerror(errno) + "; " + EndpointTitle(endpoint) + " fetches its logs again");
}

}  // namespace vantorial::workspace
