#include "app/workspace_model.hpp"

#include "app/icons.hpp"
#include "workspace/node_config.hpp"
#include "workspace/tree_columns.hpp"

namespace vantorial::app {

using workspace::TreeNode;

WorkspaceModel::WorkspaceModel(workspace::WorkspaceTree& tree, const QtDateFormat& dates, QObject* parent)
    : QAbstractItemModel(parent), tree_(tree), dates_(dates) {
    pictures_[0] = EndpointPicture();
    pictures_[1] = ProviderPicture();
    tree_.setObserver(this);
}

WorkspaceModel::~WorkspaceModel() { tree_.setObserver(nullptr); }

TreeNode* WorkspaceModel::node(const QModelIndex& index) const {
    return index.isValid() ? static_cast<TreeNode*>(index.internalPointer()) : nullptr;
}

QModelIndex WorkspaceModel::indexOf(const TreeNode* node, int column) const {
    if (!node) return {};
    return createIndex(node->row(), column, const_cast<TreeNode*>(node));
}

QModelIndex WorkspaceModel::index(int row, int column, const QModelIndex& parent) const {
    if (row < 0 || column < 0 || column >= workspace::kColumnCount) return {};
    if (!parent.isValid()) {
        if (row >= tree_.topLevelCount()) return {};
        return createIndex(row, column, tree_.topLevelNode(row));
    }
    if (parent.column() != 0) return {};
    TreeNode* p = node(parent);
    if (row >= p->childCount()) return {};
    return createIndex(row, column, p->child(row));
}

QModelIndex WorkspaceModel::parent(const QModelIndex& child) const {
    const TreeNode* n = node(child);
    if (!n || !n->parent()) return {};
    return indexOf(n->parent());
}

int WorkspaceModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid()) return tree_.topLevelCount();
    if (parent.column() != 0) return 0;
    return node(parent)->childCount();
}

int WorkspaceModel::columnCount(const QModelIndex&) const { return workspace::kColumnCount; }

QVariant WorkspaceModel::data(const QModelIndex& index, int role) const {
    const TreeNode* n = node(index);
    if (!n) return {};
    switch (role) {
        case Qt::DisplayRole:
            return QString::fromStdString(workspace::VSTGetText(*n, index.column(), dates_));
        case Qt::EditRole:
            if (workspace::HasDateEditor(*n, index.column()))
                return QtDateFormat::toQDate(index.column() == workspace::kStartDateColumn
                                                 ? n->data.CreationTime
                                                 : n->data.LastModificationTime);
            return QString::fromStdString(workspace::VSTGetText(*n, index.column(), dates_));
        case Qt::DecorationRole:
            if (index.column() == workspace::kNameColumn) return pictures_[n->data.DefaultItemType == 0 ? 0 : 1];
            return {};
        case Qt::ToolTipRole:
            // Names and places are often wider than their columns.
            if (index.column() == workspace::kNameColumn || index.column() == workspace::kLocationColumn) {
                const std::string text = workspace::VSTGetText(*n, index.column(), dates_);
                if (!text.empty()) return QString::fromStdString(text);
            }
            return {};
        default: return {};
    }
}

bool WorkspaceModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    TreeNode* n = node(index);
    if (!n || role != Qt::EditRole || !value.canConvert<QDate>()) return false;
    const QDate date = value.toDate();
    if (!date.isValid()) return false;
    switch (workspace::SetEndpointDate(tree_, *n, index.column(), QtDateFormat::fromQDate(date))) {
        case workspace::DateEdit::Stored: return true;
        case workspace::DateEdit::StartAfterEnd: emit dateRefused(); return false;
        case workspace::DateEdit::NotEditable: return false;
    }
    return false;
}

Qt::ItemFlags WorkspaceModel::flags(const QModelIndex& index) const {
    const TreeNode* n = node(index);
    if (!n) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (workspace::HasDateEditor(*n, index.column())) f |= Qt::ItemIsEditable;
    if (n->level() == 1) f |= Qt::ItemNeverHasChildren;
    return f;
}

QVariant WorkspaceModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= workspace::kColumnCount)
        return {};
    return QString::fromLatin1(workspace::kColumnCaptions[section]);
}

void WorkspaceModel::beginInsert(TreeNode* parent, int row) { beginInsertRows(indexOf(parent), row, row); }
void WorkspaceModel::endInsert() { endInsertRows(); }
void WorkspaceModel::beginRemove(TreeNode* parent, int first, int last) {
    beginRemoveRows(indexOf(parent), first, last);
}
void WorkspaceModel::endRemove() { endRemoveRows(); }
void WorkspaceModel::beginReset() { beginResetModel(); }
void WorkspaceModel::endReset() { endResetModel(); }

void WorkspaceModel::nodeChanged(TreeNode* node) {
    emit dataChanged(indexOf(node, 0), indexOf(node, workspace::kColumnCount - 1));
}

void WorkspaceModel::expansionChanged(TreeNode* node) { emit expansionRequested(indexOf(node), node->expanded()); }

}  // namespace vantorial::app
