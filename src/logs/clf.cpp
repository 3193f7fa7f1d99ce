#include "clf.hpp"

#include "delimited_split.hpp"
#include "error.hpp"
#include "log_record.hpp"

namespace vantorial::logs {

using detail::AppendValue;

std::string ConvertCommonLogtoW3CLog(std::string_view CommonLog, bool AddCountry) {
    std::string out;
    out.reserve(CommonLog.size() + CommonLog.size() / 8);
    SplitFields f;
    std::string error;
    std::string sitePrefix;
    std::size_t lineNo = 0;

    const char* p = CommonLog.data();
    const char* end = p + CommonLog.size();
    while (p < end) {
        const char* q = detail::LineEnd(p, end);
        std::string_view line(p, q - p);
        if (q < end && *q == '\r' && q + 1 < end && q[1] == '\n') ++q;
        p = q + 1;
        ++lineNo;

        f.split(line, ' ', '"');
        const std::size_t n = f.size();
        if (n < 6)
            throw FormatError(lineNo, "expected at least 6 fields, found " + std::to_string(n));
        if (!detail::AppendUtcMoment(f[3], f[4], out, error)) throw FormatError(lineNo, error);
        AppendValue(f[0], out);
        AppendValue(f[2], out);
        std::size_t stemAt = 0, stemLen = 0;
        detail::AppendRequest(f[5], out, &stemAt, &stemLen);
        if (lineNo == 1) {
            std::string_view stem(out.data() + stemAt, stemLen);
            auto com = stem.find(".com/");
            if (com != std::string_view::npos) sitePrefix.assign(stem.substr(0, com + 4));
        }
        AppendValue(n >= 7 ? f[6] : std::string_view(), out);
        AppendValue(n >= 8 ? f[7] : std::string_view(), out);
        AppendValue(n >= 10 ? f[9] : std::string_view(), out);
        AppendValue(n >= 11 ? f[10] : std::string_view(), out);
        AppendValue(n >= 9 ? f[8] : std::string_view(), out);
        if (AddCountry) AppendValue(f[n - 1], out);
        out += "\r\n";
    }

    if (sitePrefix.empty()) return out;
    // Stems that carry the full CDN address become plain paths.
    std::string stripped;
    stripped.reserve(out.size());
    std::size_t from = 0;
    for (;;) {
        auto at = out.find(sitePrefix, from);
        if (at == std::string::npos) break;
        stripped.append(out, from, at - from);
        from = at + sitePrefix.size();
    }
    stripped.append(out, from, std::string::npos);
    return stripped;
}

}  // namespace vantorial::logs
