// A report URL's query part: the parameters, the filter values and the filter
// clause built from them. Every value lands quoted in the clause, so whatever
// the URL holds, the clause appended to a query still parses: a value can
// never end its literal early and add conditions of its own.
#include "query/log_query.hpp"
#include "query/parser.hpp"
#include "report/url_params.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const vantorial::report::UrlParams params(text);
    for (const char* name : {"page", "d1", "d2", "PAGE", "ip", "x"}) (void)params.get(name);
    (void)vantorial::report::DecodeFilterValue(text);
    using vantorial::report::StatType;
    for (StatType statType : {StatType::Other, StatType::S3Access, StatType::CloudFront}) {
        const std::string clause = vantorial::report::FilterClause(params, statType);
        try {
            (void)vantorial::query::parseQuery("SELECT COUNT(*) FROM 'log' WHERE sc-status > 0" + clause);
        } catch (const vantorial::query::QueryError& e) {
            std::fprintf(stderr, "clause does not parse: %s\n%s\n", e.what(), clause.c_str());
            std::abort();
        }
    }
    return 0;
}
