#include "canonical.hpp"

#include "percent.hpp"
#include "text_lines.hpp"

#include <cstring>

namespace vantorial::logs {

std::string ProviderFolder(std::string_view LogLocation, std::string_view providerSubject) {
    std::string s(LogLocation);
    s += providerSubject;
    s += '/';
    return s;
}

std::string EndpointFolder(std::string_view LogLocation, std::string_view providerSubject,
                           std::string_view endpointSubject) {
    return ProviderFolder(LogLocation, providerSubject) + std::string(endpointSubject);
}

std::string CombinedLogPath(std::string_view LogLocation, std::string_view providerSubject,
                            std::string_view endpointSubject) {
    return EndpointFolder(LogLocation, providerSubject, endpointSubject) + std::string(kCombinedLogName);
}

std::string_view BucketOfEndpoint(std::string_view endpointSubject) {
    return endpointSubject.substr(0, endpointSubject.find('/'));
}

std::string_view WithoutLastExtension(std::string_view name) {
    auto dot = name.rfind('.');
    auto slash = name.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return name;
    return name.substr(0, dot);
}

std::string RackspaceLocalLogPath(std::string_view providerFolder, std::string_view objectName) {
    return std::string(providerFolder) + std::string(WithoutLastExtension(objectName));
}

std::string S3LocalLogPath(std::string_view providerFolder, std::string_view bucket, std::string_view key) {
    std::string s(providerFolder);
    s += bucket;
    s += '/';
    s += WithoutLastExtension(key);
    return s;
}

std::string CountryTablePath(std::string_view LogLocation) {
    return std::string(LogLocation) + "ip2nation.csv";
}

namespace {
// Every "%2520" becomes "+" (CloudFront encodes the user agent's spaces twice).
void replaceDoubleEncodedSpaces(std::string_view in, std::string& out) {
    static constexpr std::string_view needle = "%2520";
    std::size_t from = 0;
    for (;;) {
        auto at = in.find(needle, from);
        if (at == std::string_view::npos) break;
        out.append(in.substr(from, at - from));
        out.push_back('+');
        from = at + needle.size();
    }
    out.append(in.substr(from));
}
}  // namespace

void CloudFrontNormalizer::normalizeLine(std::string_view line, std::string& out) {
    step1_.clear();
    replaceDoubleEncodedSpaces(line, step1_);
    step2_.clear();
    PercentDecodeAppend(step1_, step2_, true);
    const std::size_t start = out.size();
    PercentDecodeAppend(step2_, out, false);
    for (char* c = out.data() + start, *e = out.data() + out.size();
         (c = static_cast<char*>(std::memchr(c, '\t', static_cast<std::size_t>(e - c)))); ++c)
        *c = ' ';
    out += "\r\n";
}

std::string NormalizeCloudFront(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    CloudFrontNormalizer normalizer;
    ForEachLine(text, [&](std::string_view line) {
        normalizer.normalizeLine(line, out);
        return true;
    });
    return out;
}

}  // namespace vantorial::logs
