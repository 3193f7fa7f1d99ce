#include "report/url_params.hpp"

#include "logs/percent.hpp"
#include "report/catalogue.hpp"

#include <algorithm>
#include <array>

namespace vantorial::report {
namespace {

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

constexpr std::string_view kS3Condition =
    " AND cs(Cookie) LIKE 'REST.%.OBJECT' AND cs(User-Agent) <> 'Mozilla/3.0+(compatible;+Indy+Library)' ";

}  // namespace

UrlParams::UrlParams(std::string_view query) : text_(query) {
    std::string_view rest = text_;
    while (true) {
        const std::size_t amp = rest.find('&');
        std::string_view item = rest.substr(0, amp);
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos)
            items_.emplace_back(item, std::string_view{});
        else
            items_.emplace_back(item.substr(0, eq), item.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
}

std::string_view UrlParams::get(std::string_view name) const {
    for (const auto& [n, v] : items_)
        if (sameName(n, name)) return v;
    return {};
}

std::string DecodeFilterValue(std::string_view raw) {
    // The value was encoded from the exact bytes the table showed (a control
    // byte, or a "%0A" text the log store keeps, included), so every escape is
    // its byte; only a space, the display form of "+", goes back to "+".
    std::string v = logs::PercentDecodeExact(raw);
    std::replace(v.begin(), v.end(), ' ', '+');
    return v;
}

std::string FilterClause(const UrlParams& params, StatType statType) {
    std::string clause = " AND date >= ";
    clause += QuoteLiteral(params.get("d1"));
    clause += " AND date <= ";
    clause += QuoteLiteral(params.get("d2"));
    clause += " ";
    for (const FilterParam& f : FilterParams()) {
        const std::string_view raw = params.get(f.key);
        if (raw.empty()) continue;
        std::string value = DecodeFilterValue(raw);
        const ReportPage& page = *FindPage(f.page);
        clause += " AND ";
        // Classification labels are the rule list's own texts, written with
        // spaces; a "+" in the value stands for one of them.
        if (page.form == QueryForm::Classification) std::replace(value.begin(), value.end(), '+', ' ');
        clause += FilterExpression(page);
        clause += " = ";
        clause += QuoteLiteral(value);
        clause += " ";
    }
    if (statType == StatType::S3Access) clause += kS3Condition;
    return clause;
}

}  // namespace vantorial::report
