#include "sources/sync/file_list.hpp"

#include "logs/canonical.hpp"
#include "logs/output_file.hpp"

#include <sys/stat.h>
#include <unordered_set>

namespace vantorial::sources {

FileList FileList::parse(std::string_view text) {
    FileList list;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '\r' && text[i] != '\n') continue;
        if (i > start) list.names.emplace_back(text.substr(start, i - start));
        if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    return list;
}

std::string FileList::format() const {
    std::string s;
    for (const std::string& n : names) {
        s += n;
        s += "\r\n";
    }
    return s;
}

std::string LocalLogPath(const StorePlace& place, std::string_view remoteName) {
    return place.amazon ? logs::S3LocalLogPath(place.providerFolder, place.bucket, remoteName)
                        : logs::RackspaceLocalLogPath(place.endpointFolder, remoteName);
}

bool IsStored(const std::string& localLogPath) {
    struct stat st {};
    return ::lstat(localLogPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> NewLogs(const StorePlace& place, const FileList& list) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const std::string& name : list.names) {
        std::string path = LocalLogPath(place, name);
        if (!seen.insert(path).second || IsStored(path)) continue;
        out.push_back(name);
    }
    return out;
}

unsigned RemoveStaleStoreTemporaries(const StorePlace& place, const FileList& list) {
    std::unordered_set<std::string> folders;
    unsigned removed = 0;
    for (const std::string& name : list.names) {
        std::string folder = logs::OutputFolder(LocalLogPath(place, name));
        if (folders.insert(folder).second) removed += logs::RemoveStaleTemporariesIn(folder);
    }
    return removed;
}

std::string PrintableName(std::string_view name) {
    std::string s(name);
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
    return s;
}

}  // namespace vantorial::sources
