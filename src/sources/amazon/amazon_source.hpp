// The Amazon source: an Amazon provider's endpoints (one per bucket and log
// prefix under which logs exist) and, for one endpoint, the day-by-day listing
// of its log keys over its date range (Stage 1 of an analysis).
#pragma once

#include "logs/operation_context.hpp"
#include "sources/s3/s3_client.hpp"
#include "workspace/endpoint_loader.hpp"
#include "workspace/workspace_tree.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vantorial::sources {

//! The log-name stem of the first key under a prefix: the text after the key's
//! first "/" up to and including its first "." (a CloudFront distribution ID and
//! its "."); empty when the "." does not come after the "/" (S3 server access logs).
std::string AmazonLogStem(std::string_view key);

//! The region as the tree shows it: "us-classic" for the default US region (an
//! empty location constraint), the region's own name otherwise.
std::string AmazonRegionText(const std::string& region);

//! The S3 service settings of the environment (VANTORIAL_S3_URL, VANTORIAL_CA_FILE)
//! with the cancel check of `context` (which also lets the front end breathe).
s3::ServiceConfig AmazonServiceFor(OperationContext& context);

//! Replaces the children of the Amazon provider `Node` with its endpoints: every
//! bucket (in the order S3 lists them) probed with every prefix of the provider's
//! `StoreID` (comma text). Status texts "Loading Endpoints..." and "Endpoints
//! Loaded"; a cancel ends the walk (the endpoints found stay). Throws s3::S3Error
//! when the buckets cannot be listed or a listing fails.
void AmazonLoadEndpoints(workspace::WorkspaceTree& tree, workspace::TreeNode& Node, OperationContext& context,
                         const s3::ServiceConfig& service);

//! Stage 1: the keys of the endpoint's logs, day after day from its
//! `CreationTime` to its `LastModificationTime`, each day listed whole (every
//! page, `pageSize` keys a page). Throws s3::S3Error; a cancel ends the listing
//! (the keys of the days listed so far are returned).
std::vector<std::string> AmazonGetFileList(const workspace::TreeNode& Node, OperationContext& context,
                                           const s3::ServiceConfig& service, int pageSize = 1000);

//! The endpoint loader the window and the command line hand to the provider commands.
class CloudEndpointLoader : public workspace::EndpointLoader {
public:
    void AmazonLoadEndpoints(workspace::WorkspaceTree& tree, workspace::TreeNode& Node,
                             OperationContext& context) override;
    void RackspaceLoadEndpoints(workspace::WorkspaceTree& tree, workspace::TreeNode& Node,
                                OperationContext& context) override;
};

}  // namespace vantorial::sources
