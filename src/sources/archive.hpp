// Archives met in log folders: gzip files (one or more members; the first
// member's stored name is read from its header) and zip files. Stored names
// are reduced to their last path component, so no archive writes outside the
// folder it is extracted into.
#pragma once

#include <string>
#include <vector>

namespace vantorial::sources {

//! Inflates the gzip file `path` into `folder`, under the first member's stored
//! name, or under `fallbackName` when it stores none (or only an unusable one).
//! Returns the written path. Throws IoError/FormatError naming the file.
std::string GunzipToFolder(const std::string& path, const std::string& folder, const std::string& fallbackName);

//! The first member's stored name of the gzip file `path`, cut to its last path
//! component; empty when it stores none. Throws FormatError when `path` is not a
//! gzip file.
std::string GzipStoredName(const std::string& path);

//! The inflated content of the gzip file `path` (all members). Throws
//! IoError/FormatError naming the file.
std::string GunzipToMemory(const std::string& path);

//! Extracts every file member of the zip `path` into `folder` under its own
//! name without its stored folders; a member without a usable name gets
//! `fallbackName`. Returns the written paths.
std::vector<std::string> UnzipToFolder(const std::string& path, const std::string& folder,
                                       const std::string& fallbackName);

//! The upper-case hexadecimal MD5 digest of `text`.
std::string Md5HexUpper(const std::string& text);

//! A newly generated GUID in its braced text form, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string NewGuidText();

}  // namespace vantorial::sources
