// The property both line converters (Common Log and S3 access log) must keep:
// any text either converts whole or is refused with a FormatError, a converted
// text ends its records with CR LF, and line by line a refused line leaves the
// output as it was.
#pragma once

#include "logs/error.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vantorial::fuzz {

template <class Converter, class ConvertWhole>
int FuzzConverter(const std::uint8_t* data, std::size_t size, ConvertWhole convertWhole) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (bool addCountry : {false, true}) {
        try {
            const std::string out = convertWhole(text, addCountry);
            if (!out.empty() && !out.ends_with("\r\n")) std::abort();
        } catch (const vantorial::FormatError&) {}
    }
    Converter converter;
    std::string out = "kept";
    std::string error;
    const std::size_t cut = text.find('\n');
    const std::string_view first = text.substr(0, cut);
    if (!converter.convertLine(first, out, error) && out != "kept") std::abort();
    if (cut != std::string_view::npos) {
        const std::string before = out;
        if (!converter.convertLine(text.substr(cut + 1), out, error) && out != before) std::abort();
    }
    return 0;
}

}  // namespace vantorial::fuzz
