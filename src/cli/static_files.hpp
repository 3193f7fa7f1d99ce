// The template's files as the report server sends them: the path checked and
// resolved below the template folder, the file opened, its type and how long a
// browser may keep it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace vantorial::cli {

struct StaticFile {
    int fd = -1;  // open for reading; the caller closes it
    off_t size = 0;
    std::string contentType;
    std::string cacheControl;
    std::string etag;  // changes with the file's size or modification time
};

//! Whether an If-None-Match value names `etag` (or is "*").
bool hasEntityTag(std::string_view ifNoneMatch, std::string_view etag);

//! Opens the file that the request path `rawPath` (still percent-encoded)
//! names below `rootReal` (a resolved folder; "/" and a folder path mean its
//! index.html). Returns 200 with `file` filled, or the status to answer with
//! `message`: 400 for a malformed escape, 403 for a "." or ".." part, 404 for
//! anything that is not a regular file inside the folder, links resolved.
int OpenStaticFile(const std::string& rootReal, std::string_view rawPath, StaticFile& file, std::string& message);

}  // namespace vantorial::cli
