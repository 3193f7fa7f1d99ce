#include "sources/amazon/amazon_source.hpp"

#include "logs/canonical.hpp"
#include "logs/civil_date.hpp"
#include "logs/error.hpp"
#include "sources/rackspace/rackspace_source.hpp"
#include "workspace/provider_commands.hpp"
#include "workspace/tree_data.hpp"

#include <cmath>
#include <cstdio>

namespace vantorial::sources {
namespace {

using workspace::TreeNode;

// The prefixes of a provider's `StoreID`, comma text (a quoted item may hold
// commas and spaces, "" inside standing for one quote).
std::vector<std::string> prefixesOf(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= text.size()) {
        std::string item;
        if (i < text.size() && text[i] == '"') {
            for (++i; i < text.size(); ++i) {
                if (text[i] == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        item += '"';
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                item += text[i];
            }
            while (i < text.size() && text[i] != ',') ++i;
        } else {
            while (i < text.size() && text[i] != ',') item += text[i++];
        }
        if (!item.empty()) out.push_back(item);
        ++i;  // the comma
    }
    return out;
}

s3::Client clientFor(const TreeNode& provider, const s3::ServiceConfig& service) {
    return s3::Client({provider.data.Subject, provider.data.EntryID}, service);
}

}  // namespace

std::string AmazonLogStem(std::string_view key) {
    const auto slash = key.find('/');
    const auto dot = key.find('.');
    const std::size_t s = slash == std::string_view::npos ? 0 : slash + 1;  // 1-based positions
    const std::size_t d = dot == std::string_view::npos ? 0 : dot + 1;
    if (d <= s) return {};
    return std::string(key.substr(s, d - s));
}

std::string AmazonRegionText(const std::string& region) {
    return region.empty() || region == "us-east-1" ? "us-classic" : region;
}

s3::ServiceConfig AmazonServiceFor(OperationContext& context) {
    s3::ServiceConfig config = s3::ServiceConfig::FromEnvironment();
    config.http.cancelled = [&context] {
        context.pump();
        return context.cancelled();
    };
    return config;
}

void AmazonLoadEndpoints(workspace::WorkspaceTree& tree, TreeNode& Node, OperationContext& context,
                         const s3::ServiceConfig& service) {
    while (Node.childCount() > 0) tree.remove(*Node.child(Node.childCount() - 1));
    context.clearCancel();
    s3::Client client = clientFor(Node, service);
    const std::vector<std::string> buckets = client.ListBuckets();
    context.status("Loading Endpoints...");
    const std::vector<std::string> prefixes = prefixesOf(Node.data.StoreID);
    const double now = workspace::NowDateTime();
    for (const std::string& bucket : buckets) {
        for (const std::string& prefix : prefixes) {
            if (context.cancelled()) return;
            context.pump();
            s3::ListPage page = client.ListObjects(bucket, {.prefix = prefix, .marker = {}, .delimiter = {}, .maxKeys = 1000});
            if (page.objects.empty()) continue;
            std::string region;
            try {
                region = client.GetBucketLocation(bucket);
            } catch (const s3::S3Error& e) {
                if (e.kind() == s3::ErrorKind::Cancelled || e.kind() == s3::ErrorKind::NoConnection) throw;
                region.clear();  // an error answer is no location
            }
            workspace::TTreeData d = workspace::NewEndpointRecord(now);
            d.Subject = bucket + "/" + prefix;
            d.Folder = AmazonRegionText(region);
            d.EntryID = prefix;
            d.StoreID = AmazonLogStem(page.objects.front().key);
            tree.appendChild(Node, std::move(d));
            tree.expandAll();
        }
    }
    context.status("Endpoints Loaded");
}

std::vector<std::string> AmazonGetFileList(const TreeNode& Node, OperationContext& context,
                                           const s3::ServiceConfig& service, int pageSize) {
    std::vector<std::string> keys;
    context.clearCancel();
    context.status("Stage 1: Getting New Logs...");
    if (!Node.parent()) throw Error("not an endpoint: " + Node.data.Subject);
    s3::Client client = clientFor(*Node.parent(), service);
    const std::string bucket(logs::BucketOfEndpoint(Node.data.Subject));
    const std::string region = Node.data.Folder == "us-classic" ? "us-east-1" : Node.data.Folder;
    if (!region.empty()) client.SetRegion(bucket, region);
    for (double day = Node.data.CreationTime; day <= Node.data.LastModificationTime + 1e-9; day += 1.0) {
        if (context.cancelled()) break;
        context.pump();
        const std::string prefix = Node.data.EntryID + "/" + Node.data.StoreID + workspace::DayText(day, '-');
        for (const s3::Object& o : client.ListAll(bucket, prefix, pageSize)) keys.push_back(o.key);
    }
    context.status("Stage 1: File list downloaded");
    return keys;
}

void CloudEndpointLoader::AmazonLoadEndpoints(workspace::WorkspaceTree& tree, TreeNode& Node,
                                              OperationContext& context) {
    sources::AmazonLoadEndpoints(tree, Node, context, AmazonServiceFor(context));
}

void CloudEndpointLoader::RackspaceLoadEndpoints(workspace::WorkspaceTree& tree, TreeNode& Node,
                                                 OperationContext& context) {
    sources::RackspaceLoadEndpoints(tree, Node, context, RackspaceServiceFor(context));
}

}  // namespace vantorial::sources
