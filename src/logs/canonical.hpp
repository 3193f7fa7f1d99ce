// The canonical log: a W3C extended log with exactly two directive lines
// ("#Version: 1.0" and "#Fields: ..."), then one record per line, values
// separated by single spaces, CR LF after every line. Also the log store's
// path rules under `LogLocation` (which ends with "/").
#pragma once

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
inline constexpr std::string_view kCloudFrontMarkerField = "x-edge-location";

//! Provider types, kept in a provider node's `Folder`.
inline constexpr std::string_view kAmazonProvider = "Amazon Cloud";
inline constexpr std::string_view kRackspaceProvider = "Rackspace Cloud";
inline constexpr std::string_view kLocalProvider = "Local Storage";
//! `Subject` of the single provider node that holds every local folder.
inline constexpr std::string_view kLocalProviderSubject = "Log Files";

//! `LogLocation` + provider subject + "/".
std::string ProviderFolder(std::string_view LogLocation, std::string_view providerSubject);
//! Provider folder + endpoint subject ("/" inside the subject is a folder separator).
std::string EndpointFolder(std::string_view LogLocation, std::string_view providerSubject,
                           std::string_view endpointSubject);
//! Endpoint folder + "/combined.log".
std::string CombinedLogPath(std::string_view LogLocation, std::string_view providerSubject,
                            std::string_view endpointSubject);
//! The bucket of an Amazon endpoint: its subject up to its first "/".
std::string_view BucketOfEndpoint(std::string_view endpointSubject);
//! A name without its last extension (".gz" dropped; a name without one is unchanged).
std::string_view WithoutLastExtension(std::string_view name);
//! Local log path of a Rackspace object: provider folder + object name without its last extension.
std::string RackspaceLocalLogPath(std::string_view providerFolder, std::string_view objectName);
//! Local log path of an S3 object: provider folder + bucket + "/" + key without its last extension.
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
