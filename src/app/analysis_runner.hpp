// The Analyze command inside the window: the provider's stages (none when
// working offline), the date range of the combined log, then the first report
// URL into the browser or the run's message, and the window back from the tray.
#pragma once

#include <string>

#include "logs/operation_context.hpp"
#include "workspace/workspace_tree.hpp"

namespace vantorial::app {

class MainWindow;

class AnalysisRunner {
public:
    explicit AnalysisRunner(MainWindow& window) : window_(window) {}

    //! Runs the analysis of the endpoint `Node`. Throws when the report template is
    //! missing or the combined log cannot be read (working offline before any run).
    void operator()(workspace::TreeNode& Node, OperationContext& context);

private:
    MainWindow& window_;
};

}  // namespace vantorial::app
