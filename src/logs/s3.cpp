#include "s3.hpp"

#include "delimited_split.hpp"
#include "error.hpp"
#include "log_record.hpp"

namespace vantorial::logs {

using detail::AppendValue;

std::string ConvertS3LogtoW3CLog(std::string_view S3Log, bool AddCountry) {
    std::string out;
    out.reserve(S3Log.size() * 3 / 5);
    SplitFields f;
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

        f.split(line, ' ', '"');
        const std::size_t n = f.size();
        if (n < 18)
            throw FormatError(lineNo, "expected at least 18 fields, found " + std::to_string(n));
        if (!detail::AppendUtcMoment(f[2], f[3], out, error)) throw FormatError(lineNo, error);
        AppendValue(f[4], out);
        AppendValue(f[5], out);
        detail::AppendRequest(f[9], out);
        AppendValue(f[10], out);
        AppendValue(f[12], out);
        AppendValue(f[17], out);
        AppendValue(f[7], out);
        AppendValue(f[16], out);
        if (AddCountry) AppendValue(f[n - 1], out);
        out += "\r\n";
    }
    return out;
}

}  // namespace vantorial::logs
