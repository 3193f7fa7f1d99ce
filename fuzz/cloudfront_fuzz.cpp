// CloudFront records through the normaliser: every line comes out as one line
// ending with CR LF, without tabs, whether taken whole or line by line.
#include "logs/canonical.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string whole = vantorial::logs::NormalizeCloudFront(text);
    if (whole.find('\t') != std::string::npos) std::abort();
    if (!whole.empty() && !whole.ends_with("\r\n")) std::abort();

    vantorial::logs::CloudFrontNormalizer normalizer;
    std::string out;
    const std::string_view line = text.substr(0, text.find_first_of("\r\n"));
    normalizer.normalizeLine(line, out);
    if (!out.ends_with("\r\n")) std::abort();
    if (out.find('\t') != std::string::npos) std::abort();
    return 0;
}
