/*
 * Downloads an endpoint's log objects from Amazon S3. The endpoint node names the bucket and
 * region, and its parent provider node supplies the credentials. FetchAndStore drives the download
 * in batches through the fetch callback. That callback copies each batch into s3::Fetch entries,
 * fetches them in parallel, and writes each object's bytes, success, cancel state and error text
 * back.
 */
#include "sources/amazon/amazon_download.hpp"

#include "logs/canonical.hpp"
#include "logs/error.hpp"

namespace vantorial::sources {

DownloadResult AmazonDownloadFiles(const workspace::TreeNode& Node, const DownloadRequest& request,
                                   OperationContext& context, const s3::ServiceConfig& service) {
    // Only an endpoint node has a parent provider, so a node without one is refused before any
    // client exists.
    if (!Node.parent()) throw Error("not an endpoint: " + Node.data.Subject);
    const workspace::TreeNode& provider = *Node.parent();
    const std::string bucket(logs::BucketOfEndpoint(Node.data.Subject));
    std::unique_ptr<s3::Client> client;  // made for the first batch
    auto fetch = [&](std::span<ObjectFetch> batch, int parallel) {
        if (!client) {
            client = std::make_unique<s3::Client>(s3::Credentials{provider.data.Subject, provider.data.EntryID}, service);
            // The "us-classic" folder stands for us-east-1; an empty folder sets no region for the
            // bucket.
            const std::string region = Node.data.Folder == "us-classic" ? "us-east-1" : Node.data.Folder;
            if (!region.empty()) client->SetRegion(bucket, region);
        }
        std::vector<s3::Fetch> fetches(batch.size());
        for (std::size_t i = 0; i < batch.size(); ++i) {
            fetches[i].bucket = bucket;
            fetches[i].key = batch[i].name;
            fetches[i].sink = batch[i].sink;
        }
        client->GetObjects(fetches, parallel);
        // Results go back by index. The cancelled flag and error text are set only for an entry
        // whose fetch reported an error.
        for (std::size_t i = 0; i < batch.size(); ++i) {
            ObjectFetch& o = batch[i];
            o.bytes = fetches[i].bytes;
            o.ok = !fetches[i].error;
            if (fetches[i].error) {
                o.cancelled = fetches[i].error->kind() == s3::ErrorKind::Cancelled;
                o.error = fetches[i].error->what();
            }
        }
    };
    return FetchAndStore(request, context, fetch, [](const std::string& key) { return AmazonVariantOf(key); });
}

}  // namespace vantorial::sources
