#include "clf.hpp"

#include "error.hpp"
#include "record_writer.hpp"

namespace vantorial::logs {

using detail::AppendValue;

bool CommonLogConverter::convertLine(std::string_view line, std::string& out, std::string& error) {
    f_.split(line, ' ', '"', true);
    const std::size_t n = f_.size();
    if (n < 6) {
        error = "expected at least 6 fields, found " + std::to_string(n);
        return false;
    }
    const std::size_t start = out.size();
    if (!moments_.append(f_[3], f_[4], out, error)) {
        out.resize(start);
        return false;
    }
    AppendValue(f_[0], out);
    AppendValue(f_[2], out);
    std::size_t stemAt = 0, stemLen = 0;
    detail::AppendRequest(f_[5], out, &stemAt, &stemLen);
    if (first_) {
        first_ = false;
        std::string_view stem(out.data() + stemAt, stemLen);
        auto com = stem.find(".com/");
        if (com != std::string_view::npos) sitePrefix_.assign(stem.substr(0, com + 4));
    }
    AppendValue(n >= 7 ? f_[6] : std::string_view(), out);
    AppendValue(n >= 8 ? f_[7] : std::string_view(), out);
    AppendValue(n >= 10 ? f_[9] : std::string_view(), out);
    AppendValue(n >= 11 ? f_[10] : std::string_view(), out);
    AppendValue(n >= 9 ? f_[8] : std::string_view(), out);
    if (addCountry_) AppendValue(f_[n - 1], out);
    out += "\r\n";

    if (!sitePrefix_.empty()) {
        // Stems that carry the full CDN address become plain paths.
        for (std::size_t at = start; (at = out.find(sitePrefix_, at)) != std::string::npos;)
            out.erase(at, sitePrefix_.size());
    }
    // A record the report would not read (a status that is no number) is no record.
    return detail::KeepRecord(detail::CanonicalRecordCheck(addCountry_), out, start, error);
}

std::string ConvertCommonLogtoW3CLog(std::string_view CommonLog, bool AddCountry) {
    CommonLogConverter converter(AddCountry);
    return detail::ConvertLines(CommonLog, converter, CommonLog.size() + CommonLog.size() / 8);
}

}  // namespace vantorial::logs
