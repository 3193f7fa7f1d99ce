#include "app/analysis_runner.hpp"

#include "analysis/analysis_run.hpp"
#include "analysis/template_folder.hpp"
#include "app/main_window.hpp"
#include "logs/error.hpp"

namespace vantorial::app {

void AnalysisRunner::operator()(workspace::TreeNode& Node, OperationContext& context) {
    const analysis::ProviderKind kind = analysis::DispatchAnalyze(&Node);
    if (kind == analysis::ProviderKind::None || kind == analysis::ProviderKind::Unknown) return;

    analysis::RunSettings settings;
    settings.LogLocation = window_.LogLocation();
    settings.dataFolder = window_.session().dataFolder();
    settings.Offline = window_.offline();
    // Before any stage runs: a long ingestion whose report cannot be shown helps nobody.
    settings.templateFolder = analysis::FindTemplateFolder();

    const analysis::RunOutcome out = kind == analysis::ProviderKind::Local
                                         ? analysis::FilesAnalyze(Node, settings, context)
                                         : analysis::CloudAnalyze(Node, settings, context);
    // Closing the window cancelled the run; it shows nothing more.
    if (window_.closing()) return;
    window_.restoreFromTray();
    if (!out.notes.empty()) context.message(out.notes);
    if (!out.reportUrl.empty()) window_.loadUrl(QUrl(QString::fromStdString(out.reportUrl)));
    if (!out.message.empty()) context.message(out.message);
}

}  // namespace vantorial::app
