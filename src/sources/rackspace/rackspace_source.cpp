/*
 * Carries out the Rackspace source's operations on the workspace tree: authenticating a provider
 * node, loading its endpoint children, listing an endpoint's logs day by day, and fetching them.
 * Each operation makes its own rackspace::Client from a ServiceConfig, which RackspaceServiceFor
 * ties to the context's cancel check. Authentication writes the token and the identity answer onto
 * the provider node. Endpoint loading reads the regions back from that stored answer, and listing
 * and download take the token from the endpoint's parent. An endpoint's EntryID holds the storage
 * URL and the raw log container name, which listing and download split at the last '/' to encode
 * the container again.
 */
#include "sources/rackspace/rackspace_source.hpp"

#include "logs/civil_date.hpp"
#include "workspace/tree_data.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace vantorial::sources {
namespace {

using rackspace::ErrorKind;
using rackspace::RackspaceError;
using workspace::TreeNode;

// Endpoints hang directly under their provider, so the parent holds the token; a node without a
// parent throws Error naming its Subject rather than dereferencing null.
const TreeNode& providerOf(const TreeNode& endpoint) {
    if (!endpoint.parent()) throw Error("not an endpoint: " + endpoint.data.Subject);
    return *endpoint.parent();
}

}  // namespace

rackspace::ServiceConfig RackspaceServiceFor(OperationContext& context) {
    rackspace::ServiceConfig config = rackspace::ServiceConfig::FromEnvironment();
    // The lambda holds `context` by reference, so the returned config must not be used after that
    // context is gone; each cancel check pumps the context first, so long transfers keep the front
    // end running.
    config.http.cancelled = [&context] {
        context.pump();
        return context.cancelled();
    };
    return config;
}

void RackspaceAuthenticate(TreeNode& Node, OperationContext& context, const rackspace::ServiceConfig& service) {
    context.status("Authenticating...");
    try {
        rackspace::Client client(service);
        rackspace::Identity id = client.Authenticate(Node.data.Subject, Node.data.EntryID);
        // The node is written only after Authenticate returns, so a thrown RackspaceError leaves
        // StoreID and Restore as they were; EntryID supplies the API key.
        Node.data.StoreID = std::move(id.token);
        Node.data.Restore = std::move(id.answer);
    } catch (const RackspaceError&) {
        context.status("Authentication Failed");
        throw;
    }
    context.status("Authentication Successful");
}

void RackspaceLoadEndpoints(workspace::WorkspaceTree& tree, TreeNode& Node, OperationContext& context,
                            const rackspace::ServiceConfig& service) {
    // Authentication comes first: if it throws, the old endpoint children are still in place,
    // because they are removed only after it succeeds.
    RackspaceAuthenticate(Node, context, service);
    while (Node.childCount() > 0) tree.remove(*Node.child(Node.childCount() - 1));
    context.clearCancel();
    context.status("Loading Endpoints...");
    rackspace::Client client(service);
    const std::string token = Node.data.StoreID;
    // One timestamp is shared by every endpoint record made in this walk.
    const double now = workspace::NowDateTime();
    for (const rackspace::Region& region : rackspace::CloudFilesRegions(Node.data.Restore)) {
        // A cancel is checked between regions only; endpoints already appended for earlier regions
        // stay in the tree.
        if (context.cancelled()) break;
        context.pump();
        struct Found {
            std::string name, logContainer;
        };
        std::vector<Found> found;
        try {
            // The storage URL with a trailing "/" lists the account's containers, one name a line.
            const std::vector<std::string> containers = client.ListLines(region.publicURL + "/", token);
            for (const char* logContainer : {kAccessLogs, kCdnAccessLogs}) {
                // A log container is listed only if the account actually has it, which avoids a
                // 404 for accounts without CDN or access logging.
                if (std::find(containers.begin(), containers.end(), logContainer) == containers.end()) continue;
                // With delimiter=/ the listing gives one pseudo-folder line per logged container
                // instead of every log object.
                const std::string url = rackspace::ContainerUrl(region.publicURL, logContainer) + "?delimiter=/";
                for (const std::string& line : client.ListLines(url, token))
                    // A pseudo-folder ends in "/": the logged container's name.
                    if (line.size() > 1 && line.back() == '/')
                        found.push_back({line.substr(0, line.size() - 1), logContainer});
            }
        } catch (const RackspaceError& e) {
            // Cancels and lost connections end the whole walk; every other kind, Unauthorized and
            // NotFound included, is logged and the next region is tried.
            if (e.kind() == ErrorKind::Cancelled || e.kind() == ErrorKind::NoConnection) throw;
            // The names found so far in this region stay; the failure is told.
            context.logError("Endpoints of the " + region.region + " region could not all be listed: " + e.what());
        }
        for (const Found& f : found) {
            workspace::TTreeData d = workspace::NewEndpointRecord(now);
            d.Subject = f.name;
            d.Folder = region.region + " region";
            // The log container is stored unencoded, e.g. "<publicURL>/.ACCESS_LOGS"; listing and
            // download split it at the last '/' and encode it then.
            d.EntryID = region.publicURL + "/" + f.logContainer;
            tree.appendChild(Node, std::move(d));
            tree.expandAll();
        }
    }
    context.status("Endpoints Loaded");
}

