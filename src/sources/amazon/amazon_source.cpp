#include "sources/amazon/amazon_source.hpp"

#include "logs/canonical.hpp"
#include "logs/civil_date.hpp"
#include "logs/error.hpp"
#include "sources/rackspace/rackspace_source.hpp"
#include "workspace/provider_commands.hpp"
#include "workspace/tree_data.hpp"

#include "logs/ascii.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <set>

namespace vantorial::sources {
namespace {

using workspace::TreeNode;

// Logs of a kind not read that Stage 1 names one by one; the rest are counted.
constexpr std::uint64_t kNamedNotRead = 5;

// The prefixes of a provider's `StoreID`, comma text (a quoted item may hold
// commas and spaces, "" inside standing for one quote), each through
// NormalLogPrefix and each once: a list stored before prefixes were kept
// without slashes ("cf/,logs") names the same places.
std::vector<std::string> prefixesOf(std::string_view text) {
    std::vector<std::string> out;
    auto add = [&out](const std::string& item) {
        std::optional<std::string> p = workspace::NormalLogPrefix(item);
        if (p && std::find(out.begin(), out.end(), *p) == out.end()) out.push_back(std::move(*p));
    };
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
        add(item);
        ++i;  // the comma
    }
    return out;
}

bool digitsAt(std::string_view s, std::size_t at, std::size_t n) {
    if (at + n > s.size()) return false;
    for (std::size_t i = at; i < at + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// "YYYY-MM-DD-hh-mm-ss-UNIQUE": the name of an S3 server access log.
bool isS3LogName(std::string_view name) {
    if (name.size() <= 20) return false;
    static constexpr std::size_t kDigits[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
    static constexpr std::size_t kDashes[] = {4, 7, 10, 13, 16, 19};
    for (std::size_t d : kDigits)
        if (!digitsAt(name, d, 1)) return false;
    for (std::size_t d : kDashes)
        if (name[d] != '-') return false;
    return name.find('/', 20) == std::string_view::npos;
}

// "ID.YYYY-MM-DD-HH.UNIQUE...": the name of a CloudFront log; gives "ID." (the
// stem that its day listings start with), empty for any other name.
std::string cloudFrontStem(std::string_view name) {
    const auto dot = name.find('.');
    if (dot == 0 || dot == std::string_view::npos || name.find('/') != std::string_view::npos) return {};
    const std::string_view rest = name.substr(dot + 1);
    if (rest.size() < 15 || !digitsAt(rest, 0, 4) || rest[4] != '-' || !digitsAt(rest, 5, 2) || rest[7] != '-' ||
        !digitsAt(rest, 8, 2) || rest[10] != '-' || !digitsAt(rest, 11, 2) || rest[13] != '.')
        return {};
    return std::string(name.substr(0, dot + 1));
}

// A folder of a date-partitioned layout: four digits, a plausible year.
bool isYearFolder(std::string_view level) {
    return level.size() == 4 && digitsAt(level, 0, 4) && level >= "1990" && level <= "2199";
}

// How deep below a prefix the walk looks for logs: a date-partitioned S3 log
// lies under ACCOUNT/REGION/SOURCE-BUCKET/, a CloudFront log of the newer
// logging under AWSLogs/ACCOUNT/CloudFront/DISTRIBUTION/ at most.
constexpr int kMaxDepth = 5;
// Listings spent on one bucket and prefix, and pages read of one folder: the
// walk stays bounded in a bucket that holds far more than logs.
constexpr std::size_t kMaxListings = 100;
constexpr int kMaxPagesPerFolder = 5;

// One endpoint found by the walk.
struct FoundEndpoint {
    std::string entryID;  // its key prefix without the final "/"; empty: the bucket's top level
    std::string stem;     // the day listing's stem or date-folder pattern
};

// The walk of one bucket below one prefix, folder by folder ("/" as delimiter).
struct Walk {
    s3::Client& client;
    OperationContext& context;
    const std::string& bucket;
    std::size_t listings = 0;
    std::uint64_t keys = 0;
    bool capped = false;  // folders were left unread
    std::vector<FoundEndpoint> found;

    void folder(const std::string& keyPrefix, int depth) {
        std::string stem;
        bool legacy = false, partitioned = false;
        std::vector<std::string> below;
        std::string marker;
        for (int page = 0; page < kMaxPagesPerFolder; ++page) {
            if (context.cancelled()) return;
            if (listings >= kMaxListings) {
                capped = true;
                break;
            }
            context.pump();
            ++listings;
            const s3::ListPage p =
                client.ListObjects(bucket, {.prefix = keyPrefix, .marker = marker, .delimiter = "/", .maxKeys = 1000});
            keys += p.objects.size();
            for (const s3::Object& o : p.objects) {
                if (legacy) break;
                const std::string_view name = std::string_view(o.key).substr(keyPrefix.size());
                if (isS3LogName(name)) {
                    legacy = true;
                } else if (std::string s = cloudFrontStem(name); !s.empty()) {
                    legacy = true;
                    stem = std::move(s);
                }
            }
            for (const std::string& c : p.commonPrefixes) {
                if (c.size() <= keyPrefix.size() + 1) continue;
                const std::string_view level =
                    std::string_view(c).substr(keyPrefix.size(), c.size() - keyPrefix.size() - 1);
                if (isYearFolder(level))
                    partitioned = true;
                else
                    below.push_back(c);
            }
            if (!p.truncated || p.nextMarker.empty()) break;
            marker = p.nextMarker;
        }
        std::string entryID = keyPrefix.empty() ? std::string() : keyPrefix.substr(0, keyPrefix.size() - 1);
        if (legacy)
            found.push_back({entryID, stem});
        else if (partitioned)
            found.push_back({entryID, kDateFolderStem});
        if (depth < kMaxDepth)
            for (const std::string& c : below) folder(c, depth + 1);
        else if (!below.empty())
            capped = true;
    }
};

// "cf/, logs/ and the top level": the prefixes as a user reads them.
std::string prefixesText(const std::vector<std::string>& prefixes) {
    std::string out;
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
        if (i > 0) out += i + 1 == prefixes.size() ? " and " : ", ";
        out += prefixes[i] == workspace::kTopLevelLogPrefix ? std::string("the top level") : prefixes[i] + "/";
    }
    return out;
}

std::string counted(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The listing prefix of one day: `stem` with its date-folder fields filled in,
// or `stem` followed by the day as "yyyy-mm-dd".
std::string dayPrefix(const std::string& stem, double day) {
    const std::string d = workspace::DayText(day, '-');  // yyyy-mm-dd
    if (stem.find("{yyyy}") == std::string::npos) return stem + d;
    std::string out = stem;
    const std::pair<const char*, std::string> fields[] = {
        {"{yyyy}", d.substr(0, 4)}, {"{MM}", d.substr(5, 2)}, {"{dd}", d.substr(8, 2)}};
    for (const auto& [field, value] : fields)
        for (std::size_t at = out.find(field); at != std::string::npos; at = out.find(field, at + value.size()))
            out.replace(at, std::string_view(field).size(), value);
    return out;
}

s3::Client clientFor(const TreeNode& provider, const s3::ServiceConfig& service) {
    return s3::Client({provider.data.Subject, provider.data.EntryID}, service);
}

}  // namespace

std::optional<std::string> AmazonLogStem(std::string_view name) {
    if (isS3LogName(name)) return std::string();
    if (std::string stem = cloudFrontStem(name); !stem.empty()) return stem;
    return std::nullopt;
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
    std::size_t endpoints = 0, bucketsWithLogs = 0;
    std::uint64_t keys = 0;
    std::set<std::string> cappedIn;  // buckets whose walk stopped before its end
    for (const std::string& bucket : buckets) {
        std::optional<std::string> regionText;  // asked once, for the bucket's first endpoint
        std::set<std::string> seen;             // a folder reached under two prefixes is one endpoint
        for (const std::string& prefix : prefixes) {
            if (context.cancelled()) return;
            Walk walk{client, context, bucket, 0, 0, false, {}};
            walk.folder(workspace::LogKeyPrefix(prefix), 0);
            keys += walk.keys;
            if (walk.capped) cappedIn.insert(bucket);
            for (FoundEndpoint& f : walk.found) {
                if (!seen.insert(f.entryID).second) continue;
                if (!regionText) {
                    std::string region;
                    try {
                        region = client.GetBucketLocation(bucket);
                    } catch (const s3::S3Error& e) {
                        if (e.kind() == s3::ErrorKind::Cancelled || e.kind() == s3::ErrorKind::NoConnection) throw;
                        region.clear();  // an error answer is no location
                    }
                    regionText = AmazonRegionText(region);
                    ++bucketsWithLogs;
                }
                workspace::TTreeData d = workspace::NewEndpointRecord(now);
                d.Subject = f.entryID.empty() ? bucket : bucket + "/" + f.entryID;
                d.Folder = *regionText;
                d.EntryID = f.entryID;
                d.StoreID = f.stem;
                tree.appendChild(Node, std::move(d));
                tree.expandAll();
                ++endpoints;
            }
        }
    }
    // What was looked at, so that finding nothing is not silent.
    const std::string where =
        prefixes.empty() ? std::string("with no prefix to look under") : "under " + prefixesText(prefixes);
    std::string text;
    if (buckets.empty())
        text = "Endpoints Loaded: the account has no buckets";
    else if (endpoints == 0)
        text = "Endpoints Loaded: no logs found in " + counted(buckets.size(), "bucket", "buckets") + " " + where +
               " (" + counted(keys, "key", "keys") + " looked at" +
               (keys > 0 ? ", none named like an S3 server access log or a CloudFront log)" : ")");
    else
        text = "Endpoints Loaded: " + counted(endpoints, "endpoint", "endpoints") + " in " +
               std::to_string(bucketsWithLogs) + " of " + counted(buckets.size(), "bucket", "buckets") + " " + where;
    if (!cappedIn.empty())
        text += "; in " + *cappedIn.begin() +
                (cappedIn.size() > 1 ? " and " + counted(cappedIn.size() - 1, "other bucket", "other buckets")
                                     : std::string()) +
                " the search stopped before its end (more than " + std::to_string(kMaxListings) +
                " folders, or folders deeper than " + std::to_string(kMaxDepth) + " levels)";
    context.status(text);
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
    // An endpoint stored with its prefix as typed ("cf/") lists the same keys.
    const std::string base = workspace::LogKeyPrefix(Node.data.EntryID);
    std::uint64_t notRead = 0;
    for (double day = Node.data.CreationTime; day <= Node.data.LastModificationTime + 1e-9; day += 1.0) {
        if (context.cancelled()) break;
        context.pump();
        for (const s3::Object& o : client.ListAll(bucket, base + dayPrefix(Node.data.StoreID, day), pageSize)) {
            if (const char* kind = AmazonKindNotRead(o.key)) {
                if (notRead++ < kNamedNotRead)
                    context.logError(bucket + "/" + o.key + ": " + kind +
                                     ", a kind of log this program does not read; left out");
                continue;
            }
            keys.push_back(o.key);
        }
    }
    if (notRead > kNamedNotRead)
        context.logError(std::to_string(notRead - kNamedNotRead) + " more " +
                         (notRead - kNamedNotRead == 1 ? "log" : "logs") + " of " + Node.data.Subject +
                         " of a kind this program does not read left out");
    context.status(notRead == 0 ? std::string("Stage 1: File list downloaded")
                                : "Stage 1: File list downloaded; " + counted(notRead, "log", "logs") +
                                      " of a kind not read left out (see the error log)");
    return keys;
}

const char* AmazonKindNotRead(std::string_view key) {
    auto endsWith = [key](std::string_view tail) { return logs::EndsWithNoCase(key, tail); };
    if (endsWith(".parquet") || endsWith(".parquet.gz")) return "a CloudFront log in Parquet output";
    if (endsWith(".json") || endsWith(".json.gz")) return "a CloudFront log in JSON output";
    return nullptr;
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
