// The workspace tree: providers at the top level, their endpoints below, and
// nothing deeper. Nodes keep the order they were added in. A front end that
// shows the tree registers an observer and hears of every change before and
// after it happens (the shape a Qt item model needs).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "workspace/tree_data.hpp"

namespace vantorial::workspace {

class WorkspaceTree;

class TreeNode {
public:
    TTreeData data;

    TreeNode* parent() const { return parent_; }
    //! 0 for a provider row, 1 for an endpoint row.
    int level() const { return parent_ ? 1 : 0; }
    //! Position among its siblings.
    int row() const;
    const std::vector<std::unique_ptr<TreeNode>>& children() const { return children_; }
    int childCount() const { return static_cast<int>(children_.size()); }
    //! The rows beside it, itself included: its provider's endpoints, or the top level.
    const std::vector<std::unique_ptr<TreeNode>>& siblings() const;
    TreeNode* child(int row) const { return children_.at(static_cast<std::size_t>(row)).get(); }
    bool expanded() const { return expanded_; }
    //! Unique for the life of the tree; a stale id finds nothing (see WorkspaceTree::find).
    std::uint64_t id() const { return id_; }

private:
    friend class WorkspaceTree;
    TreeNode* parent_ = nullptr;
    const WorkspaceTree* tree_ = nullptr;
    std::vector<std::unique_ptr<TreeNode>> children_;
    bool expanded_ = false;
    std::uint64_t id_ = 0;
};

//! Hears of tree changes. `parent` is null for the top level.
class TreeObserver {
public:
    virtual ~TreeObserver() = default;
    virtual void beginInsert(TreeNode* parent, int row) = 0;
    virtual void endInsert() = 0;
    virtual void beginRemove(TreeNode* parent, int first, int last) = 0;
    virtual void endRemove() = 0;
    virtual void beginReset() = 0;
    virtual void endReset() = 0;
    virtual void nodeChanged(TreeNode* node) = 0;
    virtual void expansionChanged(TreeNode* node) = 0;
};

class WorkspaceTree {
public:
    WorkspaceTree() = default;
    WorkspaceTree(const WorkspaceTree&) = delete;
    WorkspaceTree& operator=(const WorkspaceTree&) = delete;

    void setObserver(TreeObserver* observer) { observer_ = observer; }

    const std::vector<std::unique_ptr<TreeNode>>& topLevel() const { return roots_; }
    int topLevelCount() const { return static_cast<int>(roots_.size()); }
    TreeNode* topLevelNode(int row) const { return roots_.at(static_cast<std::size_t>(row)).get(); }
    bool empty() const { return roots_.empty(); }

    //! Appends a provider row at the end of the top level.
    TreeNode* appendTopLevel(TTreeData data);
    //! Appends an endpoint row under a provider row; throws vantorial::Error for a deeper level.
    TreeNode* appendChild(TreeNode& parent, TTreeData data);
    //! Removes the node with all its children.
    void remove(TreeNode& node);
    void removeChildren(TreeNode& node);
    void clear();

    void setExpanded(TreeNode& node, bool expanded);
    void expandAll();
    //! Tells the observer that a node's record changed.
    void changed(TreeNode& node);

    //! Every node in pre-order: a provider, its endpoints, the next provider, ...
    std::vector<TreeNode*> preorder() const;
    //! The node with this id, or null when it was removed.
    TreeNode* find(std::uint64_t id) const;
    //! True when `node` is `ancestor` or lies beneath it.
    static bool contains(const TreeNode& ancestor, const TreeNode& node);

    //! Rebuilds the tree from a shape: one entry per provider with its child count
    //! and expanded flag, in order. Records start empty. One reset for the observer.
    struct Shape {
        bool expanded = false;
        std::vector<bool> childrenExpanded;
    };
    void rebuild(const std::vector<Shape>& shape);

private:
    friend class TreeNode;
    std::unique_ptr<TreeNode> makeNode(TTreeData data, TreeNode* parent);

    std::vector<std::unique_ptr<TreeNode>> roots_;
    TreeObserver* observer_ = nullptr;
    std::uint64_t nextId_ = 1;
};

}  // namespace vantorial::workspace
