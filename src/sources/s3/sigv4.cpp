#include "sources/s3/sigv4.hpp"

#include "logs/error.hpp"
#include "logs/hex.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>

namespace vantorial::s3 {
namespace {

std::string Hex(const unsigned char* data, std::size_t n) { return logs::HexOf(data, n, logs::HexCase::Lower); }

std::string Hmac(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len))
        throw Error("HMAC-SHA256 failed in OpenSSL");
    return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr))
        throw Error("SHA-256 failed in OpenSSL");
    return Hex(md, len);
}

std::string AmzDateNow() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

Signature SignV4(const SigningRequest& r) {
    if (r.amzDate.size() != 16) throw Error("signing date \"" + r.amzDate + "\" is not YYYYMMDDTHHMMSSZ");
    Signature s;
    s.payloadHash = r.payloadHash.empty() ? std::string(kEmptyPayloadHash) : r.payloadHash;
    s.encodedPath = UriEncode(r.path.empty() ? "/" : r.path, true);

    std::vector<std::pair<std::string, std::string>> params;
    params.reserve(r.query.size());
    for (const auto& [name, value] : r.query) params.emplace_back(UriEncode(name, false), UriEncode(value, false));
    std::sort(params.begin(), params.end());
    for (const auto& [name, value] : params) {
        if (!s.encodedQuery.empty()) s.encodedQuery.push_back('&');
        s.encodedQuery += name + "=" + value;
    }

    const std::string signedHeaders = "host;x-amz-content-sha256;x-amz-date";
    s.canonicalRequest = r.method + "\n" + s.encodedPath + "\n" + s.encodedQuery + "\n" +
                         "host:" + r.host + "\n" +
                         "x-amz-content-sha256:" + s.payloadHash + "\n" +
                         "x-amz-date:" + r.amzDate + "\n\n" +
                         signedHeaders + "\n" + s.payloadHash;

    const std::string day = r.amzDate.substr(0, 8);
    const std::string scope = day + "/" + r.region + "/" + r.service + "/aws4_request";
    s.stringToSign = "AWS4-HMAC-SHA256\n" + r.amzDate + "\n" + scope + "\n" + Sha256Hex(s.canonicalRequest);

    std::string key = Hmac("AWS4" + r.secretKey, day);
    key = Hmac(key, r.region);
    key = Hmac(key, r.service);
    key = Hmac(key, "aws4_request");
    std::string raw = Hmac(key, s.stringToSign);
    s.signature = Hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    s.authorization = "AWS4-HMAC-SHA256 Credential=" + r.accessKey + "/" + scope +
                      ", SignedHeaders=" + signedHeaders + ", Signature=" + s.signature;
    // The derived key and the secret stay in this frame only.
    std::fill(key.begin(), key.end(), '\0');
    return s;
}

}  // namespace vantorial::s3
