#include "workspace/workspace_tree.hpp"

#include <algorithm>

#include "logs/error.hpp"

namespace vantorial::workspace {

namespace {

// Siblings are few (a handful of providers, tens of endpoints); a scan is fine.
int RowIn(const std::vector<std::unique_ptr<TreeNode>>& list, const TreeNode* node) {
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].get() == node) return static_cast<int>(i);
    return -1;
}

}  // namespace

const std::vector<std::unique_ptr<TreeNode>>& TreeNode::siblings() const {
    return parent_ ? parent_->children_ : tree_->roots_;
}

int TreeNode::row() const { return RowIn(parent_ ? parent_->children_ : tree_->roots_, this); }

std::unique_ptr<TreeNode> WorkspaceTree::makeNode(TTreeData data, TreeNode* parent) {
    auto node = std::make_unique<TreeNode>();
    node->data = std::move(data);
    node->parent_ = parent;
    node->tree_ = this;
    node->id_ = nextId_++;
    return node;
}

TreeNode* WorkspaceTree::appendTopLevel(TTreeData data) {
    const int row = topLevelCount();
    if (observer_) observer_->beginInsert(nullptr, row);
    roots_.push_back(makeNode(std::move(data), nullptr));
    if (observer_) observer_->endInsert();
    return roots_.back().get();
}

TreeNode* WorkspaceTree::appendChild(TreeNode& parent, TTreeData data) {
    if (parent.level() != 0) throw Error("the workspace tree holds endpoints under providers only");
    const int row = parent.childCount();
    if (observer_) observer_->beginInsert(&parent, row);
    parent.children_.push_back(makeNode(std::move(data), &parent));
    if (observer_) observer_->endInsert();
    return parent.children_.back().get();
}

void WorkspaceTree::remove(TreeNode& node) {
    auto& list = node.parent_ ? node.parent_->children_ : roots_;
    const int row = RowIn(list, &node);
    if (row < 0) return;
    if (observer_) observer_->beginRemove(node.parent_, row, row);
    list.erase(list.begin() + row);
    if (observer_) observer_->endRemove();
}

void WorkspaceTree::removeChildren(TreeNode& node) {
    if (node.children_.empty()) return;
    if (observer_) observer_->beginRemove(&node, 0, node.childCount() - 1);
    node.children_.clear();
    if (observer_) observer_->endRemove();
}

void WorkspaceTree::clear() {
    if (observer_) observer_->beginReset();
    roots_.clear();
    if (observer_) observer_->endReset();
}

void WorkspaceTree::setExpanded(TreeNode& node, bool expanded) {
    if (node.expanded_ == expanded) return;
    node.expanded_ = expanded;
    if (observer_) observer_->expansionChanged(&node);
}

void WorkspaceTree::expandAll() {
    for (TreeNode* node : preorder())
        if (node->childCount() > 0) setExpanded(*node, true);
}

void WorkspaceTree::changed(TreeNode& node) {
    if (observer_) observer_->nodeChanged(&node);
}

std::vector<TreeNode*> WorkspaceTree::preorder() const {
    std::vector<TreeNode*> out;
    for (const auto& root : roots_) {
        out.push_back(root.get());
        for (const auto& child : root->children_) out.push_back(child.get());
    }
    return out;
}

TreeNode* WorkspaceTree::find(std::uint64_t id) const {
    if (id == 0) return nullptr;
    for (TreeNode* node : preorder())
        if (node->id_ == id) return node;
    return nullptr;
}

bool WorkspaceTree::contains(const TreeNode& ancestor, const TreeNode& node) {
    for (const TreeNode* n = &node; n; n = n->parent_)
        if (n == &ancestor) return true;
    return false;
}

void WorkspaceTree::rebuild(const std::vector<Shape>& shape) {
    if (observer_) observer_->beginReset();
    roots_.clear();
    for (const Shape& s : shape) {
        auto root = makeNode({}, nullptr);
        root->expanded_ = s.expanded;
        for (bool childExpanded : s.childrenExpanded) {
            auto child = makeNode({}, root.get());
            child->expanded_ = childExpanded;
            root->children_.push_back(std::move(child));
        }
        roots_.push_back(std::move(root));
    }
    if (observer_) observer_->endReset();
}

}  // namespace vantorial::workspace
