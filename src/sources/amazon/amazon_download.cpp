#include "sources/amazon/amazon_download.hpp"

#include "logs/canonical.hpp"
#include "logs/error.hpp"
#include "sources/sync/store_log.hpp"
#include "sources/work_folder.hpp"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <unistd.h>

namespace vantorial::sources {
namespace {

std::string progressText(std::uint64_t done, std::uint64_t total) {
    return std::to_string(done) + " files downloaded. " + std::to_string(total - done) + " remaining.";
}

// One log of a batch: its fetched body in an unnamed file, then its storing.
struct Job {
    std::string key;
    int fd = -1;
    std::string sinkError;
    StoredLog stored;
    std::string note;
    ~Job() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

DownloadResult AmazonDownloadFiles(const workspace::TreeNode& Node, const DownloadRequest& request,
                                   OperationContext& context, const s3::ServiceConfig& service) {
    DownloadResult result;
    context.clearCancel();
    if (!Node.parent()) throw Error("not an endpoint: " + Node.data.Subject);
    const workspace::TreeNode& provider = *Node.parent();
    const std::string bucket(logs::BucketOfEndpoint(Node.data.Subject));
    auto note = [&](std::string text) {
        context.logError(text);
        result.notes.push_back(std::move(text));
    };

    context.status("Stage 2: Checking existing Logs");
    std::set<std::string> distinct(request.fileList.names.begin(), request.fileList.names.end());
    result.listed = distinct.size();
    RemoveStaleStoreTemporaries(request.place, request.fileList);
    const std::vector<std::string> fresh = NewLogs(request.place, request.fileList);
    result.alreadyStored = result.listed - fresh.size();

    context.status("Stage 2: Downloading new Logs");
    if (!fresh.empty()) {
        s3::Client client({provider.data.Subject, provider.data.EntryID}, service);
        const std::string region = Node.data.Folder == "us-classic" ? "us-east-1" : Node.data.Folder;
        if (!region.empty()) client.SetRegion(bucket, region);
        WorkingFolder work(request.tempFolder.empty() ? SystemTempFolder() : request.tempFolder, 64u << 20);
        const unsigned threads = request.threads ? request.threads : std::max(1u, std::thread::hardware_concurrency());
        const std::size_t batchSize = static_cast<std::size_t>(std::max(1, request.parallelFetches)) * 4;
        std::atomic<bool> stop{false};
        std::uint64_t done = 0;
        for (std::size_t from = 0; from < fresh.size() && !context.cancelled(); from += batchSize) {
            const std::size_t n = std::min(batchSize, fresh.size() - from);
            std::vector<Job> jobs(n);
            std::vector<s3::Fetch> fetches(n);
            for (std::size_t i = 0; i < n; ++i) {
                Job& job = jobs[i];
                job.key = fresh[from + i];
                job.fd = work.createSpill();
                fetches[i].bucket = bucket;
                fetches[i].key = job.key;
                fetches[i].sink = [&work, &job](const char* p, std::size_t size) {
                    try {
                        work.writeSpill(job.fd, p, size);
                        return true;
                    } catch (const std::exception& e) {
                        job.sinkError = e.what();
                        return false;
                    }
                };
            }
            client.GetObjects(fetches, request.parallelFetches);
            // Store the fetched bodies on all cores.
            std::atomic<std::size_t> next{0};
            auto storeAll = [&] {
                for (std::size_t i; (i = next++) < n;) {
                    Job& job = jobs[i];
                    const s3::Fetch& f = fetches[i];
                    if (f.error) {
                        if (f.error->kind() == s3::ErrorKind::Cancelled) {
                            job.stored.cancelled = true;
                            continue;
                        }
                        job.note = PrintableName(job.key) + ": could not be fetched: " +
                                   (job.sinkError.empty() ? std::string(f.error->what()) : job.sinkError);
                        continue;
                    }
                    StoreLogRequest r;
                    r.remoteName = job.key;
                    r.localLogPath = LocalLogPath(request.place, job.key);
                    r.variant = AmazonVariantOf(job.key);
                    r.countries = request.countries;
                    r.cancel = &stop;
                    job.stored = StoreFetchedLog(job.fd, r);
                    job.note = StoredLogNote(r, job.stored);
                }
            };
            std::vector<std::thread> pool;
            for (unsigned t = 1; t < std::min<std::size_t>(threads, n); ++t) pool.emplace_back(storeAll);
            storeAll();
            for (auto& t : pool) t.join();
            for (std::size_t i = 0; i < n; ++i) {
                const Job& job = jobs[i];
                result.bytes += fetches[i].bytes;
                if (job.stored.cancelled) {
                    result.cancelled = true;
                    continue;
                }
                if (job.stored.stored) ++result.fetched;
                else ++result.failed;
                if (!job.note.empty()) note(job.note);
                context.status(progressText(++done, fresh.size()));
                context.progress("Stage 2: fetching logs", done, fresh.size(), result.bytes);
            }
            context.pump();
        }
        if (context.cancelled()) result.cancelled = true;
    }
    context.status("Stage 2: Files downloaded");
    return result;
}

}  // namespace vantorial::sources
