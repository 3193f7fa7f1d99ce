#include "sources/sync/fetch_store.hpp"

#include "logs/parallel.hpp"
#include "sources/work_folder.hpp"

#include <algorithm>
#include <atomic>
#include <set>
#include <unistd.h>

namespace vantorial::sources {
namespace {

std::string progressText(std::uint64_t done, std::uint64_t total) {
    return std::to_string(done) + " files downloaded. " + std::to_string(total - done) + " remaining.";
}

// One log of a batch: its fetched body in an unnamed file, then its storing.
struct Job {
    int fd = -1;
    std::string sinkError;
    StoredLog stored;
    std::string note;
    ~Job() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

DownloadResult FetchAndStore(const DownloadRequest& request, OperationContext& context, const BatchFetch& fetch,
                             const std::function<FetchedLogVariant(const std::string&)>& variantOf) {
    DownloadResult result;
    context.clearCancel();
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
        WorkingFolder work(request.tempFolder.empty() ? SystemTempFolder() : request.tempFolder, 64u << 20);
        const unsigned threads = request.threads ? request.threads : logs::hardwareThreads();
        const std::size_t batchSize = static_cast<std::size_t>(std::max(1, request.parallelFetches)) * 4;
        std::atomic<bool> stop{false};
        std::uint64_t done = 0;
        for (std::size_t from = 0; from < fresh.size() && !context.cancelled() && !result.unauthorized;
             from += batchSize) {
            const std::size_t n = std::min(batchSize, fresh.size() - from);
            std::vector<Job> jobs(n);
            std::vector<ObjectFetch> fetches(n);
            for (std::size_t i = 0; i < n; ++i) {
                Job& job = jobs[i];
                job.fd = work.createSpill();
                fetches[i].name = fresh[from + i];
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
            fetch(fetches, request.parallelFetches);
            // Store the fetched bodies on all cores.
            std::atomic<std::size_t> next{0};
            auto storeAll = [&] {
                for (std::size_t i; (i = next++) < n;) {
                    Job& job = jobs[i];
                    const ObjectFetch& f = fetches[i];
                    if (f.cancelled) {
                        job.stored.cancelled = true;
                        continue;
                    }
                    if (f.unauthorized) continue;
                    if (!f.ok) {
                        job.note = PrintableName(f.name) + ": could not be fetched: " +
                                   (job.sinkError.empty() ? f.error : job.sinkError);
                        continue;
                    }
                    StoreLogRequest r;
                    r.remoteName = f.name;
                    r.localLogPath = LocalLogPath(request.place, f.name);
                    r.variant = variantOf(f.name);
                    r.countries = request.countries;
                    r.cancel = &stop;
                    job.stored = StoreFetchedLog(job.fd, r);
                    job.note = StoredLogNote(r, job.stored);
                }
            };
            // Logs differ in size: each thread takes the next log not yet taken.
            const unsigned workers = unsigned(std::min<std::size_t>(threads, n));
            logs::parallelFor(workers, workers, [&](std::size_t, std::size_t) { storeAll(); });
            for (std::size_t i = 0; i < n; ++i) {
                const Job& job = jobs[i];
                const ObjectFetch& f = fetches[i];
                result.bytes += f.bytes;
                if (job.stored.cancelled) {
                    result.cancelled = true;
                    continue;
                }
                if (f.unauthorized) {
                    if (!result.unauthorized) result.unauthorizedReason = f.error;
                    result.unauthorized = true;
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
