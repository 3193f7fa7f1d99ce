// Listing a cloud provider's endpoints. The cloud clients implement this; the
// provider commands call it after adding a cloud provider and on Refresh.
#pragma once

#include "logs/operation_context.hpp"
#include "workspace/workspace_tree.hpp"

namespace vantorial::workspace {

class EndpointLoader {
public:
    virtual ~EndpointLoader() = default;
    //! Replaces the children of the "Amazon Cloud" provider `Node` with one endpoint per
    //! bucket and log prefix; errors propagate to the command.
    virtual void AmazonLoadEndpoints(WorkspaceTree& tree, TreeNode& Node, OperationContext& context) = 0;
    //! Replaces the children of the "Rackspace Cloud" provider `Node` with one endpoint per
    //! logged CDN container; errors propagate to the command.
    //! Either loader tells a part it could not list (and went past) through
    //! `context.logError`, and only then: Refresh keeps the endpoints such a listing lacks.
    virtual void RackspaceLoadEndpoints(WorkspaceTree& tree, TreeNode& Node, OperationContext& context) = 0;
};

}  // namespace vantorial::workspace
