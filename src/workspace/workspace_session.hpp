// The workspace of one run of the program: the data folder and its settings
// file, the log store root `LogLocation`, the tree loaded at start and saved at
// exit, and the column widths. A load that failed never leads to the stored
// files being overwritten: the session remembers it and skips that save.
#pragma once

#include <string>
#include <vector>

#include "workspace/date_format.hpp"
#include "workspace/node_config.hpp"
#include "workspace/workspace_tree.hpp"
#include "workspace/xml_settings.hpp"

namespace vantorial::workspace {

inline constexpr const char* kSettingsFile = "config.xml";
inline constexpr const char* kLogLocationKey = "LogLocation";
inline constexpr const char* kCheckUpdatesKey = "MainForm\\CheckUpdates";
inline constexpr const char* kOfflineKey = "MainForm\\Offline.Down";

//! The service addresses a test or an administrator may set, as environment
//! variables or as keys of the same name in "config.xml".
inline constexpr const char* kServiceKeys[] = {"VANTORIAL_S3_URL", "VANTORIAL_CA_FILE", "VANTORIAL_RACKSPACE_AUTH_URL",
                                               "VANTORIAL_UPDATE_URL"};

//! Each service key set in `settings` and not in the environment is put into the
//! environment, where the clients read it: the environment wins.
void ApplyServiceSettings(const XmlSettings& settings);

class WorkspaceSession {
public:
    explicit WorkspaceSession(const DateTextFormat& dates) : dates_(dates) {}

    //! Start-up: creates `dataFolder` with its parents (throws vantorial::IoError when it
    //! cannot), reads "config.xml", `LogLocation` and "node-config.xml", then loads the tree.
    //! A settings or node file that does not read does not throw: it is kept on disk
    //! untouched, the run goes on with defaults, and `problems()` says so.
    void open(const std::string& dataFolder, double now);

    //! Exit: saves the tree (unless its load failed), the column widths and `LogLocation`,
    //! then writes "config.xml" (unless it failed to read). Returns the errors met, one line each.
    std::vector<std::string> close();

    WorkspaceTree& tree() { return tree_; }
    const WorkspaceTree& tree() const { return tree_; }
    const std::string& dataFolder() const { return dataFolder_; }
    const std::string& LogLocation() const { return logLocation_; }
    XmlSettings& settings() { return settings_; }
    const DateTextFormat& dates() const { return dates_; }

    //! The node to focus after start-up (the first endpoint of the first provider), or null.
    TreeNode* initialFocus() const { return initialFocus_; }
    //! Tree column widths: read at start, set by the window before `close`.
    std::vector<int>& columnWidths() { return columnWidths_; }

    //! Things the user should be told once, after start-up (files that did not read).
    const std::vector<std::string>& problems() const { return problems_; }
    //! Values replaced by defaults while loading (dates that did not read).
    const std::vector<std::string>& notes() const { return notes_; }
    bool workspaceLoadFailed() const { return workspaceLoadFailed_; }
    bool settingsLoadFailed() const { return settingsLoadFailed_; }

private:
    const DateTextFormat& dates_;
    WorkspaceTree tree_;
    XmlSettings settings_;
    XmlSettings nodeFile_;
    std::string dataFolder_;
    std::string logLocation_;
    std::vector<int> columnWidths_;
    TreeNode* initialFocus_ = nullptr;
    std::vector<std::string> problems_;
    std::vector<std::string> notes_;
    bool workspaceLoadFailed_ = false;
    bool settingsLoadFailed_ = false;
    bool opened_ = false;
};

}  // namespace vantorial::workspace
