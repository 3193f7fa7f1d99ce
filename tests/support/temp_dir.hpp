// A folder of a test's own below the system's temporary folder: new and empty
// at the start (mkdtemp), removed with everything in it at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace vantorial::test {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "vantorial-test") : path(Make(prefix)) {}
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }

    //! The path of `name` inside the folder.
    std::string operator/(const std::string& name) const { return (path / name).string(); }

    const std::filesystem::path path;

private:
    static std::filesystem::path Make(const std::string& prefix) {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a temporary folder from " + tmpl);
        return tmpl;
    }
};

}  // namespace vantorial::test
