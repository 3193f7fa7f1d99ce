// The private working folder of one ingestion run: "{GUID}" in the temporary
// folder, created exclusively (mode 0700) with a marker file that stays locked
// while the run lives. Spill files inside it have no name (O_TMPFILE, or a
// random name removed at once), so they vanish with the process whatever
// happens; the folder itself is removed when the run ends, and a folder left by
// a run that was killed is removed by the next run (its lock is free).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace vantorial::sources {

class WorkingFolder {
public:
    //! Creates the folder in `tempFolder`. Throws IoError naming it.
    explicit WorkingFolder(const std::string& tempFolder, std::uint64_t reserveBytes);
    WorkingFolder(const WorkingFolder&) = delete;
    ~WorkingFolder();
    const std::string& path() const { return path_; }

    //! A new anonymous file for spilled records, open for reading and writing.
    int createSpill() const;
    //! Writes to a spill file; every write is checked, and the temporary folder
    //! must keep `reserveBytes` free. Throws IoError naming the temporary folder
    //! (not the working folder's internal name) and the reason.
    void writeSpill(int fd, const char* p, std::size_t n);

private:
    //! The message of a failed step: the temporary folder named, "full" for no space.
    std::string problem(const char* doing, int error) const;

    std::string temp_;  // the temporary folder, as messages name it
    std::string path_;
    int marker_ = -1;
    std::uint64_t reserve_;
    std::atomic<std::uint64_t> sinceCheck_{0};
};

//! Removes the working folders in `tempFolder` whose run is gone. Returns how many.
unsigned RemoveStaleWorkingFolders(const std::string& tempFolder);

//! $TMPDIR, or /tmp.
std::string SystemTempFolder();

}  // namespace vantorial::sources
