// The Rackspace source: authentication of a Rackspace provider, its endpoints
// (one per container that has logs in a log container, region by region), the
// day-by-day listing of an endpoint's logs (Stage 1) and their fetch and store
// (Stage 2, the shared fetch-and-store with the Common Log converter).
//
// Provider node: `Subject` the username, `EntryID` the API key, `StoreID` the
// token, `Restore` the last identity answer (kept in memory only). Endpoint
// node: `Subject` the logged container, `Folder` the region + " region",
// `EntryID` the region's storage URL + "/" + the log container.
//
// None of these renews the token itself: a refused token ends Stage 1 with
// RackspaceError (Unauthorized) and Stage 2 with `unauthorized` set, and the
// analysis run authenticates again and runs the stage once more.
#pragma once

#include "logs/operation_context.hpp"
#include "sources/rackspace/rackspace_client.hpp"
#include "sources/sync/fetch_store.hpp"
#include "workspace/workspace_tree.hpp"

#include <string>
#include <vector>

namespace vantorial::sources {

inline constexpr const char* kAccessLogs = ".ACCESS_LOGS";
inline constexpr const char* kCdnAccessLogs = ".CDN_ACCESS_LOGS";

//! The Rackspace service settings of the environment with the cancel check of
//! `context` (which also lets the front end breathe).
rackspace::ServiceConfig RackspaceServiceFor(OperationContext& context);

//! Authenticates the provider `Node`: status "Authenticating...", then
//! "Authentication Successful" with the token in `StoreID` and the answer in
//! `Restore`, or "Authentication Failed" and RackspaceError with the reason
//! (the node keeps what it had).
void RackspaceAuthenticate(workspace::TreeNode& Node, OperationContext& context,
                           const rackspace::ServiceConfig& service);

//! Authenticates, then replaces the children of the provider `Node` with its
//! endpoints: every cloudFiles region of the catalog, ".ACCESS_LOGS" names first,
//! then ".CDN_ACCESS_LOGS" names. Status texts "Loading Endpoints..." and
//! "Endpoints Loaded"; a cancel ends the walk (the endpoints found stay). A
//! region whose listing fails is named through `context.logError` and the walk
//! goes on; a refused login, a lost connection or a cancelled request throws.
void RackspaceLoadEndpoints(workspace::WorkspaceTree& tree, workspace::TreeNode& Node, OperationContext& context,
                            const rackspace::ServiceConfig& service);

//! Stage 1: the names of the endpoint's logs, day after day from its
//! `CreationTime` to its `LastModificationTime` (prefix: container + "/" +
//! yyyy/mm/dd), each day listed whole. Throws RackspaceError; a cancel between
//! days ends the listing (the names of the days listed so far are returned).
std::vector<std::string> RackspaceGetFileList(const workspace::TreeNode& Node, OperationContext& context,
                                              const rackspace::ServiceConfig& service);

//! Stage 2 for the Rackspace endpoint `Node` with its provider's token.
DownloadResult RackspaceDownloadFiles(const workspace::TreeNode& Node, const DownloadRequest& request,
                                      OperationContext& context, const rackspace::ServiceConfig& service);

}  // namespace vantorial::sources
