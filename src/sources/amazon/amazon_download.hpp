// Stage 2 of an Amazon endpoint: the shared fetch-and-store of the cloud log
// store (sync/fetch_store.hpp) with S3 fetches; a key ending in ".gz" is a
// CloudFront log, any other an S3 server access log.
#pragma once

#include "logs/country.hpp"
#include "logs/operation_context.hpp"
#include "sources/s3/s3_client.hpp"
#include "sources/sync/fetch_store.hpp"
#include "workspace/workspace_tree.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantorial::sources {

//! Stage 2 for the Amazon endpoint `Node` (its parent is the provider). Status
//! texts as the window shows them; the cancel request ends the stage (logs
//! stored before it stay). Throws only when the working folder cannot be made.
DownloadResult AmazonDownloadFiles(const workspace::TreeNode& Node, const DownloadRequest& request,
                                   OperationContext& context, const s3::ServiceConfig& service);

}  // namespace vantorial::sources
