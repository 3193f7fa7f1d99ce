#include "app/analysis_runner.hpp"

#include <QCoreApplication>

#include <filesystem>

#include "analysis/analysis_run.hpp"
#include "app/main_window.hpp"
#include "logs/error.hpp"

namespace vantorial::app {

namespace fs = std::filesystem;

std::string AnalysisRunner::FindTemplateFolder() {
    const fs::path dir = QCoreApplication::applicationDirPath().toStdString();
    const fs::path candidates[] = {dir / "tpl", dir.parent_path() / "tpl", dir.parent_path().parent_path() / "tpl"};
    std::error_code ec;
    for (const fs::path& c : candidates)
        if (fs::is_regular_file(c / "index.html", ec)) return fs::canonical(c, ec).string();
    std::string tried;
    for (const fs::path& c : candidates) tried += (tried.empty() ? "" : ", ") + (c / "index.html").string();
    throw Error("The report template was not found (looked for " + tried + ")");
}

void AnalysisRunner::operator()(workspace::TreeNode& Node, OperationContext& context) {
    const analysis::ProviderKind kind = analysis::DispatchAnalyze(&Node);
    if (kind == analysis::ProviderKind::None || kind == analysis::ProviderKind::Unknown) return;

    analysis::RunSettings settings;
    settings.LogLocation = window_.LogLocation();
    settings.Offline = window_.offline();
    // Before any stage runs: a long ingestion whose report cannot be shown helps nobody.
    settings.templateFolder = templateFolder_.empty() ? FindTemplateFolder() : templateFolder_;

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
