// The combined log of a cloud endpoint: the stored logs named in the file
// list, joined in file-list order under one pair of directive lines into the
// endpoint's "combined.log". Only the logs of the current list take part, so
// the combined log covers exactly the listed date range.
//
// The header is that of the stored logs that carry one (a CloudFront log
// keeps its own #Version and #Fields lines): the first one's #Version line and
// the union of their fields in the order first met (logs/field_layout.hpp), so
// an older CloudFront field list and a newer one both keep all their values;
// without one it is the default layout, with " c-country" unless the stored
// logs were kept without countries. A stored log of another field list of the
// same kind (an older CloudFront field list, a log kept without countries) has
// its values placed by field name, "-" where it has none, and is named; one of
// the other kind
// (S3 records beside CloudFront's) would only give wrong values, so it is left
// out and named, as is a log named in the list that is not stored (its fetch
// failed or was cancelled) or cannot be read. The rest is still combined.
//
// The logs are streamed one line at a time into a temporary file beside the
// combined log (created with its folder when missing), renamed over the
// earlier one at the end: a failed write keeps the earlier combined log.
//
// A manifest beside the combined log (logs/combined_manifest.hpp) lists the
// logs that went in. When the list names those same stored logs, unchanged and
// in the same order, and only new ones after them, and the header stays the
// same, only the new logs are read and their records appended to the combined
// log in place (cut back to its size on a failure), which gives the bytes a
// whole run would write. Anything else writes the whole log again.
#pragma once

#include "logs/operation_context.hpp"
#include "sources/sync/file_list.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vantorial::sources {

struct CombineRequest {
    StorePlace place;
    FileList fileList;
    //! After a cancel, the combined log is still written with the logs read so
    //! far, whole logs only (the window's Cancel); false keeps the earlier one.
    bool writeAfterCancel = true;
};

struct CombineNote {
    std::string remoteName;  //!< printable
    std::string text;
    bool leftOut = true;     //!< false: combined, with lines skipped
};

struct CombineResult {
    std::string combinedLogPath;
    std::uint64_t listed = 0;        //!< distinct logs the file list names
    std::uint64_t combinedLogs = 0;  //!< logs whose records are in the combined log
    std::uint64_t missing = 0;       //!< named but not stored
    std::uint64_t leftOut = 0;       //!< stored but unreadable or of another layout
    std::uint64_t records = 0;
    std::uint64_t skippedLines = 0;  //!< lines of combined logs that are not records of its layout
    std::string fieldsLine;          //!< the combined log's #Fields line
    bool cancelled = false;
    bool written = false;            //!< the combined log was replaced or added to
    bool appended = false;           //!< only the new logs' records were added to it
    std::vector<CombineNote> notes;  //!< also passed to the context's logError
};

//! Builds the endpoint's combined log. Clears the cancel request when it
//! starts, lets the front end breathe between logs and stops at a cancel.
//! Throws IoError naming the path when the combined log cannot be written (the
//! earlier one is kept).
CombineResult Combine(const CombineRequest& request, OperationContext& context);

//! One line: records and logs combined, logs missing or left out, the target.
std::string CombineSummary(const CombineResult& result);

}  // namespace vantorial::sources
