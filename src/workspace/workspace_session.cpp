#include "workspace/workspace_session.hpp"

#include <cstdlib>

#include "logs/error.hpp"
#include "workspace/private_file.hpp"

namespace vantorial::workspace {

void WorkspaceSession::open(const std::string& dataFolder, double now) {
    dataFolder_ = dataFolder;
    EnsureFolder(dataFolder_);
    const std::string settingsPath = dataFolder_ + "/" + kSettingsFile;
    try {
        settings_.load(settingsPath);
    } catch (const Error& e) {
        settingsLoadFailed_ = true;
        settings_ = XmlSettings();
        problems_.push_back(std::string("The settings could not be read: ") + e.what() +
                            ". The file is kept as it is and default settings are used; settings "
                            "changed in this session will not be saved.");
    }
    // Used exactly as stored; only an empty value (which would put the store in the working
    // folder of whoever started the program) falls back to the default.
    logLocation_ = settings_.readString(kLogLocationKey, "");
    if (logLocation_.empty()) logLocation_ = dataFolder_ + "/";

    const std::string nodePath = logLocation_ + kNodeDataFile;
    try {
        nodeFile_.load(nodePath);
        LoadConfigResult loaded = LoadConfig(tree_, logLocation_, nodeFile_, dates_, now);
        initialFocus_ = loaded.focused;
        notes_ = std::move(loaded.notes);
    } catch (const Error& e) {
        workspaceLoadFailed_ = true;
        tree_.clear();
        initialFocus_ = nullptr;
        problems_.push_back(std::string("The workspace could not be loaded: ") + e.what() +
                            ". The workspace files are kept as they are; providers added in this "
                            "session will not be saved.");
    }
    columnWidths_ = ReadColumnWidths(settings_);
    opened_ = true;
}

std::vector<std::string> WorkspaceSession::close() {
    std::vector<std::string> errors;
    if (!opened_) return errors;
    opened_ = false;
    if (!workspaceLoadFailed_) {
        try {
            SaveConfig(tree_, logLocation_, nodeFile_, dates_);
        } catch (const Error& e) {
            errors.push_back(std::string("The workspace could not be saved: ") + e.what());
        }
    }
    if (!settingsLoadFailed_) {
        WriteColumnWidths(settings_, columnWidths_);
        settings_.write(kLogLocationKey, logLocation_);
        try {
            settings_.save(dataFolder_ + "/" + kSettingsFile);
        } catch (const Error& e) {
            errors.push_back(std::string("The settings could not be saved: ") + e.what());
        }
    }
    return errors;
}

void ApplyServiceSettings(const XmlSettings& settings) {
    for (const char* key : kServiceKeys) {
        if (const char* set = std::getenv(key); set && *set) continue;
        if (auto value = settings.read(key); value && !value->empty()) ::setenv(key, value->c_str(), 0);
    }
}

}  // namespace vantorial::workspace
