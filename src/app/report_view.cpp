#include "app/report_view.hpp"

#include <QApplication>
#include <QCursor>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "analysis/analysis_run.hpp"
#include "analysis/cluster_source.hpp"
#include "cluster/cluster_runner.hpp"
#include "app/main_window.hpp"
#include "report/statistics.hpp"

namespace vantorial::app {

namespace {
// How long the builder may work between two chances for the window to repaint
// and take clicks; it offers one before every row and cell.
constexpr qint64 kPumpIntervalMs = 30;
}  // namespace

void ReportView::loadEnd(const QUrl& url) {
    workspace::TreeNode* node = window_.ANode();
    if (!node) return;
    const analysis::ReportSource source = analysis::ReportSourceOf(*node, window_.LogLocation());
    // The URL's query part as the page has it, still percent-encoded; the builder decodes.
    const std::string query = url.query(QUrl::FullyEncoded).toStdString();
    leaving_ = false;
    sincePump_.start();
    const std::string script =
        report::GetStatistics(source.EndpointName, source.LogFile, query, source.StatType, *this);
    // Page "0": about:blank is loading now, and its load end shows the workspace.
    if (leaving_ || window_.closing()) return;
    // Another page may have loaded while the builder let the window breathe; its own
    // load end builds it.
    QWebEnginePage* page = window_.reportPage();
    if (page->url() != url || page->isLoading()) return;
    // The page may still show the page it had before its address changed in
    // place (history.pushState, a click in the report): the template clears it
    // first, as a fresh load would find it.
    page->runJavaScript(QStringLiteral("if (window.reportBegin) reportBegin();") + QString::fromStdString(script));
    window_.showReportPage();
}

query::QueryRunner& ReportView::queryRunner() {
    workspace::TreeNode* node = window_.ANode();
    if (!node) return ReportHost::queryRunner();
    const analysis::ReportSource source = analysis::ReportSourceOf(*node, window_.LogLocation());
    const analysis::ClusterSource cluster =
        analysis::ClusterSourceOf(window_.session().settings(), source.EndpointName);
    if (!cluster.set()) return ReportHost::queryRunner();
    const std::string key = cluster.url + '\n' + cluster.table + '\n' + source.EndpointName;
    if (!cluster_ || key != clusterKey_) {
        cluster_ = std::make_unique<cluster::ClusterRunner>(cluster.url, cluster.table, source.EndpointName);
        clusterKey_ = key;
    }
    return *cluster_;
}

bool ReportView::cancelled() const { return window_.Cancel; }
void ReportView::clearCancel() { window_.Cancel = false; }

void ReportView::pump() {
    if (sincePump_.isValid() && sincePump_.elapsed() < kPumpIntervalMs) return;
    window_.context().pump();
    sincePump_.restart();
}

void ReportView::setBusyCursor(bool busy) {
    if (busy == cursorSet_) return;
    cursorSet_ = busy;
    if (busy) QApplication::setOverrideCursor(Qt::WaitCursor);
    else QApplication::restoreOverrideCursor();
}

void ReportView::loadAboutBlank() {
    leaving_ = true;
    window_.loadUrl(QUrl("about:blank"));
}

}  // namespace vantorial::app
