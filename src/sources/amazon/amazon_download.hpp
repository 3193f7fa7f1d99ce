// Stage 2 of an Amazon endpoint: every listed log that is not stored yet is
// fetched (several at once, each into an unnamed file of a working folder) and
// stored through the cloud log store (sync/store_log.hpp): converted, tagged
// with countries and renamed into place only when complete. A log that fails is
// named and fetched again by the next run; the others go on.
#pragma once

#include "logs/country.hpp"
#include "logs/operation_context.hpp"
#include "sources/s3/s3_client.hpp"
#include "sources/sync/file_list.hpp"
#include "workspace/workspace_tree.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantorial::sources {

struct DownloadRequest {
    StorePlace place;
    FileList fileList;
    std::shared_ptr<const logs::CountryTable> countries;  //!< null: stored without countries
    std::string tempFolder;                                //!< empty: $TMPDIR or /tmp
    int parallelFetches = 8;
    unsigned threads = 0;                                  //!< for storing; 0: one per core
};

struct DownloadResult {
    std::uint64_t listed = 0;         //!< distinct logs in the file list
    std::uint64_t alreadyStored = 0;
    std::uint64_t fetched = 0;        //!< fetched and stored now
    std::uint64_t failed = 0;         //!< not stored: named in `notes`
    std::uint64_t bytes = 0;          //!< bytes fetched
    bool cancelled = false;
    std::vector<std::string> notes;   //!< one line per log that failed or lost lines; also logged
};

//! Stage 2 for the Amazon endpoint `Node` (its parent is the provider). Status
//! texts as the window shows them; the cancel request ends the stage (logs
//! stored before it stay). Throws only when the working folder cannot be made.
DownloadResult AmazonDownloadFiles(const workspace::TreeNode& Node, const DownloadRequest& request,
                                   OperationContext& context, const s3::ServiceConfig& service);

}  // namespace vantorial::sources
