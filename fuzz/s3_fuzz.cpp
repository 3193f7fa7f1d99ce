// S3 server access log lines in, canonical records out: any text either converts or is
// refused with a FormatError, and a converted line is one record.
#include "converter_fuzz.hpp"
#include "logs/s3.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return vantorial::fuzz::FuzzConverter<vantorial::logs::S3LogConverter>(
        data, size,
        [](std::string_view text, bool addCountry) { return vantorial::logs::ConvertS3LogtoW3CLog(text, addCountry); });
}
