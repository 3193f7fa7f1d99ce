// A whole file as bytes: mapped read-only, or decoded to UTF-8 when it starts
// with a UTF-16 byte-order mark (a UTF-8 mark is skipped).
#pragma once

#include <string>
#include <string_view>

namespace vantorial::query {

class MappedFile {
public:
    //! Throws IoError naming the path and the system's reason.
    explicit MappedFile(const std::string& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::string_view text() const { return text_; }

private:
    void* map_ = nullptr;
    std::size_t mapSize_ = 0;
    std::string decoded_;
    std::string_view text_;
};

}  // namespace vantorial::query
