// Local folder ingestion: every file below a folder (gzip files and zip
// members read on the way) is recognised as a CloudFront-style W3C log, an IIS
// W3C log, an S3 server access log or a Common Log Format log (vhost_combined
// too), converted to canonical records, optionally tagged with countries, and
// written as one combined log. Its fields are the union of the logs' fields in
// the order first met (logs/field_layout.hpp), known from the headers Stage 2
// reads; each log's records are placed under them by name, "-" for a field
// the log lacks, so no log is left out for its fields.
//
// The run is a chain of stages, each with one owner:
//   discover (discover.hpp) -> open and inflate (archive.hpp, line_reader.hpp)
//   -> detect and convert, with the country tag (log_records.hpp)
//   -> the one ordered write into the combined log (here).
// Stage 2 finds the files and tells each one's kind; the country question is
// asked then, before the long work; Stage 3 converts the logs on all cores and
// writes them in order into a temporary file beside the combined log, renamed
// over it at the end. Nothing reads a whole file: memory stays at a few
// buffers per core whatever the input.
//
// A manifest beside the combined log (logs/combined_manifest.hpp) lists the
// files that went in. When the folder holds those same files, unchanged and
// first in path order, and only new files after them, and the header and the
// country table are those of that run, only the new files are read: their
// records are appended to the combined log in place, which gives the bytes a
// whole run would write. Anything else writes the whole log again.
#pragma once

#include "logs/operation_context.hpp"
#include "sources/archive.hpp"
#include "sources/discover.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantorial::sources {

struct LocalIngestRequest {
    std::string sourceFolder;      //!< the endpoint's `Folder`
    std::string combinedLogPath;   //!< where "combined.log" goes (missing folders are created)
    std::string countryTablePath;  //!< `LogLocation` + "ip2nation.csv"
    //! The data folder (which may hold the user's ip2nation.sql): countries asked for and no
    //! table there, it is built first (logs::EnsureCountryTable). Empty: the table at
    //! `countryTablePath` is used as it is.
    std::string countryDumpFolder;
    //! The country data installed with the program (analysis::FindCountryDataFolder).
    std::string countryData;
    std::string tempFolder;        //!< the system temporary folder; empty: $TMPDIR or /tmp
    unsigned threads = 0;          //!< 0: one per core
    //! The answer to the country question when it is given in advance (the
    //! command line's --countries): the question is not asked.
    std::optional<bool> countries;
    //! After a cancel, the combined log is still written with the logs converted
    //! so far (the window's Cancel); false keeps the earlier combined log (an
    //! interrupted command).
    bool writeAfterCancel = true;
    InflateLimits limits;
    //! Free space the temporary folder keeps while records are spilled there.
    std::uint64_t reserveBytes = std::uint64_t(64) << 20;
    //! Records of a log that waits for its turn are kept in memory up to this
    //! size, then spilled to the working folder.
    std::size_t partMemory = 16u << 20;
};

//! Something the user should know about one file: left out, partly read.
struct FileNote {
    std::string file;  //!< the user's path; a zip member as "archive.zip (member)"
    std::string text;
    bool leftOut = false;
};

struct LocalIngestResult {
    std::uint64_t sourceFiles = 0;     //!< files found below the folder
    std::uint64_t workingFiles = 0;    //!< logs to read (a zip counts once per member)
    std::uint64_t convertedFiles = 0;  //!< logs whose records are in the combined log
    std::uint64_t failedFiles = 0;     //!< files and members left out, each named in `notes`
    std::uint64_t records = 0;
    std::uint64_t malformedLines = 0;  //!< lines skipped inside logs that were read
    std::uint64_t bytesRead = 0;       //!< text bytes of the logs read
    bool countriesTagged = false;
    bool cancelled = false;
    bool written = false;         //!< the combined log was replaced or added to
    bool appended = false;        //!< only the new files' records were added to it
    std::uint64_t keptFiles = 0;  //!< files of the earlier run whose records were kept as they were
    std::vector<FileNote> notes;
};

inline constexpr std::string_view kCountryQuestion =
    "Do you want to include visitors countries report? This may take a long time.";

//! Ingests `request.sourceFolder` into `request.combinedLogPath`. Status texts,
//! the country question and the cancel flag go through `context`; every note
//! is also passed to `context.logError`. Throws IoError before any question
//! when the folder is missing or holds no log files, or when the combined log
//! cannot be written (the earlier one is kept).
LocalIngestResult ProcessFiles(const LocalIngestRequest& request, OperationContext& context);

//! The notes of a run as a message: a line per file, the first `shown` of them.
std::string NotesText(const LocalIngestResult& result, std::size_t shown = 10);

//! The closing summary of a run, one line, for a status bar or a terminal.
std::string IngestSummary(const LocalIngestResult& result, const std::string& target);

}  // namespace vantorial::sources
