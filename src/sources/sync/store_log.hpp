// Storing one fetched cloud log: its body (decompressed when it is a gzip
// file) is read line by line, every line converted to a canonical record and
// tagged with its client's country when asked, and the records are written to
// a temporary file beside the log's local log path, renamed into place only
// when the whole body has been read. A file at the local log path therefore
// always means "stored for good": a body that is damaged, empty, not a log of
// its kind, or whose processing fails or is cancelled stores nothing, and the
// log is fetched again by the next run. A whole compressed log that holds no
// record (a CloudFront log of an hour without requests has its header alone)
// is a log all the same: it is stored without records, so that it is not
// fetched again and again.
//
// Thread-safe: the fetch stage calls it for many logs at once on worker
// threads, each with its own body.
#pragma once

#include "logs/country.hpp"
#include "sources/archive.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantorial::sources {

//! How a fetched log is read.
enum class FetchedLogVariant {
    S3Access,     //!< Amazon S3 server access log: plain text, the S3 converter
    CloudFront,   //!< Amazon CloudFront log: gzip, a W3C log kept with the fields of its #Fields line
    RackspaceCdn  //!< Rackspace CDN log: gzip, the Common Log converter
};

//! An Amazon key ending in ".gz" is a CloudFront log; any other an S3 server access log.
FetchedLogVariant AmazonVariantOf(std::string_view key);

//! How many malformed line numbers a result keeps.
inline constexpr std::size_t kShownMalformedLines = 5;

struct StoreLogRequest {
    std::string remoteName;    //!< the log's remote name, for messages
    std::string localLogPath;  //!< where the stored log goes (LocalLogPath); missing folders are created
    FetchedLogVariant variant = FetchedLogVariant::S3Access;
    //! Null: no country column. Otherwise every record gets its client's country.
    std::shared_ptr<const logs::CountryTable> countries;
    InflateLimits limits;
    //! Set by another thread to stop; the log is then not stored.
    const std::atomic<bool>* cancel = nullptr;
};

struct StoredLog {
    bool stored = false;     //!< the log is at its local log path
    bool cancelled = false;  //!< stopped by the cancel flag; nothing stored
    //! A whole log without records (a gzip body of nothing, or of a CloudFront
    //! header alone): stored, with its header if it has one, and never fetched again.
    bool empty = false;
    std::string failure;     //!< why nothing was stored (empty when stored or cancelled)
    //! A log of a kind this program does not read (the newer CloudFront logging's JSON
    //! output): stored as a log without records, so that it is not fetched again, and
    //! named with this reason in its note.
    std::string notRead;
    std::uint64_t records = 0;
    std::uint64_t malformedLines = 0;            //!< lines skipped (not readable, or too long)
    std::vector<std::uint64_t> malformedAt;      //!< the first kShownMalformedLines of them, 1-based
    std::string firstMalformed;                  //!< "line N: reason" of the first
    std::uint64_t bodyBytes = 0;                 //!< bytes of the fetched body read
    std::uint64_t textBytes = 0;                 //!< bytes of log text (after decompression)
};

//! The text of a fetched body held in the open regular file `fd` (an anonymous
//! temporary file of the working folder), read from its start: inflated for the
//! gzip variants, as it is for S3 server access logs. `fd` stays the caller's.
//! Throws FormatError or IoError naming `name` when it cannot be opened.
std::unique_ptr<ByteStream> OpenFetchedBody(int fd, FetchedLogVariant variant, const std::string& name,
                                            const InflateLimits& limits = {});

//! Stores the log whose text `text` streams (a gzip body already through
//! OpenFetchedBody or OpenGzipStream). Damage reported by the stream (a
//! truncated or corrupt gzip body, a compression bomb) stores nothing. Never
//! throws: why nothing was stored is in `failure`.
StoredLog StoreFetchedLog(ByteStream& text, const StoreLogRequest& request);
//! The same for a body held in the open regular file `fd` (see OpenFetchedBody).
StoredLog StoreFetchedLog(int fd, const StoreLogRequest& request);

//! One line about a log that was not stored, or was stored with lines skipped;
//! empty when there is nothing to say.
std::string StoredLogNote(const StoreLogRequest& request, const StoredLog& result);

}  // namespace vantorial::sources
