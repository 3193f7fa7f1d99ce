// Where a workspace node keeps its logs in the log store: the one mapping from
// tree nodes to store folders. Every path into the store (combined logs, the
// folder offered after Delete) is built here.
//
// A node's plain folder name is its name through logs::StoreName (an Amazon
// endpoint's "bucket/prefix" through logs::AmazonEndpointStorePath). Siblings
// (top-level providers, or the endpoints of one provider) must not share a
// folder, also on a file system that ignores letter case, so a node whose plain
// name matches, ignoring ASCII case, the folder of an earlier sibling with a
// different identity gets logs::StoreNameFor(plain name, its identity) instead.
// The identity of a provider is its type text and name (`Folder`, `Subject`),
// so the same account added twice shares its downloads; of an endpoint its
// `Subject`, `Folder` and `EntryID` (a local folder's path, an Amazon bucket's
// region and prefix, a Rackspace container's region and log container), so two
// local folders both named "logs" keep apart while the same endpoint listed
// twice is the same folder.
//
// A Rackspace endpoint's folder is its region's level (its `Folder`, "DFW
// region") with the container's folder below, and its per-file logs lie in that
// folder, so that containers of one name in two regions keep their logs apart.
#pragma once

#include <string>
#include <string_view>

#include "logs/operation_context.hpp"
#include "workspace/workspace_tree.hpp"

namespace vantorial::workspace {

//! What tells a node apart from a sibling of the same name (see above).
std::string StoreIdentity(const TreeNode& node);
//! The node's folder below its parent's: a provider's below `LogLocation`, an endpoint's
//! below its provider's ("bucket/prefix" for an Amazon endpoint).
std::string StoreFolderName(const TreeNode& node);
//! True when the node's folder is its plain name (no sibling clash made it hashed).
bool HasPlainStoreFolder(const TreeNode& node);
//! `LogLocation` + the provider's folder name + "/".
std::string ProviderStoreFolder(const TreeNode& provider, std::string_view LogLocation);
//! The endpoint's folder (no trailing "/").
std::string EndpointStoreFolder(const TreeNode& endpoint, std::string_view LogLocation);
//! The endpoint's combined log: its folder + "/combined.log".
std::string CombinedLogPathOf(const TreeNode& endpoint, std::string_view LogLocation);
//! A provider's folder without the trailing "/", or an endpoint's folder.
std::string NodeStoreFolder(const TreeNode& node, std::string_view LogLocation);

//! Before `node` leaves the tree: when a later sibling would take over its plain folder
//! (the sibling's name matches it and its identity differs), the folder is moved aside to
//! the name `node` would have as a latecomer, so that the sibling never reads or adds to
//! logs that are not its own. Nothing is deleted. Returns the node's folder as it is
//! afterwards; a move that fails is named through `context.logError` and the sibling then
//! starts on the folder as it is.
std::string SetAsideStoreFolder(const TreeNode& node, std::string_view LogLocation, OperationContext& context);

//! A local-folder endpoint whose name differs only in letter case from an earlier sibling's
//! now has a folder of its own, yet on a file system that heeds case it always had one under
//! its plain name. When that old folder exists, is no sibling's folder and held no other
//! endpoint's logs (no other endpoint has exactly this name), and the new folder does not
//! exist yet, the old one is renamed to the new place. A failed move is named through
//! `context.logError`; the endpoint then starts on an empty folder.
void AdoptEarlierStoreFolder(const TreeNode& endpoint, std::string_view LogLocation, OperationContext& context);

//! A Rackspace endpoint's region ("DFW" of the `Folder` "DFW region"); empty for any other node.
std::string EndpointRegion(const TreeNode& endpoint);
//! How an endpoint is named to the user: its `Subject`, followed for a Rackspace endpoint by
//! its region in parentheses ("site (DFW)"), since one container name may be in two regions.
std::string EndpointTitle(const TreeNode& node);

//! Rackspace endpoints once kept their logs in the provider's folder under the container's
//! name alone, whatever the region. When that folder exists and the endpoint's own folder
//! does not, it is renamed (never replacing anything) to the endpoint's folder, but only when
//! no other endpoint of the provider has a container of that name, nor left a latecomer's
//! folder of that name ("site~" + hash) beside it (else which region each log came from is
//! not known: the folder is left as it is, said through `context.logError`, and every such
//! endpoint fetches its logs again), and the name is no region folder's.
void AdoptRegionlessStoreFolder(const TreeNode& endpoint, std::string_view LogLocation, OperationContext& context);

}  // namespace vantorial::workspace
