// The Analyze command: which endpoint and provider it runs for, the stages of
// each provider kind with their error policy, the first and last day of the
// endpoint's combined log, and the first report URL. The window owns the state
// (the analysed endpoint, Work Offline, the browser) and calls these.
#pragma once

#include "logs/operation_context.hpp"
#include "report/stat_type.hpp"
#include "sources/local_ingest.hpp"
#include "sources/rackspace/rackspace_client.hpp"
#include "sources/s3/s3_client.hpp"

#include <cstdint>
#include <optional>
#include "workspace/workspace_tree.hpp"

#include <string>
#include <string_view>

namespace vantorial::analysis {

inline constexpr std::string_view kSelectEndpointFirst = "Please select Endpoint first.";
inline constexpr std::string_view kNoLogsFound = "No logs found at the endpoint on selected dates";
inline constexpr std::string_view kReauthenticating = "Authentication expired. Reauthenticating...";

enum class ProviderKind { None, Local, Rackspace, Amazon, Unknown };

//! The provider kind of an endpoint node, from its parent's provider type text;
//! None for no node or a provider node (the caller shows kSelectEndpointFirst).
ProviderKind DispatchAnalyze(const workspace::TreeNode* focused);

//! What the stages of a cloud endpoint did.
struct CloudCounts {
    std::uint64_t listed = 0;         //!< logs the file list names
    std::uint64_t alreadyStored = 0;
    std::uint64_t fetched = 0;        //!< fetched and stored by this run
    std::uint64_t failedLogs = 0;     //!< listed but not stored (named in the notes)
    std::uint64_t failedStages = 0;   //!< a listing or fetch stage that failed as a whole
    std::uint64_t combined = 0;       //!< logs in the combined log
    std::uint64_t bytes = 0;          //!< bytes fetched
};

struct RunSettings {
    std::string LogLocation;     //!< ends with "/"
    //! Holds the "ip2nation.sql" dump a missing country table is built from; empty: LogLocation.
    std::string dataFolder;
    bool Offline = false;        //!< Work Offline: no stage runs
    std::string templateFolder;  //!< the folder holding index.html
    std::string tempFolder;      //!< for local ingestion; empty: $TMPDIR or /tmp
    unsigned threads = 0;
    //! The S3 service (tests, the command line); unset: the environment's, with
    //! the context's cancel check.
    std::optional<s3::ServiceConfig> s3;
    //! The Rackspace services (tests, the command line); unset: the environment's,
    //! with the context's cancel check.
    std::optional<rackspace::ServiceConfig> rackspace;
    int parallelFetches = 8;  //!< cloud logs fetched at once
};

struct RunOutcome {
    std::string combinedLogPath;
    std::string firstDay, lastDay;  //!< "yyyy-mm-dd"; empty when the log holds no record
    std::string reportUrl;          //!< to load into the report view; empty when there is nothing to show
    std::string message;            //!< to show in a message box; empty when none
    std::string notes;              //!< files left out or read in part, to show the user; empty when none
    bool stagesRan = false;
    sources::LocalIngestResult ingest;  //!< local folders; `records` also for cloud endpoints
    CloudCounts cloud;
};

//! The run for a local-folder endpoint: ingestion (unless offline; its errors
//! are logged and dropped), then the date range and the first report URL. Online,
//! a source folder that is missing, not a folder, unreadable or without any file
//! ends the run first with workspace::LocalFolderProblem's message.
//! Throws when the combined log cannot be read (for instance offline before any run).
RunOutcome FilesAnalyze(const workspace::TreeNode& node, const RunSettings& settings, OperationContext& context);

//! The run for a cloud endpoint. Offline it reports on the stored combined log.
//! Online, for an Amazon endpoint: Stage 1 lists its logs day by day, Stage 2
//! fetches and stores the new ones, Stage 3 combines the listed ones; a failed
//! stage or log does not end the run, but is named in `notes`. For a Rackspace
//! endpoint the same, except that a token the service refuses (401) in Stage 1
//! or Stage 2 makes the run say kReauthenticating, authenticate the provider
//! again (its `StoreID` and `Restore` change) and run that stage once more; a
//! failed authentication or a second refusal ends the run with a message. A Stage 1
//! that lists no log ends the run before Stage 3 with kNoLogsFound (nothing when it
//! was cancelled): the stored combined log stays as it was, and no report URL is given.
RunOutcome CloudAnalyze(const workspace::TreeNode& node, const RunSettings& settings, OperationContext& context);

//! Stages 1 to 3 of a Rackspace endpoint (the online part of CloudAnalyze); false
//! when the run ends here (`out.message` says why).
bool RackspaceStages(const workspace::TreeNode& node, const RunSettings& settings, OperationContext& context,
                     RunOutcome& out);

//! Stages 1 to 3 of an Amazon endpoint (the online part of CloudAnalyze); false
//! when the run ends here (`out.message` says why, when anything is to be said).
bool AmazonStages(const workspace::TreeNode& node, const RunSettings& settings, OperationContext& context,
                  RunOutcome& out);

//! The first and last day of a combined log, from the date-range queries.
struct DateRange {
    std::string first, last;
};
DateRange ReadDateRange(const std::string& combinedLogPath);

//! "file://" + the template's path + "?page=1&d1=FIRST&d2=LAST&d3=FIRST&d4=LAST&time=0".
std::string FirstReportUrl(const std::string& templateFolder, std::string_view firstDay, std::string_view lastDay);

//! A file URL of an absolute local path, with the characters a URL cannot hold percent-encoded.
std::string FileUrl(std::string_view path);

//! The endpoint's combined log path (workspace::CombinedLogPathOf): its store folder + "/combined.log".
std::string CombinedLogOf(const workspace::TreeNode& endpoint, std::string_view LogLocation);

//! What the report view hands to the page builder for the analysed endpoint.
struct ReportSource {
    std::string EndpointName;  //!< provider subject + "/" + workspace::EndpointTitle, the report's header
    std::string LogFile;       //!< the endpoint's combined log
    report::StatType StatType = report::StatType::Other;
};
ReportSource ReportSourceOf(const workspace::TreeNode& endpoint, std::string_view LogLocation);

}  // namespace vantorial::analysis
