#include "canonical.hpp"

#include "ascii.hpp"
#include "hex.hpp"
#include "percent.hpp"
#include "text_lines.hpp"

#include <cstdint>
#include <cstring>

namespace vantorial::logs {

namespace {

// Files the program keeps beside the store's folders, and the combined log's own name
// and that of its columns file.
constexpr std::string_view kReservedStoreNames[] = {"config.xml",          "node-config.xml", "node-config.dat",
                                                    "error.log",           "ip2nation.csv",   "combined.log",
                                                    "combined.log.columns"};

// The length of the well-formed UTF-8 character at `at` that may stand in a folder
// name, or 0 for a malformed sequence, a separator or a control character (C0, DEL, C1).
std::size_t SafeCharLength(std::string_view s, std::size_t at) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
    const unsigned char c = b(0);
    if (c < 0x80) return (c < 0x20 || c == 0x7F || c == '/' || c == '\\') ? 0 : 1;
    std::size_t n;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
    else return 0;
    if (at + n > s.size()) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    const bool c1 = cp >= 0x80 && cp <= 0x9F;
    if (overlong || surrogate || c1 || cp > 0x10FFFF) return 0;
    return n;
}

// "…~" + twelve hex digits, in any case: the shape of a hashed name.
bool LooksHashed(std::string_view name) {
    if (name.size() < kStoreHashDigits + 1) return false;
    const std::size_t mark = name.size() - kStoreHashDigits - 1;
    if (name[mark] != '~') return false;
    for (std::size_t i = mark + 1; i < name.size(); ++i)
        if (HexValue(name[i]) < 0) return false;
    return true;
}

// FNV-1a, 64 bits, over a tag and the text; the tag keeps hashes of names and of
// identities apart.
std::string HashDigits(std::string_view tag, std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    const auto add = [&h](std::string_view part) {
        for (unsigned char c : part) {
            h ^= c;
            h *= 0x100000001b3ull;
        }
    };
    add(tag);
    add(std::string_view("\0", 1));
    add(text);
    h ^= h >> 29;
    std::string out(kStoreHashDigits, '0');
    for (std::size_t i = kStoreHashDigits; i-- > 0; h >>= 4) out[i] = kHexLower[h & 15];
    return out;
}

// The name's safe characters (others become "_"), cut at a character boundary to at most
// kStoreNameReadableBytes; a leading dot becomes "_" so that the prefix is never "." or
// "..", nor a hidden folder. Never empty.
std::string ReadablePrefix(std::string_view name) {
    std::string out;
    for (std::size_t at = 0; at < name.size();) {
        const std::size_t n = SafeCharLength(name, at);
        const std::size_t take = n ? n : 1;
        if (out.size() + (n ? n : 1) > kStoreNameReadableBytes) break;
        if (n) out.append(name.substr(at, n));
        else out.push_back('_');
        at += take;
    }
    for (char& c : out) {
        if (c != '.') break;
        c = '_';
    }
    if (out.empty()) out = "_";
    return out;
}

// Splits at "/" into levels (empty levels included).
template <class F>
void ForEachLevel(std::string_view path, F&& f) {
    for (;;) {
        const auto slash = path.find('/');
        f(path.substr(0, slash));
        if (slash == std::string_view::npos) return;
        path.remove_prefix(slash + 1);
    }
}

}  // namespace

bool IsOrdinaryStoreName(std::string_view name) {
    if (name.empty() || name.size() > kStoreNameMaxBytes) return false;
    bool onlyDotsAndSpaces = true;
    for (std::size_t at = 0; at < name.size();) {
        const std::size_t n = SafeCharLength(name, at);
        if (!n) return false;
        if (name[at] != '.' && name[at] != ' ') onlyDotsAndSpaces = false;
        at += n;
    }
    if (onlyDotsAndSpaces) return false;
    for (std::string_view reserved : kReservedStoreNames)
        if (EqualsNoCase(name, reserved)) return false;
    return !LooksHashed(name);
}

std::string StoreName(std::string_view name) {
    if (IsOrdinaryStoreName(name)) return std::string(name);
    return ReadablePrefix(name) + "~" + HashDigits("name", name);
}

std::string StoreNameFor(std::string_view storeName, std::string_view identity) {
    return ReadablePrefix(storeName) + "~" + HashDigits("node", identity);
}

std::string AmazonEndpointStorePath(std::string_view endpointSubject) {
    const auto slash = endpointSubject.find('/');
    std::string out = StoreName(endpointSubject.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    const std::string_view prefix = endpointSubject.substr(slash + 1);
    bool ordinary = true;
    std::size_t levels = 0;
    ForEachLevel(prefix, [&](std::string_view level) {
        ordinary = ordinary && IsOrdinaryStoreName(level);
        ++levels;
    });
    out += '/';
    if (ordinary && levels <= kStorePrefixMaxLevels) out += prefix;
    else out += ReadablePrefix(prefix) + "~" + HashDigits("name", prefix);
    return out;
}

std::string StorePathOfRemoteName(std::string_view remoteName) {
    std::string out;
    ForEachLevel(remoteName, [&](std::string_view level) {
        if (!out.empty()) out += '/';
        out += StoreName(level);
    });
    return out;
}

std::string StorePathKey(std::string_view storePath) {
    std::string key(storePath);
    for (char& c : key) c = AsciiLower(c);
    return key;
}

std::string ProviderFolder(std::string_view LogLocation, std::string_view providerStoreName) {
    std::string s(LogLocation);
    s += providerStoreName;
    s += '/';
    return s;
}

std::string EndpointFolder(std::string_view providerFolder, std::string_view endpointStorePath) {
    return std::string(providerFolder) + std::string(endpointStorePath);
}

std::string CombinedLogPath(std::string_view endpointFolder) {
    return std::string(endpointFolder) + std::string(kCombinedLogName);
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

std::string RackspaceLocalLogPath(std::string_view endpointFolder, std::string_view objectName) {
    // The first level is the logged container, which the endpoint's folder stands for.
    const auto slash = objectName.find('/');
    if (slash != std::string_view::npos) objectName.remove_prefix(slash + 1);
    return std::string(endpointFolder) + "/" + StorePathOfRemoteName(WithoutLastExtension(objectName));
}

std::string S3LocalLogPath(std::string_view providerFolder, std::string_view bucket, std::string_view key) {
    std::string s(providerFolder);
    s += StoreName(bucket);
    s += '/';
    s += StorePathOfRemoteName(WithoutLastExtension(key));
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
