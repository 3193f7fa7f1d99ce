#include "app/report_view.hpp"

#include <QApplication>
#include <QCursor>
#include <QLoggingCategory>
#include <QPointer>
#include <QUrlQuery>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <algorithm>
#include <chrono>
#include <memory>

#include "analysis/analysis_run.hpp"
#include "analysis/cluster_source.hpp"
#include "cluster/cluster_runner.hpp"
#include "app/main_window.hpp"
#include "report/statistics.hpp"

namespace vantorial::app {

// Per page shown: the build, the hand-over of its script and its run in the
// page. Off unless asked for: QT_LOGGING_RULES="vantorial.report.timing=true".
Q_LOGGING_CATEGORY(lcReportTiming, "vantorial.report.timing", QtWarningMsg)

namespace {
// How long the builder may work between two chances for the window to repaint
// and take clicks; it offers one before every row and cell.
constexpr qint64 kPumpIntervalMs = 30;
// Pages whose scripts are kept while the log is unchanged (as `serve` keeps
// them); VANTORIAL_KEPT_ANSWERS sets another number (0: every page is built,
// as for measuring a build), as `serve --kept-answers` does.
constexpr std::size_t kKeptAnswers = 8;
std::size_t KeptAnswers() {
    static const std::size_t kept = [] {
        bool ok = false;
        const int n = qEnvironmentVariableIntValue("VANTORIAL_KEPT_ANSWERS", &ok);
        return ok && n >= 0 && n <= 64 ? std::size_t(n) : kKeptAnswers;
    }();
    return kept;
}

// What a timing line says of the page: its number and how many filters it
// has, never a filter's value or the log's path.
QString PageOf(const QUrl& url) {
    const QUrlQuery q(url);
    int filters = 0;
    for (const char* name : {"url", "filetype", "query", "referrer", "visitor", "country", "os", "agent", "method",
                             "status", "user", "edgeloc", "edgeres"})
        if (q.hasQueryItem(QString::fromLatin1(name))) ++filters;
    return QString("page %1 (%2 filter%3)")
        .arg(q.queryItemValue("page").left(4))
        .arg(filters)
        .arg(filters == 1 ? "" : "s");
}
// The wall clock in milliseconds, the clock the page's stamps are on
// (performance.timeOrigin + now()).
double WallMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

void ReportView::loadEnd(const QUrl& url) {
    workspace::TreeNode* node = window_.ANode();
    if (!node) return;
    const analysis::ReportSource source = analysis::ReportSourceOf(*node, window_.LogLocation());
    // The URL's query part as the page has it, still percent-encoded; the builder decodes.
    const std::string query = url.query(QUrl::FullyEncoded).toStdString();
    leaving_ = false;
    sincePump_.start();
    QElapsedTimer clock;
    clock.start();
    // A page seen before on the same log is shown again without a build. A
    // cluster's records change without notice, so its pages are always built.
    const bool keep =
        KeptAnswers() > 0 && !analysis::ClusterSourceOf(window_.session().settings(), source.EndpointName).set();
    if (!keep || !answers_ || answers_->log() != source.LogFile)
        answers_ = keep ? std::make_unique<report::AnswerCache>(source.LogFile, KeptAnswers()) : nullptr;
    const std::string key =
        source.EndpointName + '\n' + std::to_string(static_cast<int>(source.StatType)) + '\n' + query;
    std::string script;
    bool fromKept = false;
    if (const std::string* kept = answers_ ? answers_->find(key) : nullptr) {
        script = *kept;
        fromKept = true;
    } else {
        const std::optional<logs::FileState> before = answers_ ? answers_->logState() : std::nullopt;
        script = report::GetStatistics(source.EndpointName, source.LogFile, query, source.StatType, *this);
        // A page cut short by Cancel is shown as it is but never kept.
        if (answers_ && !leaving_ && !window_.closing() && !cancelled()) answers_->keep(key, script, before);
    }
    const qint64 buildMs = clock.elapsed();
    // Page "0": about:blank is loading now, and its load end shows the workspace.
    if (leaving_ || window_.closing()) return;
    // Another page may have loaded while the builder let the window breathe; its own
    // load end builds it.
    QWebEnginePage* page = window_.reportPage();
    if (page->url() != url || page->isLoading()) {
        qCInfo(lcReportTiming, "%s: build %lld ms, not run: the browser has moved on", qPrintable(PageOf(url)),
               buildMs);
        return;
    }
    // The page may still show the page it had before its address changed in
    // place (history.pushState, a click in the report): the template clears it
    // first, as a fresh load would find it.
    //
    // A table page's rows after its first screen go in a second script, sent
    // once the first has run: the page is drawn from a small script, and the
    // rest, most of a big page's text, is handed over while it is on screen.
    // The run's number keeps those rows from a page shown in the meantime.
    const std::size_t laterAt = report::LaterRowsAt(script);
    const QString run = QString::number(++runs_);
    QString code = QStringLiteral("if (window.reportBegin) reportBegin();window.reportWindowRun = ") + run + ';' +
                   QString::fromUtf8(script.data(), qsizetype(std::min(laterAt, script.size())));
    // Made into the browser's text once the first part is on its way.
    const auto later = laterAt == std::string::npos ? nullptr : std::make_shared<const std::string>(script, laterAt);
    const auto sendLater = [page = QPointer<QWebEnginePage>(page), later, run]() {
        if (page && later)
            page->runJavaScript(QStringLiteral("if (window.reportWindowRun === ") + run + ") " +
                                QString::fromUtf8(later->data(), qsizetype(later->size())));
    };
    if (!lcReportTiming().isInfoEnabled()) {
        if (!later)
            page->runJavaScript(code);
        else
            page->runJavaScript(code, [sendLater](const QVariant&) { sendLater(); });
        window_.showReportPage();
        return;
    }
    // Timed: the page stamps the start and the end of its run of the script
    // (tables and charts drawn) on the wall clock, which splits the round trip
    // into the hand-over (the text sent to the page's process and parsed
    // there, and any wait for that process to be free), the run, and the way
    // back of the answer to this thread.
    code.prepend(QStringLiteral("window.__vantorialRunAt = performance.timeOrigin + performance.now();"));
    code.append(QStringLiteral("\n;[window.__vantorialRunAt, performance.timeOrigin + performance.now()]"));
    const QString what = PageOf(url) + (fromKept ? QStringLiteral(" (kept answer)") : QString());
    const double megabytes = double(std::min(laterAt, script.size())) / 1e6;
    const double calledAt = WallMs();
    const double laterMegabytes = later ? double(later->size()) / 1e6 : 0.0;
    page->runJavaScript(code, [what, buildMs, megabytes, laterMegabytes, calledAt, sendLater](const QVariant& ran) {
        const double answeredAt = WallMs();
        sendLater();
        const QVariantList stamps = ran.toList();
        if (stamps.size() != 2) {
            qCInfo(lcReportTiming, "%s: build %lld ms, script %.2f MB, hand-over and run %.0f ms (the script failed)",
                   qPrintable(what), buildMs, megabytes, answeredAt - calledAt);
            return;
        }
        const double startAt = stamps[0].toDouble(), endAt = stamps[1].toDouble();
        qCInfo(
            lcReportTiming,
            "%s: build %lld ms, script %.2f MB (rows after the first screen %.2f MB), hand-over %.0f ms, run and draw "
            "in the page %.0f ms, answer back %.0f ms",
            qPrintable(what), buildMs, megabytes, laterMegabytes, startAt - calledAt, endAt - startAt,
            answeredAt - endAt);
    });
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
