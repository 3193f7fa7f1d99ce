#include "analysis/analysis_run.hpp"

#include "logs/country.hpp"
#include "logs/country_sources.hpp"
#include "analysis/template_folder.hpp"

#include <filesystem>
#include "sources/amazon/amazon_download.hpp"
#include "sources/amazon/amazon_source.hpp"
#include "sources/rackspace/rackspace_source.hpp"
#include "sources/sync/combine.hpp"
#include "workspace/store_folders.hpp"

#include "logs/canonical.hpp"
#include "logs/hex.hpp"
#include "query/log_query.hpp"
#include "report/catalogue.hpp"
#include "report/statistics.hpp"
#include "workspace/provider_commands.hpp"
#include "workspace/store_folders.hpp"

namespace vantorial::analysis {

using workspace::TreeNode;

ProviderKind DispatchAnalyze(const TreeNode* focused) {
    if (!focused || focused->data.DefaultItemType != 0 || !focused->parent()) return ProviderKind::None;
    const std::string& type = focused->parent()->data.Folder;
    if (type == workspace::kLocalStorage) return ProviderKind::Local;
    if (type == workspace::kRackspaceCloud) return ProviderKind::Rackspace;
    if (type == workspace::kAmazonCloud) return ProviderKind::Amazon;
    return ProviderKind::Unknown;
}

std::string CombinedLogOf(const TreeNode& endpoint, std::string_view LogLocation) {
    return workspace::CombinedLogPathOf(endpoint, LogLocation);
}

ReportSource ReportSourceOf(const TreeNode& endpoint, std::string_view LogLocation) {
    const workspace::TTreeData& provider = endpoint.parent()->data;
    ReportSource source;
    source.EndpointName = provider.Subject + "/" + workspace::EndpointTitle(endpoint);
    source.LogFile = CombinedLogOf(endpoint, LogLocation);
    if (provider.Folder == workspace::kAmazonCloud)
        // An Amazon endpoint with a log-name stem holds CloudFront logs.
        source.StatType = endpoint.data.StoreID.empty() ? report::StatType::S3Access : report::StatType::CloudFront;
    else
        source.StatType = report::StatType::Other;
    return source;
}

namespace {
std::string firstRecordText(const std::string& query) {
    auto rs = query::LogQuery::Execute(query, query::InputFormat::W3C);
    std::string day;
    if (!rs->atEnd()) day = rs->getRecord().toString();
    rs->close();
    return day;
}

// The date range and the URL once the combined log is in place.
void finish(RunOutcome& out, const RunSettings& settings) {
    DateRange range = ReadDateRange(out.combinedLogPath);
    out.firstDay = range.first;
    out.lastDay = range.last;
    if (out.firstDay.empty()) out.message = kNoLogsFound;
    else out.reportUrl = FirstReportUrl(settings.templateFolder, out.firstDay, out.lastDay);
}
}  // namespace

DateRange ReadDateRange(const std::string& combinedLogPath) {
    DateRange r;
    r.first = firstRecordText(report::FirstDayQuery(combinedLogPath));
    if (!r.first.empty()) r.last = firstRecordText(report::LastDayQuery(combinedLogPath));
    return r;
}

RunOutcome FilesAnalyze(const TreeNode& node, const RunSettings& settings, OperationContext& context) {
    RunOutcome out;
    if (node.level() != 1) return out;
    workspace::AdoptEarlierStoreFolder(node, settings.LogLocation, context);
    out.combinedLogPath = CombinedLogOf(node, settings.LogLocation);
    if (!settings.Offline) {
        // Said before ingestion asks its question: a folder that is gone or empty has
        // nothing to report on, and the stored log is left as it is.
        if (std::string problem = workspace::LocalFolderProblem(node.data.Folder); !problem.empty()) {
            out.message = std::move(problem);
            return out;
        }
        out.stagesRan = true;
        sources::LocalIngestRequest request;  // no answer given: the question is asked
        request.sourceFolder = node.data.Folder;
        request.combinedLogPath = out.combinedLogPath;
        request.countryTablePath = logs::CountryTablePath(settings.LogLocation);
        request.countryDumpFolder = settings.dataFolder.empty() ? settings.LogLocation : settings.dataFolder;
        request.countryData = FindCountryDataFolder();
        request.tempFolder = settings.tempFolder;
        request.threads = settings.threads;
        try {
            out.ingest = sources::ProcessFiles(request, context);
        } catch (const std::exception& e) {
            // The run ends here, told and logged: reporting on the earlier log would
            // pass a failure (a full disk, a folder without logs) off as success.
            context.logError(std::string("Local folder ingestion of ") + node.data.Folder + ": " + e.what());
            out.message = std::string("The logs of ") + node.data.Folder + " could not be analyzed: " + e.what();
            return out;
        }
        // Files left out or read in part are named to the user, not only in the error log.
        if (!out.ingest.notes.empty()) out.notes = sources::NotesText(out.ingest);
    }
    finish(out, settings);
    return out;
}

RunOutcome CloudAnalyze(const TreeNode& node, const RunSettings& settings, OperationContext& context) {
    RunOutcome out;
    if (node.level() != 1) return out;
    // Logs stored before each region had a folder of its own move there first.
    workspace::AdoptRegionlessStoreFolder(node, settings.LogLocation, context);
    out.combinedLogPath = CombinedLogOf(node, settings.LogLocation);
    if (!settings.Offline) {
        out.stagesRan = true;
        const bool go = DispatchAnalyze(&node) == ProviderKind::Rackspace
                            ? RackspaceStages(node, settings, context, out)
                            : AmazonStages(node, settings, context, out);
        if (!go) return out;
    }
    finish(out, settings);
    return out;
}

namespace {

// The problems of a run, named to the user after it.
struct Problems {
    OperationContext& context;
    std::vector<std::string> lines;
    void add(std::string text, bool log = true) {
        if (log) context.logError(text);
        lines.push_back(std::move(text));
    }
    void tell(const TreeNode& node, RunOutcome& out) const {
        if (lines.empty()) return;
        std::string text = std::to_string(lines.size()) + (lines.size() == 1 ? " problem" : " problems") +
                           " with the logs of " + workspace::EndpointTitle(node) + ":";
        for (std::size_t i = 0; i < lines.size() && i < 10; ++i) text += "\n" + lines[i];
        if (lines.size() > 10) text += "\n... and " + std::to_string(lines.size() - 10) + " more, listed in the error log.";
        out.notes = text;
    }
};

// Stage 2's request, every record tagged with its country when a table is there.
sources::DownloadRequest downloadRequest(const sources::StorePlace& place, const sources::FileList& list,
                                         const RunSettings& settings, OperationContext& context) {
    sources::DownloadRequest request;
    request.place = place;
    request.fileList = list;
    request.tempFolder = settings.tempFolder;
    request.threads = settings.threads;
    request.parallelFetches = settings.parallelFetches;
    const std::string tablePath = logs::CountryTablePath(settings.LogLocation);
    try {
        // A fresh install: the table is built from the dump in the data folder or the country data
        // installed with the program.
        logs::EnsureCountryTable(
            settings.dataFolder.empty() ? settings.LogLocation : settings.dataFolder, tablePath,
            FindCountryDataFolder(),
            [&context](double) {
                context.pump();
                return !context.cancelled();
            },
            [&context] { context.status("Building the country table..."); });
    } catch (const std::exception& e) {
        context.logError(std::string("The country table could not be built: ") + e.what());
    }
    try {
        request.countries = logs::CountryTableFor(tablePath);
    } catch (const std::exception& e) {
        context.logError(std::string("Countries are not tagged: ") + e.what());
    }
    return request;
}

void countDownload(const sources::DownloadResult& d, CloudCounts& counts, Problems& problems, bool first) {
    if (first) {
        counts.listed = d.listed;
        counts.alreadyStored = d.alreadyStored;
    }
    counts.fetched += d.fetched;
    counts.failedLogs += d.failed;
    counts.bytes += d.bytes;
    for (const std::string& n : d.notes) problems.add(n, false);
}

// After Stage 1: with no log on the selected days (or a listing cancelled before
// it found any) there is nothing to combine, and a combined log of nothing would
// replace the endpoint's log and the report on it. Both stay; false ends the run.
bool logsListed(const sources::FileList& list, OperationContext& context, RunOutcome& out) {
    if (!list.names.empty()) return true;
    if (!context.cancelled()) out.message = kNoLogsFound;
    return false;
}

// Stage 3.
void combineStage(const sources::StorePlace& place, const sources::FileList& list, OperationContext& context,
                  RunOutcome& out, Problems& problems) {
    context.status("Stage 3: Analyzing log files...");
    sources::CombineRequest combine;
    combine.place = place;
    combine.fileList = list;
    const sources::CombineResult c = sources::Combine(combine, context);
    out.cloud.combined = c.combinedLogs;
    out.ingest.records = c.records;
    for (const auto& n : c.notes)
        if (n.leftOut) problems.add(n.remoteName + ": " + n.text, false);
    context.status("Stage 3: Log files analyzed");
}

}  // namespace

bool AmazonStages(const TreeNode& node, const RunSettings& settings, OperationContext& context, RunOutcome& out) {
    const s3::ServiceConfig service = settings.s3 ? *settings.s3 : sources::AmazonServiceFor(context);
    CloudCounts& counts = out.cloud;
    Problems problems{context, {}};
    // Stage 1. The Amazon policy goes on past a failed stage, but never hides it.
    sources::FileList list;
    try {
        list.names = sources::AmazonGetFileList(node, context, service);
    } catch (const std::exception& e) {
        // Without the list, a combined log of nothing would replace the one the
        // store already has: the report opens on that one instead.
        ++counts.failedStages;
        out.notes = std::string("The logs of ") + node.data.Subject + " could not be listed, so the report shows " +
                    "the logs stored before: " + e.what();
        context.logError(out.notes);
        return true;
    }
    if (!logsListed(list, context, out)) return false;
    sources::StorePlace place;
    place.amazon = true;
    place.providerFolder = workspace::ProviderStoreFolder(*node.parent(), settings.LogLocation);
    place.bucket = std::string(logs::BucketOfEndpoint(node.data.Subject));
    place.endpointFolder = workspace::EndpointStoreFolder(node, settings.LogLocation);

    // Stage 2.
    const sources::DownloadRequest request = downloadRequest(place, list, settings, context);
    try {
        countDownload(sources::AmazonDownloadFiles(node, request, context, service), counts, problems, true);
    } catch (const std::exception& e) {
        ++counts.failedStages;
        problems.add(std::string("The logs of ") + node.data.Subject + " could not be fetched: " + e.what());
    }
    combineStage(place, list, context, out, problems);
    problems.tell(node, out);
    return true;
}

bool RackspaceStages(const TreeNode& node, const RunSettings& settings, OperationContext& context, RunOutcome& out) {
    const rackspace::ServiceConfig service = settings.rackspace ? *settings.rackspace : sources::RackspaceServiceFor(context);
    TreeNode& provider = *node.parent();  // its token is renewed after a refusal
    CloudCounts& counts = out.cloud;
    Problems problems{context, {}};
    // A refused token: authenticate again, once per stage. False ends the run.
    auto reauthenticate = [&](const std::string& stage, const std::string& reason, bool& renewed) {
        if (renewed) {
            ++counts.failedStages;
            out.message = "The logs of " + node.data.Subject + " could not be " + stage +
                          ": the service refused the new token too: " + reason;
            context.logError(out.message);
            return false;
        }
        renewed = true;
        context.status(kReauthenticating);
        try {
            sources::RackspaceAuthenticate(provider, context, service);
        } catch (const std::exception& e) {
            ++counts.failedStages;
            out.message = "The token of " + provider.data.Subject + " expired and authentication failed: " + e.what();
            context.logError(out.message);
            return false;
        }
        return true;
    };

    // Stage 1.
    sources::FileList list;
    for (bool renewed = false;;) {
        try {
            list.names = sources::RackspaceGetFileList(node, context, service);
            break;
        } catch (const rackspace::RackspaceError& e) {
            if (e.kind() == rackspace::ErrorKind::Unauthorized) {
                if (!reauthenticate("listed", e.what(), renewed)) return false;
                continue;
            }
            // As for Amazon: the report opens on the logs stored before, and says so.
            ++counts.failedStages;
            out.notes = std::string("The logs of ") + node.data.Subject + " could not be listed, so the report shows " +
                        "the logs stored before: " + e.what();
            context.logError(out.notes);
            return true;
        }
    }
    if (!logsListed(list, context, out)) return false;
    sources::StorePlace place;
    place.amazon = false;
    place.providerFolder = workspace::ProviderStoreFolder(provider, settings.LogLocation);
    place.endpointFolder = workspace::EndpointStoreFolder(node, settings.LogLocation);

    // Stage 2; after a refusal it runs again whole, skipping the logs stored meanwhile.
    const sources::DownloadRequest request = downloadRequest(place, list, settings, context);
    bool first = true;
    for (bool renewed = false;;) {
        try {
            const sources::DownloadResult d = sources::RackspaceDownloadFiles(node, request, context, service);
            countDownload(d, counts, problems, first);
            first = false;
            if (d.unauthorized && !d.cancelled) {
                if (!reauthenticate("fetched", d.unauthorizedReason, renewed)) {
                    // The logs stored so far stay; the ones refused are told by the message.
                    counts.failedLogs += d.listed - d.alreadyStored - d.fetched - d.failed;
                    return false;
                }
                continue;
            }
        } catch (const std::exception& e) {
            ++counts.failedStages;
            problems.add(std::string("The logs of ") + node.data.Subject + " could not be fetched: " + e.what());
        }
        break;
    }
    combineStage(place, list, context, out, problems);
    problems.tell(node, out);
    return true;
}

std::string FileUrl(std::string_view path) {
    std::string url = "file://";
    for (unsigned char c : path) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
        if (keep) {
            url.push_back(static_cast<char>(c));
        } else {
            url.push_back('%');
            logs::AppendHexByte(url, c);
        }
    }
    return url;
}

std::string FirstReportUrl(const std::string& templateFolder, std::string_view firstDay, std::string_view lastDay) {
    std::string folder = templateFolder;
    if (folder.empty() || folder.back() != '/') folder.push_back('/');
    std::string url = FileUrl(folder + "index.html");
    url += "?page=1&d1=";
    url += firstDay;
    url += "&d2=";
    url += lastDay;
    url += "&d3=";
    url += firstDay;
    url += "&d4=";
    url += lastDay;
    url += "&time=0";
    return url;
}

}  // namespace vantorial::analysis
