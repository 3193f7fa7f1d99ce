// Workspace persistence: the tree's shape in "node-config.dat" and each node's
// record in "node-config.xml", tied together by the node's index in a pre-order
// walk (provider, its endpoints, next provider, ...). Also the tree's column
// widths, kept in "config.xml".
#pragma once

#include <string>
#include <vector>

#include "workspace/date_format.hpp"
#include "workspace/workspace_tree.hpp"
#include "workspace/xml_settings.hpp"

namespace vantorial::workspace {

inline constexpr const char* kNodeShapeFile = "node-config.dat";
inline constexpr const char* kNodeDataFile = "node-config.xml";

//! The node file's key for node `index` and `name` ("Type", "Name", "Location", "EID", "SID", "D1", "D2").
std::string NodeKey(std::size_t index, const char* name);

//! Writes `LogLocation` + "node-config.dat" and the seven keys of every node into `nodeFile`,
//! then writes `LogLocation` + "node-config.xml". Entries of higher indexes left from a larger
//! tree stay in the node file. Throws vantorial::IoError.
void SaveConfig(const WorkspaceTree& tree, const std::string& LogLocation, XmlSettings& nodeFile,
                const DateTextFormat& dates);

struct LoadConfigResult {
    //! The first endpoint of the first provider, focused so that Analyze works on it at once.
    TreeNode* focused = nullptr;
    //! Stored values that did not read and were replaced by defaults, one line each.
    std::vector<std::string> notes;
};

//! When `LogLocation` + "node-config.dat" exists, rebuilds `tree` from it and fills every
//! node's record from `nodeFile` (missing keys take their defaults; a date that does not read
//! takes the node's default date and adds a note). Throws vantorial::FormatError for a bad
//! shape file, leaving the tree as it was; vantorial::IoError when it cannot be read.
LoadConfigResult LoadConfig(WorkspaceTree& tree, const std::string& LogLocation, const XmlSettings& nodeFile,
                            const DateTextFormat& dates, double now);

//! Column widths of the tree, design widths 100, 200, 100, 100.
inline constexpr int kColumnCount = 4;
inline constexpr int kDesignColumnWidths[kColumnCount] = {100, 200, 100, 100};
//! Key of a column width in "config.xml": "MainForm\ItemsVST\Column<c>Width".
std::string ColumnWidthKey(int column);
//! Widths read from the settings; a missing or unreadable value gives the design width.
std::vector<int> ReadColumnWidths(const XmlSettings& settings);
void WriteColumnWidths(XmlSettings& settings, const std::vector<int>& widths);

}  // namespace vantorial::workspace
