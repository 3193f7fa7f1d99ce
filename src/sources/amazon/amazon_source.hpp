// The Amazon source: an Amazon provider's endpoints and, for one endpoint, the
// day-by-day listing of its log keys over its date range (Stage 1 of an analysis).
//
// Endpoints. Below each of the provider's prefixes, every bucket is walked
// folder by folder ("/" as delimiter, a few levels deep) and an endpoint is made
// for each folder that holds logs:
//  - S3 server access logs named "YYYY-MM-DD-hh-mm-ss-UNIQUE" or CloudFront logs
//    named "ID.YYYY-MM-DD-HH.UNIQUE.gz" directly in it: the day listing is the
//    folder, the stem ("" or "ID.") and the day as "yyyy-mm-dd";
//  - year folders ("2024/") in it: date-partitioned logs, listed a day at a time
//    under "yyyy/MM/dd/". So S3 server access logs delivered with date-based
//    partitioning (PREFIX/ACCOUNT/REGION/SOURCE-BUCKET/yyyy/MM/dd/...) give one
//    endpoint per source bucket, and CloudFront logs delivered into
//    per-distribution date folders (PREFIX/DISTRIBUTION/yyyy/MM/dd/HH/...) one per
//    distribution.
// An endpoint's `Subject` is the bucket, "/" and its folder (the bucket alone
// for its top level), `EntryID` the folder and `StoreID` the stem or the
// date-folder pattern kDateFolderStem.
#pragma once

#include "logs/operation_context.hpp"
#include "sources/s3/s3_client.hpp"
#include "workspace/endpoint_loader.hpp"
#include "workspace/workspace_tree.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorial::sources {

//! The `StoreID` of an endpoint whose logs lie in date folders: the fields are
//! filled in with the day listed.
inline constexpr const char* kDateFolderStem = "{yyyy}/{MM}/{dd}/";

//! The log-name stem of a key's name below its folder: "" for an S3 server access
//! log ("YYYY-MM-DD-hh-mm-ss-UNIQUE"), the distribution ID and its "." for a
//! CloudFront log ("ID.YYYY-MM-DD-HH.UNIQUE.gz"), nothing for any other name.
std::optional<std::string> AmazonLogStem(std::string_view name);

//! The kind of a CloudFront log that is not read, by its key ("a CloudFront log in
//! Parquet output", JSON likewise); null for any other key.
const char* AmazonKindNotRead(std::string_view key);

//! The region as the tree shows it: "us-classic" for the default US region (an
//! empty location constraint), the region's own name otherwise.
std::string AmazonRegionText(const std::string& region);

//! The S3 service settings of the environment (VANTORIAL_S3_URL, VANTORIAL_CA_FILE)
//! with the cancel check of `context` (which also lets the front end breathe).
s3::ServiceConfig AmazonServiceFor(OperationContext& context);

//! Replaces the children of the Amazon provider `Node` with its endpoints: every
//! bucket (in the order S3 lists them) walked below every prefix of the provider's
//! `StoreID` (comma text, each item through workspace::NormalLogPrefix, "/" the
//! bucket's top level), a folder found twice being one endpoint. Status texts
//! "Loading Endpoints..." and then "Endpoints Loaded: " with what was looked at
//! and found (how many endpoints in how many buckets, or that no logs were found
//! under which prefixes in how many buckets and keys). A cancel ends the walk (the
//! endpoints found stay). Throws s3::S3Error when the buckets cannot be listed or
//! a listing fails.
void AmazonLoadEndpoints(workspace::WorkspaceTree& tree, workspace::TreeNode& Node, OperationContext& context,
                         const s3::ServiceConfig& service);

//! Stage 1: the keys of the endpoint's logs, day after day from its
//! `CreationTime` to its `LastModificationTime`, each day listed whole (every
//! page, `pageSize` keys a page) under workspace::LogKeyPrefix(`EntryID`) and the
//! day's stem (see above). Logs of a kind not read (AmazonKindNotRead) are left
//! out, each named in the error log (the first few; the rest counted) and counted
//! in the final status. Throws s3::S3Error; a cancel ends the listing (the keys
//! of the days listed so far are returned).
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
