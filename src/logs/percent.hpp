// Percent-decoding of log values, on bytes. "%XX" is one byte, "%uXXXX" one
// UTF-16 code unit (written as UTF-8; a surrogate pair given as two "%u" units
// is joined). A percent sign whose digits are not hexadecimal is dropped with
// the two (after "u": five) characters after it. "+" is not decoded.
//
// Decoded bytes never become structure: a decoded space is written "+", and a
// decoded control byte (below 0x20, or 0x7F) is kept as its "%XX" text, so a
// hostile value cannot add a field or a line to a log record.
#pragma once

#include <string>
#include <string_view>

namespace vantorial::logs {

//! One decoding pass over `in`, appended to `out`. With `protectForNextPass`, a
//! decoded control byte is written "%25XX" so that the next pass yields "%XX".
void PercentDecodeAppend(std::string_view in, std::string& out, bool protectForNextPass = false);

//! One decoding pass.
std::string PercentDecode(std::string_view in);

//! Two decoding passes, as CloudFront values need (their "%" was itself encoded).
std::string PercentDecodeTwice(std::string_view in);

//! One decoding pass that gives every "%XX" as its byte, a space or a control
//! byte included: for a value that was encoded from exact bytes (a report
//! filter), not for log text.
std::string PercentDecodeExact(std::string_view in);

}  // namespace vantorial::logs
