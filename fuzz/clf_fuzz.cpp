// Common Log lines in, canonical records out: any text either converts or is
// refused with a FormatError, and a converted line is one record.
#include "converter_fuzz.hpp"
#include "logs/clf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return vantorial::fuzz::FuzzConverter<vantorial::logs::CommonLogConverter>(
        data, size, [](std::string_view text, bool addCountry) {
            return vantorial::logs::ConvertCommonLogtoW3CLog(text, addCountry);
        });
}
