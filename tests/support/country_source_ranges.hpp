// The ranges of the installed country data's own files, read apart from the
// country table's build: by first address, a range within another (or reaching
// past its end) taking precedence over it, so an address belongs to the range
// holding it that starts last (of two that start together, the one listed
// later). The tests and the lookup benchmark check the table against it.
#pragma once

#include "logs/country.hpp"
#include "logs/text_lines.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace countrydata {

using vantorial::logs::IPv6Number;

struct SourceRanges {
    std::vector<std::pair<IPv6Number, IPv6Number>> ranges;  // IPv4 as its number
    std::vector<std::string> codes;
    std::vector<IPv6Number> reach;  // the furthest end of the ranges up to each
    std::size_t unread = 0;         // lines that are no range

    //! The code of the range holding `n`; empty when none does.
    std::string_view codeOf(IPv6Number n) const {
        auto it =
            std::upper_bound(ranges.begin(), ranges.end(), n, [](IPv6Number v, const auto& r) { return v < r.first; });
        for (auto i = std::size_t(it - ranges.begin()); i-- > 0 && reach[i] >= n;)
            if (ranges[i].second >= n) return codes[i];
        return {};
    }
};

//! The "first,last,CC" lines of `path`, IPv6 addresses when `v6`.
inline SourceRanges ReadSource(const std::string& path, bool v6) {
    using namespace vantorial::logs;
    SourceRanges s;
    LineReader in(path);
    std::string_view line;
    while (in.next(line)) {
        const std::size_t c1 = line.find(','), c2 = c1 == std::string_view::npos ? c1 : line.find(',', c1 + 1);
        IPv6Number a = 0, b = 0;
        std::uint32_t a4 = 0, b4 = 0;
        if (c2 == std::string_view::npos ||
            (v6 ? !(ParseIPv6(line.substr(0, c1), a) && ParseIPv6(line.substr(c1 + 1, c2 - c1 - 1), b))
                : !(ParseIPv4(line.substr(0, c1), a4) && ParseIPv4(line.substr(c1 + 1, c2 - c1 - 1), b4)))) {
            ++s.unread;
            continue;
        }
        if (!v6) {
            a = a4;
            b = b4;
        }
        s.ranges.emplace_back(a, b);
        s.codes.emplace_back(line.substr(c2 + 1));
        s.reach.push_back(s.reach.empty() ? b : std::max(s.reach.back(), b));
    }
    return s;
}

}  // namespace countrydata
