// Files of the data folder: where it is, and how its files are written. The
// settings and node files hold account secrets, so they are written readable
// by the user only, whole, through a temporary file and a rename.
#pragma once

#include <cstddef>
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

//! The most a secret or key file may hold: a key is a line of a few dozen characters.
inline constexpr std::size_t kMaxSecretFileBytes = 4096;

//! The first line of a secret or key file (`path`, or standard input for "-"),
//! without its line end and surrounding blanks. Only a regular file or a pipe
//! is read (standard input may be anything), and at most kMaxSecretFileBytes
//! of it: a longer one, a device, a folder or a socket is refused. Throws
//! vantorial::IoError naming the file and the reason; no message holds the secret.
std::string ReadSecretFile(const std::string& path);

}  // namespace vantorial::workspace
