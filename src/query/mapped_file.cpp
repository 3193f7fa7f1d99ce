/*
 * Maps a whole file read-only and exposes its text as a view; the descriptor is closed once the
 * mapping exists. A UTF-16 file is decoded into decoded_, and a UTF-8 mark is sliced off. A text
 * with CR but no LF is copied with CR turned to LF. In both copy cases text_ views decoded_.
 */
#include "query/mapped_file.hpp"

#include "logs/error.hpp"
#include "logs/text_lines.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorial::query {

MappedFile::MappedFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw IoError("cannot open '" + path + "': " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        throw IoError("cannot read '" + path + "': " + std::strerror(err));
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw IoError("cannot read '" + path + "': " + std::strerror(EISDIR));
    }
    // A zero-length mapping cannot be made, so an empty file keeps map_ null.
    if (st.st_size > 0) {
        mapSize_ = static_cast<std::size_t>(st.st_size);
        map_ = ::mmap(nullptr, mapSize_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map_ == MAP_FAILED) {
            int err = errno;
            map_ = nullptr;
            ::close(fd);
            throw IoError("cannot read '" + path + "': " + std::strerror(err));
        }
        ::madvise(map_, mapSize_, MADV_SEQUENTIAL | MADV_WILLNEED);
    }
    ::close(fd);
    std::string_view all(static_cast<const char*>(map_), mapSize_);
    if (all.size() >= 2 && ((all[0] == '\xFF' && all[1] == '\xFE') || (all[0] == '\xFE' && all[1] == '\xFF'))) {
        decoded_ = logs::DecodeText(all).text;
        text_ = decoded_;
    } else if (all.substr(0, 3) == "\xEF\xBB\xBF") {
        text_ = all.substr(3);
    } else {
        text_ = all;
    }
    // Lines ended by CR alone (no line feed anywhere): read them as LF-ended lines.
    if (!text_.empty() && text_.find('\n') == std::string_view::npos &&
        text_.find('\r') != std::string_view::npos) {
        // The mapping is read-only, so line ends are changed in a copy.
        std::string copy(text_);
        for (auto& c : copy)
            if (c == '\r') c = '\n';
        decoded_ = std::move(copy);
        text_ = decoded_;
    }
}

MappedFile::~MappedFile() {
    if (map_) ::munmap(map_, mapSize_);
}

}  // namespace vantorial::query
