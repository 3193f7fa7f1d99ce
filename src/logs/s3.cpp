#include "s3.hpp"

#include "error.hpp"
#include "record_writer.hpp"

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
    // A record the report would not read (a status that is no number) is no record.
    return detail::KeepRecord(detail::CanonicalRecordCheck(addCountry_), out, start, error);
}

std::string ConvertS3LogtoW3CLog(std::string_view S3Log, bool AddCountry) {
    S3LogConverter converter(AddCountry);
    return detail::ConvertLines(S3Log, converter, S3Log.size() * 3 / 5);
}

}  // namespace vantorial::logs
