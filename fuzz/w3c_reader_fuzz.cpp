// A W3C extended log through the reader. The text lives in an anonymous
// memory file, so no file on disk is written; every column the reader builds
// must hold one code per row.
#include "logs/error.hpp"
#include "query/table.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = memfd_create("w3c_reader_fuzz", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    for (std::size_t at = 0; at < size;) {
        const ssize_t n = ::write(fd, data + at, size - at);
        if (n <= 0) std::abort();
        at += std::size_t(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    try {
        const auto table = vantorial::query::readW3CLog(path);
        for (const auto& column : table->columns)
            if (column.codes.size() != table->rows) std::abort();
    } catch (const vantorial::IoError&) {}
    ::close(fd);
    return 0;
}
