// Finding the files below a log folder. Symbolic links are followed when they
// lead to a place inside the folder, so a link never brings in files from
// elsewhere; every folder and file is read once however many ways lead to it
// (links, hard links), which also guards against link loops. Every path left
// out is reported with its reason, never dropped silently.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vantorial::sources {

struct FoundFile {
    std::string path;      //!< as the user sees it: the folder given + the path below it
    std::string realPath;  //!< the file itself (links resolved), for opening
    std::uint64_t size = 0;
};

struct SkippedPath {
    std::string path;
    std::string reason;
};

struct Discovery {
    std::vector<FoundFile> files;  //!< in path order
    std::vector<SkippedPath> skipped;
};

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

//! A file or folder of the run itself (the output, its manifest, the working
//! folder), which is never read as input.
struct OwnFile {
    FileId id;
    std::string path;  //!< its own name
    std::string what;  //!< how a message calls it ("the combined log")
};

//! Walks `root`. Files and folders of `own` are left out: silently under their
//! own names, and named as skipped under any other (a hard link to the output).
//! So are the temporary files and working folders that this program writes.
//! Throws IoError when `root` is missing, not a folder or unreadable.
Discovery DiscoverFiles(const std::string& root, const std::vector<OwnFile>& own);

//! The identity of `path` (following links), or nothing when it does not exist.
bool IdentityOf(const std::string& path, FileId& id);

//! The marker file inside a working folder of this program.
inline constexpr const char* kWorkingFolderMarker = ".vantorial-work";

}  // namespace vantorial::sources
