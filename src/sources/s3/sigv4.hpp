// AWS Signature Version 4 for S3 requests, signed in the Authorization header.
//
// The canonical request is built from the raw (not yet encoded) path and query
// parameters, so that the URL that is sent and the text that is signed are made
// by the same encoder: each path segment and every query name and value is
// RFC 3986-encoded (only A-Z a-z 0-9 - _ . ~ stay as they are), '/' is kept in
// the path, parameters are sorted by encoded name and then value, and a bare
// subresource ("?location") is signed and sent as "location=". The path is not
// normalised: "//", a trailing "/" and segments "." and ".." are part of an S3
// key. The URL sent writes a segment of dots alone as %2E per dot
// (http::ProtectDotSegments), so that nothing on the way resolves it; '.' is
// unreserved, so a server decodes it back to the key's own bytes, whose
// canonical URI is the one signed here (the local S3 server checks this).
//
// The signed headers are host, x-amz-content-sha256 and x-amz-date.
#pragma once

#include "sources/http/http.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorial::s3 {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct SigningRequest {
    std::string method = "GET";
    std::string host;          // as in the Host header: name, and ":port" when not the scheme's default
    std::string path = "/";    // raw, starting with '/': "/bucket/some key"
    QueryParams query;         // raw names and values; an empty value is a bare subresource
    std::string payloadHash;   // hex SHA-256 of the body; empty means the empty body
    std::string amzDate;       // "YYYYMMDDTHHMMSSZ"
    std::string region;
    std::string service = "s3";
    std::string accessKey;
    std::string secretKey;
};

struct Signature {
    std::string canonicalRequest;
    std::string stringToSign;
    std::string signature;      // hex
    std::string authorization;  // the Authorization header value
    std::string encodedPath;    // the path as it goes into the URL
    std::string encodedQuery;   // the query as it goes into the URL (no '?')
    std::string payloadHash;    // the x-amz-content-sha256 value
};

using http::UriEncode;

std::string Sha256Hex(std::string_view data);

//! The hex SHA-256 of the empty body.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

//! "YYYYMMDDTHHMMSSZ" for the current UTC time.
std::string AmzDateNow();

Signature SignV4(const SigningRequest& request);

}  // namespace vantorial::s3
