// The item model over the workspace tree: four columns, two pictures, and the
// two date cells of a cloud endpoint as the only editable cells. It hears of
// every tree change through the tree's observer.
#pragma once

#include <QAbstractItemModel>
#include <QIcon>

#include "app/qt_date_format.hpp"
#include "workspace/workspace_tree.hpp"

namespace vantorial::app {

class WorkspaceModel : public QAbstractItemModel, private workspace::TreeObserver {
    Q_OBJECT
public:
    WorkspaceModel(workspace::WorkspaceTree& tree, const QtDateFormat& dates, QObject* parent = nullptr);
    ~WorkspaceModel() override;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    workspace::TreeNode* node(const QModelIndex& index) const;
    QModelIndex indexOf(const workspace::TreeNode* node, int column = 0) const;
    workspace::WorkspaceTree& tree() { return tree_; }

signals:
    //! A date edit was refused because the start would come after the end.
    void dateRefused();
    //! The tree changed a node's expanded flag; the view follows.
    void expansionRequested(const QModelIndex& index, bool expanded);

private:
    void beginInsert(workspace::TreeNode* parent, int row) override;
    void endInsert() override;
    void beginRemove(workspace::TreeNode* parent, int first, int last) override;
    void endRemove() override;
    void beginReset() override;
    void endReset() override;
    void nodeChanged(workspace::TreeNode* node) override;
    void expansionChanged(workspace::TreeNode* node) override;

    workspace::WorkspaceTree& tree_;
    const QtDateFormat& dates_;
    QIcon pictures_[2];  // 0 endpoint, 1 provider
};

}  // namespace vantorial::app
