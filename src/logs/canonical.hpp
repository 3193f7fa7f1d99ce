// The canonical log: a W3C extended log with exactly two directive lines
// ("#Version: 1.0" and "#Fields: ..."), then one record per line, values
// separated by single spaces, CR LF after every line. Also the log store's
// path rules under `LogLocation` (which ends with "/").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantorial::logs {

inline constexpr std::string_view kVersionLine = "#Version: 1.0";
inline constexpr std::string_view kFieldsLine =
    "#Fields: date time c-ip cs-username cs-method cs-uri-stem cs-uri-query sc-status sc-bytes "
    "cs(User-Agent) cs(Cookie) cs(Referrer)";
inline constexpr std::string_view kFieldsLineWithCountry =
    "#Fields: date time c-ip cs-username cs-method cs-uri-stem cs-uri-query sc-status sc-bytes "
    "cs(User-Agent) cs(Cookie) cs(Referrer) c-country";
inline constexpr std::string_view kCombinedLogName = "/combined.log";
inline constexpr std::string_view kCountryField = "c-country";

//! Provider types, kept in a provider node's `Folder`.
inline constexpr std::string_view kAmazonProvider = "Amazon Cloud";
inline constexpr std::string_view kRackspaceProvider = "Rackspace Cloud";
inline constexpr std::string_view kLocalProvider = "Local Storage";
//! `Subject` of the single provider node that holds every local folder.
inline constexpr std::string_view kLocalProviderSubject = "Log Files";

// ---- Store folder names
//
// A provider's or endpoint's name becomes a folder name of the log store. An
// ordinary name is used as it is, so the store stays readable; any other name
// (empty, ".", "..", holding a separator, a control character or malformed
// UTF-8, longer than kStoreNameMaxBytes, one of the store's own file names, or
// shaped like a name this mapping makes) becomes a readable prefix of safe
// characters + "~" + twelve hex digits of a hash of the whole name. A mapped
// name is never empty, never "." or "..", and never holds a separator, so no
// path built from it leaves its parent folder. Telling apart nodes whose
// folder names clash takes the tree and lives in workspace/store_folders.hpp.

//! Longest name (in bytes) kept as its own folder name.
inline constexpr std::size_t kStoreNameMaxBytes = 100;
//! Longest readable prefix (in bytes) of a hashed folder name.
inline constexpr std::size_t kStoreNameReadableBytes = 40;
//! Hex digits of the hash that ends a hashed folder name.
inline constexpr std::size_t kStoreHashDigits = 12;
//! Most levels an Amazon log prefix keeps as nested folders.
inline constexpr std::size_t kStorePrefixMaxLevels = 8;

//! True when `name` can be a folder name of the store as it is.
bool IsOrdinaryStoreName(std::string_view name);
//! The folder name of one name: the name itself when ordinary, otherwise its readable
//! prefix + "~" + the hash of the name.
std::string StoreName(std::string_view name);
//! A folder name made from an already mapped `storeName` (its readable prefix) and the
//! hash of `identity`: how a node whose folder name clashes with a sibling's is told apart.
std::string StoreNameFor(std::string_view storeName, std::string_view identity);
//! The folder path of an Amazon endpoint below its provider folder. The subject is the
//! bucket, "/", the log prefix; "/" inside it is a folder separator, so "mybucket/logs"
//! stays "mybucket/logs". A prefix with any level that is not ordinary, or with more
//! than kStorePrefixMaxLevels levels, becomes one hashed folder below the bucket's.
std::string AmazonEndpointStorePath(std::string_view endpointSubject);
//! A relative store path made of remote path levels ("/"-separated), each level through
//! StoreName: the per-file logs' layout follows the remote names, and no level can climb out.
std::string StorePathOfRemoteName(std::string_view remoteName);
//! The text by which two store paths are the same folder on a file system that ignores
//! letter case: ASCII letters in lower case.
std::string StorePathKey(std::string_view storePath);

// ---- Store paths, built from mapped names only (see workspace/store_folders.hpp)

//! `LogLocation` + the provider's store name + "/".
std::string ProviderFolder(std::string_view LogLocation, std::string_view providerStoreName);
//! Provider folder + the endpoint's store path (no trailing "/").
std::string EndpointFolder(std::string_view providerFolder, std::string_view endpointStorePath);
//! Endpoint folder + "/combined.log".
std::string CombinedLogPath(std::string_view endpointFolder);
//! The bucket of an Amazon endpoint: its subject up to its first "/".
std::string_view BucketOfEndpoint(std::string_view endpointSubject);
//! A name without its last extension (".gz" dropped; a name without one is unchanged).
std::string_view WithoutLastExtension(std::string_view name);
//! Local log path of a Rackspace object: the endpoint's folder (its region's and container's,
//! no trailing "/") + "/" + the object name after its first level (the logged container)
//! without its last extension, each level mapped through StoreName.
std::string RackspaceLocalLogPath(std::string_view endpointFolder, std::string_view objectName);
//! Local log path of an S3 object: provider folder + the bucket's store name + "/" + the
//! key without its last extension, each level mapped through StoreName.
std::string S3LocalLogPath(std::string_view providerFolder, std::string_view bucket, std::string_view key);
//! `LogLocation` + "ip2nation.csv".
std::string CountryTablePath(std::string_view LogLocation);

//! Normalises CloudFront records (the text after the two header lines): every
//! "%2520" becomes "+", values are percent-decoded twice, and every tab becomes
//! a single space. Lines are kept, each ending with CR LF.
std::string NormalizeCloudFront(std::string_view text);

//! The same normalisation one record at a time (the line without its break;
//! CR LF is appended after it).
class CloudFrontNormalizer {
public:
    void normalizeLine(std::string_view line, std::string& out);

private:
    std::string step1_, step2_;
};

}  // namespace vantorial::logs
