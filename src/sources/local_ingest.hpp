// Local folder ingestion: every file below a folder (gzip and zip archives
// inflated on the way) is recognised as a CloudFront-style W3C log, an S3
// server access log or a Common Log Format log, converted to canonical records,
// optionally tagged with countries, and written as one combined log.
//
// Stage 2 gathers the files into a private working folder, Stage 3 converts
// them, then the country pass runs if the user wants it. Files are handled on
// all cores, records are streamed through part files, and the combined log is
// written through a temporary file and a rename; the working folder is removed
// at the end.
#pragma once

#include "logs/operation_context.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vantorial::sources {

struct LocalIngestRequest {
    std::string sourceFolder;      //!< the endpoint's `Folder`
    std::string combinedLogPath;   //!< where "combined.log" goes (its folder is created)
    std::string countryTablePath;  //!< `LogLocation` + "ip2nation.csv"
    std::string tempFolder;        //!< the system temporary folder; empty: $TMPDIR or /tmp
    unsigned threads = 0;          //!< 0: one per core
    //! The answer to the country question when it is given in advance (the command
    //! line's --countries): the question is not asked and records are tagged as
    //! they are converted.
    std::optional<bool> countries;
};

struct LocalIngestResult {
    std::uint64_t sourceFiles = 0;
    std::uint64_t workingFiles = 0;
    std::uint64_t convertedFiles = 0;
    std::uint64_t failedFiles = 0;  //!< left out after an error (named in the error log)
    std::uint64_t records = 0;
    std::uint64_t bytesRead = 0;    //!< uncompressed bytes of the working files
    bool countriesTagged = false;
    bool cancelled = false;
};

inline constexpr std::string_view kCountryQuestion =
    "Do you want to include visitors countries report? This may take a long time.";

//! Ingests `request.sourceFolder` into `request.combinedLogPath`. Status texts,
//! the country question and the cancel flag go through `context`; a file that
//! fails to convert is named (with its line) through `context.logError` and left
//! out. Throws IoError when the combined log cannot be written.
LocalIngestResult ProcessFiles(const LocalIngestRequest& request, OperationContext& context);

}  // namespace vantorial::sources
