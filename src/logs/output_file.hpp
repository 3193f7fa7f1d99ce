// Writing a file without ever harming another: the bytes go to a new file,
// created exclusively under a random name in the target's folder, and replace
// the target by a rename only when every write, the sync and the close have
// succeeded. A target that exists and is not a regular file (a symbolic link, a
// folder, a device) is refused, so nothing is written through a link.
//
// The temporary file is named ".NAME.XXXXXX.vantorial-tmp" and holds an
// exclusive lock while its writer lives; a leftover whose lock can be taken
// belongs to a process that is gone (RemoveStaleTemporaries).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vantorial::logs {

inline constexpr std::string_view kTemporarySuffix = ".vantorial-tmp";

//! Writes all `n` bytes to `fd`, again after a short write or an interrupt.
//! Returns 0, or the errno of the failure. Allocates nothing and throws
//! nothing, so a signal handler may call it.
int WriteAll(int fd, const char* p, std::size_t n) noexcept;

//! Throws IoError when `target` exists and is not a regular file (checked
//! without following a link), or when its folder is not there.
void CheckOutputTarget(const std::string& target);

//! The same checks before the target's missing folders are made, so that a
//! refused target leaves no folder behind: `target` must name a file ("a/b/"
//! does not), must not be a link, a folder or a device, and the nearest of its
//! folders that exists must be a folder. Throws IoError naming the path at fault.
void CheckOutputPath(const std::string& target);

//! The folder part of `target`, "." for a bare name.
std::string OutputFolder(const std::string& target);

class OutputFile {
public:
    //! Checks the target and creates the temporary file. Throws IoError naming
    //! the target and the system's reason.
    explicit OutputFile(std::string target, mode_t mode = 0644);
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    //! Removes the temporary file unless it was committed.
    ~OutputFile();

    //! Buffered write; a failure throws IoError naming the target and the reason.
    void write(std::string_view bytes);
    //! Appends the whole content of the open file `fd` (read from its start).
    void append(int fd);
    //! Writes out the buffer.
    void flush();
    //! Drops everything written past `size` bytes.
    void truncate(std::uint64_t size);
    //! Bytes written so far.
    std::uint64_t size() const { return written_ + buffer_.size(); }
    const std::string& target() const { return target_; }
    const std::string& temporaryPath() const { return temp_; }

    //! Flushes, syncs, closes and renames over the target.
    void commit();

private:
    [[noreturn]] void fail(int error) const;
    void startWriteback();
    std::string target_, temp_;
    std::string buffer_;
    std::uint64_t written_ = 0, synced_ = 0;
    int fd_ = -1;
    bool committed_ = false;
};

//! Replaces `target` with `bytes` through an OutputFile of that mode.
void WriteFileAtomic(const std::string& target, std::string_view bytes, mode_t mode = 0644);

//! Removes leftovers of OutputFile for `target` whose writer is gone. Returns
//! how many were removed.
unsigned RemoveStaleTemporaries(const std::string& target);
//! The same for every target in `folder`: one pass over a folder of many outputs.
unsigned RemoveStaleTemporariesIn(const std::string& folder);

}  // namespace vantorial::logs
