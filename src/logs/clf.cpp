#include "clf.hpp"

#include "canonical.hpp"
#include "error.hpp"
#include "record_writer.hpp"

#include <algorithm>

namespace vantorial::logs {

using detail::AppendValue;

namespace {

// Whether field `f` of `line` was quoted: a field read from quotes either lies
// just after its opening quote or was collapsed into the split's own buffer.
bool wasQuoted(std::string_view f, std::string_view line) {
    const char* d = f.data();
    if (d == nullptr) return false;
    if (d < line.data() || d > line.data() + line.size()) return true;
    return d > line.data() && d[-1] == '"';
}

// The virtual host of a "host:port" field: the text before the port.
std::string_view hostOf(std::string_view hostPort) {
    const std::size_t colon = hostPort.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == hostPort.size()) return hostPort;
    for (std::size_t i = colon + 1; i < hostPort.size(); ++i)
        if (hostPort[i] < '0' || hostPort[i] > '9') return hostPort;
    return hostPort.substr(0, colon);
}

}  // namespace

bool IsHostAndPort(std::string_view field) {
    const std::size_t colon = field.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == field.size() || field.size() - colon > 6)
        return false;
    for (std::size_t i = colon + 1; i < field.size(); ++i)
        if (field[i] < '0' || field[i] > '9') return false;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = field[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
        if (!ok) return false;
    }
    return true;
}

bool CommonLogConverter::convertLine(std::string_view line, std::string& out, std::string& error) {
    f_.split(line, ' ', '"', true);
    const std::size_t first = virtualHost_ ? 1 : 0;  // where the client field is
    const std::size_t n = f_.size() - std::min(f_.size(), first);
    if (n < 6) {
        error = "expected at least " + std::to_string(6 + first) + " fields, found " + std::to_string(f_.size());
        return false;
    }
    auto f = [&](std::size_t i) { return f_[first + i]; };
    const std::size_t start = out.size();
    if (!moments_.append(f(3), f(4), out, error)) {
        out.resize(start);
        return false;
    }
    AppendValue(f(0), out);
    AppendValue(f(2), out);
    std::size_t stemAt = 0, stemLen = 0;
    detail::AppendRequest(f(5), out, &stemAt, &stemLen);
    if (first_) {
        first_ = false;
        std::string_view stem(out.data() + stemAt, stemLen);
        auto com = stem.find(".com/");
        if (com != std::string_view::npos) sitePrefix_.assign(stem.substr(0, com + 4));
    }
    // The header fields after the byte count: by position for the log store's
    // records, else only as long as they are quoted (or "-", no value).
    std::size_t headers = n >= 8 ? std::min<std::size_t>(n - 8, 3) : 0;
    if (!addCountry_)
        for (std::size_t k = 0; k < headers; ++k)
            if (!wasQuoted(f(8 + k), line) && f(8 + k) != "-") {
                headers = k;
                break;
            }
    AppendValue(n >= 7 ? f(6) : std::string_view(), out);
    AppendValue(n >= 8 ? f(7) : std::string_view(), out);
    AppendValue(headers >= 2 ? f(9) : std::string_view(), out);
    AppendValue(headers >= 3 ? f(10) : std::string_view(), out);
    AppendValue(headers >= 1 ? f(8) : std::string_view(), out);
    if (virtualHost_) AppendValue(hostOf(f_[0]), out);
    if (addCountry_) AppendValue(f_[f_.size() - 1], out);
    out += "\r\n";

    if (!sitePrefix_.empty()) {
        // Stems that carry the full CDN address become plain paths.
        for (std::size_t at = start; (at = out.find(sitePrefix_, at)) != std::string::npos;)
            out.erase(at, sitePrefix_.size());
    }
    // A record the report would not read (a status that is no number) is no record.
    return detail::KeepRecord(virtualHost_ ? VirtualHostRecordCheck() : detail::CanonicalRecordCheck(addCountry_), out,
                              start, error);
}

const W3CRecordCheck& VirtualHostRecordCheck() {
    static const W3CRecordCheck check(std::string(kFieldsLine) + " " + std::string(kVirtualHostField));
    return check;
}

std::string ConvertCommonLogtoW3CLog(std::string_view CommonLog, bool AddCountry) {
    CommonLogConverter converter(AddCountry);
    return detail::ConvertLines(CommonLog, converter, CommonLog.size() + CommonLog.size() / 8);
}

}  // namespace vantorial::logs
