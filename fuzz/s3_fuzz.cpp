// S3 server access log lines in, canonical records out: any text either converts or is
// refused with a FormatError, and a converted line is one record.
#include "logs/s3.hpp"
#include "logs/error.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (bool addCountry : {false, true}) {
        try {
            const std::string out = vantorial::logs::ConvertS3LogtoW3CLog(text, addCountry);
            if (!out.empty() && !out.ends_with("\r\n")) std::abort();
        } catch (const vantorial::FormatError&) {}
    }
    // Line by line, a refused line leaves the output as it was.
    vantorial::logs::S3LogConverter converter;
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
