#include "s3.hpp"

#include "error.hpp"
#include "log_record.hpp"

namespace vantorial::logs {

using detail::AppendValue;

bool S3LogConverter::convertLine(std::string_view line, std::string& out, std::string& error) {
    f_.split(line, ' ', '"');
    const std::size_t n = f_.size();
    if (n < 18) {
        error = "expected at least 18 fields, found " + std::to_string(n);
        return false;
    }
    const std::size_t start = out.size();
    if (!moments_.append(f_[2], f_[3], out, error)) {
        out.resize(start);
        return false;
    }
    AppendValue(f_[4], out);
    AppendValue(f_[5], out);
    detail::AppendRequest(f_[9], out);
    AppendValue(f_[10], out);
    AppendValue(f_[12], out);
    AppendValue(f_[17], out);
    AppendValue(f_[7], out);
    AppendValue(f_[16], out);
    if (addCountry_) AppendValue(f_[n - 1], out);
    out += "\r\n";
    return true;
}

std::string ConvertS3LogtoW3CLog(std::string_view S3Log, bool AddCountry) {
    std::string out;
    out.reserve(S3Log.size() * 3 / 5);
    S3LogConverter converter(AddCountry);
    std::string error;
    std::size_t lineNo = 0;
    const char* p = S3Log.data();
    const char* end = p + S3Log.size();
    while (p < end) {
        const char* q = detail::LineEnd(p, end);
        std::string_view line(p, q - p);
        if (q < end && *q == '\r' && q + 1 < end && q[1] == '\n') ++q;
        p = q + 1;
        ++lineNo;
        if (!converter.convertLine(line, out, error)) throw FormatError(lineNo, error);
    }
    return out;
}

}  // namespace vantorial::logs
