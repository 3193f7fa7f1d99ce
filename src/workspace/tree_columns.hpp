// What the workspace tree shows in its four columns and which cells the user
// may change: only the two dates of a cloud endpoint, never start after end.
#pragma once

#include <string>

#include "workspace/date_format.hpp"
#include "workspace/workspace_tree.hpp"

namespace vantorial::workspace {

enum TreeColumn { kNameColumn = 0, kLocationColumn = 1, kStartDateColumn = 2, kEndDateColumn = 3 };
inline constexpr const char* kColumnCaptions[] = {"Name", "Location", "Start Date", "End Date"};

inline constexpr const char* kStartAfterEndMessage = "Start date cannot be greater than end date.";

//! The cell text: "Name" the `Subject`, "Location" the `Folder`, the dates of a cloud endpoint
//! in the short date format; empty for provider rows' and local folders' dates.
std::string VSTGetText(const TreeNode& node, int column, const DateTextFormat& dates);

//! True for the "Start Date" and "End Date" cells of an endpoint that is not a local folder.
bool HasDateEditor(const TreeNode& node, int column);

enum class DateEdit { Stored, StartAfterEnd, NotEditable };

//! Sets the day of a date cell (midnight). A start after the end day, or an end before the
//! start day, is refused and changes nothing; equal days are allowed.
DateEdit SetEndpointDate(WorkspaceTree& tree, TreeNode& node, int column, double date);

}  // namespace vantorial::workspace
