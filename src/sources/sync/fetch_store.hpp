// Stage 2 of a cloud endpoint, whatever the provider: every listed log that is
// not stored yet is fetched (several at once, each into an unnamed file of a
// working folder) and stored through the cloud log store (store_log.hpp):
// converted, tagged with countries and renamed into place only when complete. A
// log that fails is named and fetched again by the next run; the others go on.
// The provider only supplies the fetch of a batch of objects.
#pragma once

#include "logs/country.hpp"
#include "logs/operation_context.hpp"
#include "sources/sync/file_list.hpp"
#include "sources/sync/store_log.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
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
    //! The service refused the credentials (a Rackspace token that expired): the
    //! stage stopped after the batch in which that happened; the refused logs are
    //! neither stored nor counted as failed, and a new run after a new
    //! authentication fetches them.
    bool unauthorized = false;
    std::string unauthorizedReason;   //!< the first refusal's message
    std::vector<std::string> notes;   //!< one line per log that failed or lost lines; also logged
};

//! One object of a batch, as the provider's fetch sees it.
struct ObjectFetch {
    std::string name;             //!< the remote name from the file list
    //! Receives the object's bytes; false: stop this transfer (the reason is kept here).
    std::function<bool(const char*, std::size_t)> sink;
    // Filled by the provider's fetch:
    std::uint64_t bytes = 0;
    bool ok = false;
    bool cancelled = false;
    bool unauthorized = false;    //!< the service refused the credentials (401)
    std::string error;            //!< why it was not fetched (method, URL, status)
};

//! Fetches every object of the batch, at most `parallel` at once, and fills each outcome.
using BatchFetch = std::function<void(std::span<ObjectFetch> batch, int parallel)>;

//! Stage 2 with the provider's fetch and its log variant. Status texts as the
//! window shows them; the cancel request ends the stage (logs stored before it
//! stay). Throws only when the working folder cannot be made.
DownloadResult FetchAndStore(const DownloadRequest& request, OperationContext& context, const BatchFetch& fetch,
                             const std::function<FetchedLogVariant(const std::string&)>& variantOf);

}  // namespace vantorial::sources
