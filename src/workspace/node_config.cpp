#include "workspace/node_config.hpp"

#include <sys/stat.h>

#include "logs/error.hpp"
#include "logs/text_lines.hpp"
#include "workspace/private_file.hpp"
#include "workspace/tree_stream.hpp"

namespace vantorial::workspace {
namespace {

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The folder part of a path, to create before writing into it.
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

std::string NodeKey(std::size_t index, const char* name) {
    return "Node-" + std::to_string(index) + "\\" + name;
}

void SaveConfig(const WorkspaceTree& tree, const std::string& LogLocation, XmlSettings& nodeFile,
                const DateTextFormat& dates) {
    const std::string shapePath = LogLocation + kNodeShapeFile;
    EnsureFolder(FolderOf(shapePath));
    WritePrivateFile(shapePath, WriteTreeStream(tree));
    std::size_t i = 0;
    for (const TreeNode* node : tree.preorder()) {
        const TTreeData& d = node->data;
        nodeFile.writeInteger(NodeKey(i, "Type"), d.DefaultItemType);
        nodeFile.write(NodeKey(i, "Name"), d.Subject);
        nodeFile.write(NodeKey(i, "Location"), d.Folder);
        nodeFile.write(NodeKey(i, "EID"), d.EntryID);
        nodeFile.write(NodeKey(i, "SID"), d.StoreID);
        nodeFile.write(NodeKey(i, "D1"), dates.format(d.CreationTime));
        nodeFile.write(NodeKey(i, "D2"), dates.format(d.LastModificationTime));
        ++i;
    }
    nodeFile.save(LogLocation + kNodeDataFile);
}

LoadConfigResult LoadConfig(WorkspaceTree& tree, const std::string& LogLocation, const XmlSettings& nodeFile,
                            const DateTextFormat& dates, double now) {
    LoadConfigResult result;
    const std::string shapePath = LogLocation + kNodeShapeFile;
    if (FileExists(shapePath)) {
        tree.rebuild(ReadTreeStream(logs::ReadFileBytes(shapePath), shapePath));
        const double defaultStart = DateOf(DefaultStartTime(now));
        const double defaultEnd = DateOf(DefaultEndTime(now));
        auto readDate = [&](std::size_t i, const char* name, double fallback) {
            const std::string key = NodeKey(i, name);
            const auto text = nodeFile.read(key);
            if (!text) return fallback;
            if (auto value = dates.parse(*text)) return *value;
            result.notes.push_back(std::string(kNodeDataFile) + ": " + key + " \"" + *text +
                                   "\" is not a date; the default date is used");
            return fallback;
        };
        std::size_t i = 0;
        for (TreeNode* node : tree.preorder()) {
            TTreeData& d = node->data;
            const long long type = nodeFile.readInteger(NodeKey(i, "Type"), 0);
            d.DefaultItemType = static_cast<std::uint8_t>(type < 0 || type > 255 ? 0 : type);
            d.Subject = nodeFile.readString(NodeKey(i, "Name"), "");
            d.Folder = nodeFile.readString(NodeKey(i, "Location"), "");
            d.EntryID = nodeFile.readString(NodeKey(i, "EID"), "");
            d.StoreID = nodeFile.readString(NodeKey(i, "SID"), "");
            d.CreationTime = readDate(i, "D1", defaultStart);
            d.LastModificationTime = readDate(i, "D2", defaultEnd);
            d.Restore.clear();
            ++i;
        }
    }
    if (!tree.empty() && tree.topLevelNode(0)->childCount() > 0) result.focused = tree.topLevelNode(0)->child(0);
    return result;
}

std::string ColumnWidthKey(int column) {
    return "MainForm\\ItemsVST\\Column" + std::to_string(column) + "Width";
}

std::vector<int> ReadColumnWidths(const XmlSettings& settings) {
    std::vector<int> widths;
    for (int c = 0; c < kColumnCount; ++c) {
        const long long w = settings.readInteger(ColumnWidthKey(c), kDesignColumnWidths[c]);
        // A width the header cannot show (or a typo) falls back to the design width.
        widths.push_back(w > 0 && w <= 10000 ? static_cast<int>(w) : kDesignColumnWidths[c]);
    }
    return widths;
}

void WriteColumnWidths(XmlSettings& settings, const std::vector<int>& widths) {
    for (int c = 0; c < kColumnCount && c < static_cast<int>(widths.size()); ++c)
        settings.writeInteger(ColumnWidthKey(c), widths[static_cast<std::size_t>(c)]);
}

}  // namespace vantorial::workspace