std::vector<std::string> RackspaceGetFileList(const TreeNode& Node, OperationContext& context,
                                              const rackspace::ServiceConfig& service) {
    std::vector<std::string> names;
    context.clearCancel();
    context.status("Stage 1: Getting New Logs...");
    const TreeNode& provider = providerOf(Node);
    rackspace::Client client(service);
    // EntryID is the region's storage URL + "/" + the log container; the
    // container's name is encoded like any other.
    const auto slash = Node.data.EntryID.rfind('/');
    // Without any '/', EntryID is used unchanged; otherwise "<publicURL>/.CDN_ACCESS_LOGS" becomes
    // ContainerUrl("<publicURL>", ".CDN_ACCESS_LOGS").
    const std::string containerUrl =
        slash == std::string::npos ? Node.data.EntryID
                                   : rackspace::ContainerUrl(Node.data.EntryID.substr(0, slash),
                                                             Node.data.EntryID.substr(slash + 1));
    // The 1e-9 slack keeps the last day when rounding puts it a hair above the end; a CreationTime
    // of 10.0 and LastModificationTime of 12.0 list days 10, 11 and 12.
    for (double day = Node.data.CreationTime; day <= Node.data.LastModificationTime + 1e-9; day += 1.0) {
        if (context.cancelled()) break;
        context.pump();
        try {
            for (std::string& n : client.ListPrefix(containerUrl, Node.data.Subject + "/" + workspace::DayText(day, '/'),
                                                    provider.data.StoreID))
                names.push_back(std::move(n));
        } catch (const RackspaceError& e) {
            // A cancelled request returns the names gathered so far only when the context itself
            // reports a cancel; any other error, Unauthorized included, propagates and the names
            // are dropped.
            if (e.kind() == ErrorKind::Cancelled && context.cancelled()) break;
            throw;
        }
    }
    context.status("Stage 1: File list downloaded");
    return names;
}

DownloadResult RackspaceDownloadFiles(const TreeNode& Node, const DownloadRequest& request, OperationContext& context,
                                      const rackspace::ServiceConfig& service) {
    const TreeNode& provider = providerOf(Node);
    // The client is made only when FetchAndStore first calls `fetch`, so a request with nothing to
    // fetch never builds one.
    std::unique_ptr<rackspace::Client> client;  // made for the first batch
    const std::string token = provider.data.StoreID;
    const auto slash = Node.data.EntryID.rfind('/');
    const std::string containerUrl =
        slash == std::string::npos ? Node.data.EntryID
                                   : rackspace::ContainerUrl(Node.data.EntryID.substr(0, slash),
                                                             Node.data.EntryID.substr(slash + 1));
    auto fetch = [&](std::span<ObjectFetch> batch, int parallel) {
        if (!client) client = std::make_unique<rackspace::Client>(service);
        std::vector<rackspace::Fetch> fetches(batch.size());
        for (std::size_t i = 0; i < batch.size(); ++i) {
            // Each "/"-level of the log name is encoded separately, so a level such as ".." cannot
            // step out of the container.
            fetches[i].url = containerUrl + "/" + rackspace::EncodeObjectName(batch[i].name);
            fetches[i].sink = batch[i].sink;
        }
        client->GetObjects(fetches, token, parallel);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            ObjectFetch& o = batch[i];
            const rackspace::Fetch& f = fetches[i];
            o.bytes = f.bytes;
            o.ok = f.ok;
            // The cancelled and unauthorized flags and the message are written only for failed
            // fetches; successful ones keep whatever the ObjectFetch already held there.
            if (!f.ok) {
                o.cancelled = f.kind == ErrorKind::Cancelled;
                o.unauthorized = f.kind == ErrorKind::Unauthorized;
                o.error = f.error;
            }
        }
    };
    // Every stored log is tagged as the Rackspace CDN variant, whatever its name.
    return FetchAndStore(request, context, fetch, [](const std::string&) { return FetchedLogVariant::RackspaceCdn; });
}

}  // namespace vantorial::sources
