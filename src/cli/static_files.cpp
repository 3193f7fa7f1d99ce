#include "cli/static_files.hpp"

#include "cli/http_request.hpp"
#include "logs/ascii.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <unordered_map>

namespace vantorial::cli {
namespace {

namespace fs = std::filesystem;

std::string contentTypeFor(const fs::path& file) {
    static const std::unordered_map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".md", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".ico", "image/vnd.microsoft.icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".eot", "application/vnd.ms-fontobject"},
    };
    const auto it = types.find(logs::LowerAscii(file.extension().string()));
    return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace

int OpenStaticFile(const std::string& rootReal, std::string_view rawPath, StaticFile& file, std::string& message) {
    std::string decoded;
    if (!http::decodePath(rawPath, decoded)) {
        message = "malformed percent escape in the path";
        return 400;
    }
    fs::path rel;
    std::size_t pos = 0;
    while (pos <= decoded.size()) {
        std::size_t slash = decoded.find('/', pos);
        if (slash == std::string::npos) slash = decoded.size();
        const std::string part = decoded.substr(pos, slash - pos);
        if (part == "." || part == "..") {
            message = "the path leaves the template folder";
            return 403;
        }
        if (!part.empty()) rel /= part;
        pos = slash + 1;
    }
    if (rel.empty() || decoded.back() == '/') rel /= "index.html";
    const fs::path full = fs::path(rootReal) / rel;
    message = "no such file";
    // Non-blocking, so that a pipe put in the folder cannot stall the loop.
    const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno == EACCES ? 403 : 404;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        // The file really opened, links resolved, must lie below the root.
        char linkPath[64];
        std::snprintf(linkPath, sizeof linkPath, "/proc/self/fd/%d", fd);
        std::error_code ec;
        const fs::path real = fs::read_symlink(linkPath, ec);
        ok = !ec && real.string().starts_with(rootReal + "/");
    }
    if (!ok) {
        ::close(fd);
        return 404;
    }
    file.fd = fd;
    file.size = st.st_size;
    file.contentType = contentTypeFor(full);
    // Kept by the browser and asked again with If-None-Match: the page itself
    // stays alive across clicks, so this saves work only on a reload or a new
    // window, and a changed file is never taken from a stale copy.
    file.cacheControl = "no-cache";
    char tag[64];
    std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(st.st_size),
                  static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                      static_cast<unsigned long long>(st.st_mtim.tv_nsec));
    file.etag = tag;
    message.clear();
    return 200;
}

bool hasEntityTag(std::string_view ifNoneMatch, std::string_view etag) {
    std::size_t pos = 0;
    while (pos <= ifNoneMatch.size()) {
        std::size_t comma = ifNoneMatch.find(',', pos);
        if (comma == std::string_view::npos) comma = ifNoneMatch.size();
        std::string_view item = ifNoneMatch.substr(pos, comma - pos);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        // A weak comparison, as If-None-Match asks.
        if (item.substr(0, 2) == "W/") item.remove_prefix(2);
        if (item == "*" || item == etag) return true;
        pos = comma + 1;
    }
    return false;
}

}  // namespace vantorial::cli
