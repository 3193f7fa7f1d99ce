// Query text through the parser: it parses or throws QueryError, nothing else.
#include "query/log_query.hpp"
#include "query/parser.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        (void)vantorial::query::parseQuery(text);
    } catch (const vantorial::query::QueryError&) {}
    return 0;
}
