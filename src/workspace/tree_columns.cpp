#include "workspace/tree_columns.hpp"

namespace vantorial::workspace {

std::string VSTGetText(const TreeNode& node, int column, const DateTextFormat& dates) {
    const TTreeData& d = node.data;
    switch (column) {
        case kNameColumn: return d.Subject;
        case kLocationColumn: return d.Folder;
        case kStartDateColumn:
        case kEndDateColumn:
            if (d.isProvider() || d.isLocalFolder()) return {};
            return dates.format(column == kStartDateColumn ? d.CreationTime : d.LastModificationTime);
        default: return {};
    }
}

bool HasDateEditor(const TreeNode& node, int column) {
    return (column == kStartDateColumn || column == kEndDateColumn) && !node.data.isProvider() &&
           !node.data.isLocalFolder();
}

DateEdit SetEndpointDate(WorkspaceTree& tree, TreeNode& node, int column, double date) {
    if (!HasDateEditor(node, column)) return DateEdit::NotEditable;
    const double day = DateOf(date);
    TTreeData& d = node.data;
    if (column == kStartDateColumn) {
        if (day > DateOf(d.LastModificationTime)) return DateEdit::StartAfterEnd;
        d.CreationTime = day;
    } else {
        if (day < DateOf(d.CreationTime)) return DateEdit::StartAfterEnd;
        d.LastModificationTime = day;
    }
    tree.changed(node);
    return DateEdit::Stored;
}

}  // namespace vantorial::workspace
