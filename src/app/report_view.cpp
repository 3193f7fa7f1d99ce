#include "app/report_view.hpp"

#include <QApplication>
#include <QCursor>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrlQuery>
#include <QWebEnginePage>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "analysis/analysis_run.hpp"
#include "analysis/cluster_source.hpp"
#include "cluster/cluster_runner.hpp"
#include "query/column_cache.hpp"
#include "report/catalogue.hpp"
#include "report/statistics.hpp"

namespace vantorial::app {

// Per page shown: the build, the hand-over of its script and its run in the
// page. Off unless asked for: QT_LOGGING_RULES="vantorial.report.timing=true".
Q_LOGGING_CATEGORY(lcReportTiming, "vantorial.report.timing", QtWarningMsg)

namespace {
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

// Once a page is drawn and nothing else is asked for this long, the menu's
// next pages are built into the kept answers, as many as this at most.
constexpr int kPrefetchIdleMs = 400;
constexpr std::size_t kPrefetchPages = 3;
// The prefetch thread's nice value (and its helpers', which inherit it).
constexpr int kPrefetchNice = 10;
bool PrefetchOn() {
    static const bool on = qEnvironmentVariable("VANTORIAL_PREFETCH") != QStringLiteral("0");
    return on;
}

// The query part `query` with its page item set to `page`, as the page's menu
// link makes it (the page script's updateQueryString): the first "page" item
// takes the value in place, later ones and empty items go, and one is added
// at the end when there is none.
std::string WithPage(const std::string& query, int page) {
    std::string out;
    bool found = false;
    std::size_t at = 0;
    while (at <= query.size()) {
        std::size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        const std::string_view item(query.data() + at, end - at);
        at = end + 1;
        if (item.empty()) continue;
        const std::size_t eq = item.find('=');
        if (eq != std::string_view::npos && QString::fromUtf8(item.data(), qsizetype(eq)).toLower() == "page") {
            if (found) continue;
            found = true;
            if (!out.empty()) out += '&';
            out += std::string(item.substr(0, eq)) + '=' + std::to_string(page);
            continue;
        }
        if (!out.empty()) out += '&';
        out += item;
    }
    if (!found) out += (out.empty() ? "page=" : "&page=") + std::to_string(page);
    return out;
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

// The builder's view of the window, from the build thread: the window's
// cancel flag (and the view's own stop), nothing to pump (the window's thread
// is free meanwhile), and page "0" noted for the window's thread to load.
class ReportView::BuildHost : public report::ReportHost {
public:
    BuildHost(ReportView& view, query::QueryRunner* runner) : view_(view), runner_(runner) {}
    bool cancelled() const override {
        return view_.stop_.load() || view_.superseded_.load() || view_.host_.cancelFlag().load();
    }
    void clearCancel() override { view_.host_.cancelFlag() = false; }
    void loadAboutBlank() override { leaving = true; }
    query::QueryRunner& queryRunner() override { return runner_ ? *runner_ : ReportHost::queryRunner(); }
    bool leaving = false;

private:
    ReportView& view_;
    query::QueryRunner* runner_;
};

// One page's build: made on the window's thread, filled on the build thread,
// read back on the window's thread once that has ended.
struct ReportView::Build {
    QUrl url;
    std::string key;
    std::optional<logs::FileState> before;  // the log's state when the build started
    std::string script;
    std::exception_ptr error;
    qint64 ms = 0;
    bool leaving = false;  // page "0": the report is left
};

ReportView::ReportView(ReportViewHost& host)
    : host_(host), guard_(std::make_unique<QObject>()), idle_(std::make_unique<QTimer>()) {
    idle_->setSingleShot(true);
    idle_->setInterval(kPrefetchIdleMs);
    QObject::connect(idle_.get(), &QTimer::timeout, guard_.get(), [this] { prefetch(drawn_); });
}

ReportView::~ReportView() { stop(); }

void ReportView::stop() {
    stop_ = true;
    idle_->stop();
    cancelPrefetch();
    if (worker_.joinable()) worker_.join();
    if (prefetcher_.joinable()) prefetcher_.join();
    guard_.reset();  // a call back already on its way is dropped
    setBusyCursor(false);
}

void ReportView::supersede(const QUrl& url) {
    if (running_ && running_->url != url) superseded_ = true;
}

void ReportView::cancelPrefetch() {
    idle_->stop();
    prefetchCancel_ = true;
}

// The host of a prefetch: cancelled by a click (or the view's stop), never
// by the window's Cancel, which belongs to the user's operations.
class ReportView::PrefetchHost : public report::ReportHost {
public:
    PrefetchHost(const std::atomic<bool>& cancel, const std::atomic<bool>& stop) : cancel_(cancel), stop_(stop) {}
    bool cancelled() const override { return cancel_.load() || stop_.load(); }
    void clearCancel() override {}

private:
    const std::atomic<bool>& cancel_;
    const std::atomic<bool>& stop_;
};

void ReportView::prefetch(const QUrl& url) {
    if (stop_ || !answers_ || !PrefetchOn() || host_.busy() || host_.closing()) return;
    QWebEnginePage* page = host_.reportPage();
    if (page->url() != url || page->isLoading()) return;
    // The remains of a cancelled prefetch run on to their end; none starts beside them.
    if (prefetcher_.joinable()) {
        if (!prefetchDone_) {
            idle_->start();  // looked at again after another wait
            return;
        }
        prefetcher_.join();
    }
    workspace::TreeNode* node = host_.analysedEndpoint();
    if (!node) return;
    const analysis::ReportSource source = analysis::ReportSourceOf(*node, host_.logLocation());
    if (source.LogFile != answers_->log()) return;
    // A large log's text fields still being read after its first pass: the
    // next pages would wait for them, so they are looked at after another wait.
    if (query::WholeReadPending(source.LogFile)) {
        idle_->start();
        return;
    }
    const std::string query = url.query(QUrl::FullyEncoded).toStdString();
    const int current = QUrlQuery(url).queryItemValue("page").toInt();
    if (current <= 0) return;
    std::string fields;
    try {
        if (!report::ReadFieldsLine(source.LogFile, fields)) return;
    } catch (const std::exception&) {
        return;
    }
    // The menu entries after this page's, those the log shows, not kept yet;
    // never so many that they push this page's own answer out.
    const std::size_t most = std::min(kPrefetchPages, KeptAnswers() > 1 ? KeptAnswers() - 1 : 0);
    std::vector<std::pair<std::string, std::string>> todo;  // key, query part
    for (const report::ReportPage& p : report::ReportPages()) {
        if (todo.size() >= most) break;
        if (p.number <= current) continue;
        if (!p.showsWith.empty() && fields.find(p.showsWith) == std::string::npos) continue;
        // Made as the click's URL will be, so that the keys meet.
        QUrl next = url;
        next.setQuery(QString::fromStdString(WithPage(query, p.number)), QUrl::StrictMode);
        if (!next.isValid()) continue;
        const std::string nextQuery = next.query(QUrl::FullyEncoded).toStdString();
        std::string key =
            source.EndpointName + '\n' + std::to_string(static_cast<int>(source.StatType)) + '\n' + nextQuery;
        if (!answers_->holds(key)) todo.emplace_back(std::move(key), nextQuery);
    }
    if (todo.empty()) return;
    const std::optional<logs::FileState> before = answers_->logState();
    prefetchCancel_ = false;
    prefetchDone_ = false;
    prefetcher_ = std::thread([this, todo = std::move(todo), source, before, guard = guard_.get()] {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kPrefetchNice);
        PrefetchHost host(prefetchCancel_, stop_);
        for (const auto& page : todo) {
            const std::string& key = page.first;
            if (host.cancelled()) break;
            std::string script;
            try {
                script = report::GetStatistics(source.EndpointName, source.LogFile, page.second, source.StatType, host);
            } catch (...) {
                continue;  // told when the page is asked for
            }
            // A page cut short by a click is dropped.
            if (host.cancelled()) break;
            QMetaObject::invokeMethod(
                guard,
                [this, key, log = source.LogFile, script = std::move(script), before] {
                    if (answers_ && answers_->log() == log) answers_->keepSpare(key, script, before);
                },
                Qt::QueuedConnection);
        }
        prefetchDone_ = true;
    });
}

void ReportView::loadEnd(const QUrl& url) {
    if (stop_) return;
    // A click comes first: a prefetch on its way stops at its next row, and
    // none starts until this page is drawn and the window is idle again.
    cancelPrefetch();
    workspace::TreeNode* node = host_.analysedEndpoint();
    if (!node) return;
    const analysis::ReportSource source = analysis::ReportSourceOf(*node, host_.logLocation());
    // A page seen before on the same log is shown again without a build. A
    // cluster's records change without notice, so its pages are always built.
    const bool keep = KeptAnswers() > 0 && !analysis::ClusterSourceOf(host_.settings(), source.EndpointName).set();
    if (!keep || !answers_ || answers_->log() != source.LogFile)
        answers_ = keep ? std::make_unique<report::AnswerCache>(source.LogFile, KeptAnswers()) : nullptr;
    auto build = std::make_shared<Build>();
    build->url = url;
    build->key = source.EndpointName + '\n' + std::to_string(static_cast<int>(source.StatType)) + '\n' +
                 url.query(QUrl::FullyEncoded).toStdString();
    if (const std::string* kept = answers_ ? answers_->find(build->key) : nullptr) {
        show(url, *kept, true, 0);
        return;
    }
    build->before = answers_ ? answers_->logState() : std::nullopt;
    // Made here, on the window's thread, from the window's settings.
    query::QueryRunner* runner = clusterRunner();
    // The window's operations wait until the page is built; a load end that
    // comes meanwhile is built after it (the window's endOperation).
    if (worker_.joinable()) worker_.join();
    host_.beginOperation();
    setBusyCursor(true);
    superseded_ = false;
    running_ = build;
    try {
        startBuild(build, source, runner);
    } catch (...) {
        // No thread to be had: the operation ends here, as a failed one does.
        running_.reset();
        setBusyCursor(false);
        host_.endOperation();
        throw;
    }
}

void ReportView::startBuild(const std::shared_ptr<Build>& build, const analysis::ReportSource& source,
                            query::QueryRunner* runner) {
    worker_ = std::thread([this, build, source, runner, guard = guard_.get()] {
        QElapsedTimer clock;
        clock.start();
        BuildHost host(*this, runner);
        try {
            // The URL's query part as the page has it, still percent-encoded; the builder decodes.
            build->script =
                report::GetStatistics(source.EndpointName, source.LogFile,
                                      build->url.query(QUrl::FullyEncoded).toStdString(), source.StatType, host);
        } catch (...) {
            build->error = std::current_exception();
        }
        build->leaving = host.leaving;
        build->ms = clock.elapsed();
        QMetaObject::invokeMethod(
            guard, [this, build] { finish(build); }, Qt::QueuedConnection);
    });
}

void ReportView::finish(const std::shared_ptr<Build>& build) {
    if (worker_.joinable()) worker_.join();
    running_.reset();
    setBusyCursor(false);
    // A page the browser has left for another is dropped, whatever became of
    // it: the newer page's build starts as soon as this operation ends.
    if (superseded_.exchange(false)) {
        qCInfo(lcReportTiming, "%s: build %lld ms, cut short: the browser has moved on", qPrintable(PageOf(build->url)),
               build->ms);
        host_.endOperation();
        return;
    }
    // Any failure reads as a failed command's does; the page stays as it was.
    host_.runOperation([&] {
        if (build->error) std::rethrow_exception(build->error);
        // Page "0": about:blank loads, and its load end shows the workspace.
        if (build->leaving) {
            host_.loadUrl(QUrl("about:blank"));
            return;
        }
        // A page cut short by Cancel is shown as it is but never kept.
        const bool cut = host_.cancelFlag().load() || stop_;
        if (answers_ && !host_.closing() && !cut) answers_->keep(build->key, build->script, build->before);
        if (host_.closing()) return;
        show(build->url, build->script, false, build->ms);
    });
    host_.endOperation();
}

void ReportView::show(const QUrl& url, const std::string& script, bool fromKept, qint64 buildMs) {
    // Another page may have loaded while this one was built; its own load end builds it.
    QWebEnginePage* page = host_.reportPage();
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
    // Once the page has run it: the idle wait before a prefetch begins.
    const auto drawn = [this, guard = QPointer<QObject>(guard_.get()), url] {
        if (!guard || stop_ || !answers_ || !PrefetchOn()) return;
        drawn_ = url;
        idle_->start();
    };
    if (!lcReportTiming().isInfoEnabled()) {
        page->runJavaScript(code, [sendLater, drawn](const QVariant&) {
            sendLater();
            drawn();
        });
        host_.showReportPage();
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
    page->runJavaScript(code, [what, buildMs, megabytes, laterMegabytes, calledAt, sendLater,
                               drawn](const QVariant& ran) {
        const double answeredAt = WallMs();
        sendLater();
        drawn();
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
    host_.showReportPage();
}

query::QueryRunner* ReportView::clusterRunner() {
    workspace::TreeNode* node = host_.analysedEndpoint();
    if (!node) return nullptr;
    const analysis::ReportSource source = analysis::ReportSourceOf(*node, host_.logLocation());
    const analysis::ClusterSource cluster = analysis::ClusterSourceOf(host_.settings(), source.EndpointName);
    if (!cluster.set()) return nullptr;
    const std::string key = cluster.url + '\n' + cluster.table + '\n' + source.EndpointName;
    if (!cluster_ || key != clusterKey_) {
        auto runner = std::make_unique<cluster::ClusterRunner>(cluster.url, cluster.table, source.EndpointName);
        // A build waiting on a stalled server ends at Cancel or when the window
        // closes, not only at the query's deadline (VANTORIAL_CLICKHOUSE_TIMEOUT).
        // A newer page's load end ends it too, so that it never holds up the next click.
        runner->setCancelCheck([this] { return stop_.load() || superseded_.load() || host_.cancelFlag().load(); });
        cluster_ = std::move(runner);
        clusterKey_ = key;
    }
    return cluster_.get();
}

void ReportView::setBusyCursor(bool busy) {
    if (busy == cursorSet_) return;
    cursorSet_ = busy;
    if (busy) QApplication::setOverrideCursor(Qt::WaitCursor);
    else QApplication::restoreOverrideCursor();
}

}  // namespace vantorial::app
