// Files of the data folder: where it is, and how its files are written. The
// settings and node files hold account secrets, so they are written readable
// by the user only, whole, through a temporary file and a rename.
#pragma once

#include <string>
#include <string_view>

namespace vantorial::workspace {

//! $XDG_DATA_HOME/Vantorial, or ~/.local/share/Vantorial when XDG_DATA_HOME is unset,
//! empty or relative. No trailing separator. Throws vantorial::Error when HOME is needed
//! and unset.
std::string DataFolder();

//! Creates the folder with every missing parent (new folders readable by the user only);
//! throws vantorial::IoError naming the path.
void EnsureFolder(const std::string& path);

//! Replaces `path` with `bytes` (mode 0600) through a temporary file beside it,
//! flushed to disk before the rename; throws vantorial::IoError naming the path.
void WritePrivateFile(const std::string& path, std::string_view bytes);

}  // namespace vantorial::workspace
