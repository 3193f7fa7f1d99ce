// Click to drawn page inside the desktop window: the real MainWindow, its
// report view and its browser, offscreen (or on whatever display is set), on
// a W3C log given on the command line. The log is copied into a fresh data
// folder as the combined log of a local endpoint, the first report URL is
// loaded as an analysis run would load it, and then, RUNS times over, real
// mouse clicks (press and release sent to the browser's input widget at the
// element's place) on menu entries, on a value of the Urls table (a filter),
// on the filter tag's close button and on Apply in the date picker. Each is
// timed, as the served benchmark does in Chromium, from the click event's
// time stamp to a requestAnimationFrame callback after the page is drawn (the
// body marked data-report="ready"), on the page's clock; the moment the
// release was handed to the browser (wall clock here) is kept beside it as a
// check that the click timed is the one sent. BENCH_IDLE_MS=N leaves the
// page idle N ms before each click (the window's prefetch may run). Every
// figure is taken only once the page shown is the expected one (its title,
// its page number in the address and its table's row count).
//   vantorial-window-bench LOG [RUNS]
#include <unistd.h>

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/analysis_run.hpp"
#include "analysis/template_folder.hpp"
#include "app/main_window.hpp"
#include "app/qt_date_format.hpp"
#include "app/shell.hpp"
#include "workspace/workspace_session.hpp"

using namespace vantorial;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

// A message or question from the window means something went wrong for a benchmark.
class BenchShell : public app::Shell {
public:
    bool confirm(std::string_view q) override {
        std::fprintf(stderr, "window asked: %.*s (answered No)\n", int(q.size()), q.data());
        return false;
    }
    void message(std::string_view t) override {
        std::fprintf(stderr, "window said: %.*s\n", int(t.size()), t.data());
        said = true;
    }
    std::optional<QString> chooseFolder(const QString&, const QString&) override { return std::nullopt; }
    void openUrl(const QUrl&) override {}
    bool said = false;
};

// How long one step may take (BENCH_STEP_TIMEOUT, ms) before the run gives up.
int StepTimeoutMs() {
    const char* v = std::getenv("BENCH_STEP_TIMEOUT");
    const int ms = v ? std::atoi(v) : 0;
    return ms > 0 ? ms : 300000;
}

double WallMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Stamps, in the page, the first trusted click and the first frame after the
// page is next marked ready, both on the wall clock (performance.timeOrigin +
// now()), as the served benchmark does in Chromium.
const char* kStampScript = R"JS(
(function () {
  var now = function () { return performance.timeOrigin + performance.now(); };
  window.__bench = { clickAt: 0, handlerAt: 0, drawnAt: 0, reshaped: [] };
  function chartSizes() {
    return Array.prototype.map.call(document.querySelectorAll('canvas'), function (c) {
      return c.id + ' ' + c.width + 'x' + c.height;
    }).join(', ') + ' (view ' + innerWidth + 'x' + innerHeight + ')';
  }
  addEventListener('click', function (e) {
    if (e.isTrusted && !window.__bench.handlerAt) {
      window.__bench.handlerAt = now();
      window.__bench.clickAt = performance.timeOrigin + e.timeStamp;
    }
  }, true);
  new MutationObserver(function () {
    if (document.body && document.body.getAttribute('data-report') === 'ready' && !window.__bench.drawnAt &&
        !window.__bench.waiting) {
      window.__bench.waiting = true;
      requestAnimationFrame(function () {
        window.__bench.drawnAt = now();
        window.__bench.waiting = false;
        // The charts as first shown, and again once the page has settled: a
        // chart drawn at one size and redrawn at another flashes.
        var drawn = chartSizes();
        var drawnAt = window.__bench.drawnAt;
        setTimeout(function () {
          // Only while the same page is shown (no click since).
          if (window.__bench.drawnAt !== drawnAt || document.body.getAttribute('data-report') !== 'ready') return;
          var settled = chartSizes();
          if (settled !== drawn) window.__bench.reshaped.push(location.search + ': ' + drawn + ' -> ' + settled);
        }, 600);
      });
    }
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-report'] });
})();
)JS";

class Bench {
public:
    Bench(app::MainWindow& window, QWebEngineView& view) : window_(window), view_(view) {}

    //! Runs `code` in the page and waits for its value (the event loop turns meanwhile,
    //! so the window builds the pages the clicks ask for).
    QVariant js(const QString& code, int timeoutMs = -1) {
        auto state = std::make_shared<std::pair<bool, QVariant>>();
        view_.page()->runJavaScript(code, [state](const QVariant& v) { *state = {true, v}; });
        if (timeoutMs < 0) timeoutMs = StepTimeoutMs();
        QElapsedTimer t;
        t.start();
        while (!state->first) {
            if (t.elapsed() > timeoutMs) Fail("no answer from the page to: " + code.left(80).toStdString());
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return state->second;
    }

    void waitFor(const QString& condition, int timeoutMs, const char* what) {
        QElapsedTimer t;
        t.start();
        while (!js(condition).toBool()) {
            if (t.elapsed() > timeoutMs)
                Fail(
                    std::string("timed out waiting for ") + what + " (" + view_.url().toString().toStdString() +
                    "; page: " +
                    js("JSON.stringify([document.body && document.body.getAttribute('data-report'), typeof window.__bench,"
                       " typeof window.jQuery, document.title, location.href])",
                       5000)
                        .toString()
                        .toStdString() +
                    ")");
            QTest::qWait(20);
        }
    }

    //! A real click, press and release at the centre of the first element that
    //! `selector` (jQuery) finds, scrolled into view first. Returns the wall
    //! clock when the release was handed to the browser.
    double click(const QString& selector) {
        const QVariantList box =
            js("(function () { var e = $(\"" + selector +
               "\")[0]; if (!e) return null;"
               " e.scrollIntoView({block: 'nearest', inline: 'nearest'});"
               " var r = e.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2, r.width, r.height]; })()")
                .toList();
        if (box.size() != 4 || box[2].toDouble() <= 0 || box[3].toDouble() <= 0)
            Fail("nothing to click at " + selector.toStdString() + " on " + view_.url().toString().toStdString());
        QWidget* input = view_.focusProxy();
        if (!input) Fail("the browser has no input widget");
        const QPoint at(int(box[0].toDouble()), int(box[1].toDouble()));
        const QPoint global = input->mapToGlobal(at);
        QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        js("window.__bench.clickAt = 0; window.__bench.handlerAt = 0; true");
        QApplication::sendEvent(input, &press);
        const double sentAt = WallMs();
        QApplication::sendEvent(input, &release);
        return sentAt;
    }

    struct Timing {
        double ms;         //!< release handed over to drawn frame
        double handlerMs;  //!< release handed over to the page's click handler
        double eventMs;    //!< the page's event time stamp to drawn frame
    };

    //! Clears the stamps, clicks (`click` returns the wall clock of the release) and waits
    //! for the drawn frame.
    Timing measure(const std::function<double()>& click) {
        // A frame still awaited for the page before would stamp this one.
        waitFor("!window.__bench.waiting", 10000, "the frame after the page before");
        js("window.__bench.drawnAt = 0; true");
        const double sentAt = click();
        QElapsedTimer t;
        t.start();
        for (;;) {
            const QVariantList s = js("[window.__bench.clickAt, window.__bench.handlerAt, window.__bench.drawnAt, "
                                      "document.body.getAttribute('data-report')]")
                                       .toList();
            if (s.size() == 4 && s[3].toString() == "error")
                Fail("the page shows an error: " + js("$('#report-error').text()").toString().toStdString());
            if (s.size() == 4 && s[1].toDouble() > 0 && s[2].toDouble() > 0)
                return {s[2].toDouble() - sentAt, s[1].toDouble() - sentAt, s[2].toDouble() - s[0].toDouble()};
            if (t.elapsed() > StepTimeoutMs())
                Fail("no drawn page after the click on " + view_.url().toString().toStdString());
            // Seldom enough not to keep the page's process busy: the stamps are the page's own.
            QTest::qWait(50);
        }
    }

    QString pageNumber() const { return QUrlQuery(view_.url()).queryItemValue("page"); }
    QString title() { return js("$('#content-title').text()").toString(); }
    //! The stat table's rows in all (DataTables' count, not only those drawn); -1 without one.
    //! A large table gets its rows after the first screen is drawn: they are
    //! counted once the table says all are in (data-rows="all").
    int rows() {
        for (int waited = 0; waited < 30000; waited += 20) {
            if (js("(function () { var t = document.getElementById('stat-table');"
                   " return !t || t.getAttribute('data-rows') === 'all'; })()")
                    .toBool())
                break;
            QTest::qWait(20);
        }
        return js("(function () { var t = $('#stat-table'); if (!t.length) return -1;"
                  " return $.fn.dataTable.isDataTable(t[0]) ? t.DataTable().page.info().recordsTotal"
                  " : t.find('tbody tr').length; })()")
            .toInt();
    }
    QString menuTitle(const QString& page) { return js("$('#page-" + page + " span').text()").toString(); }

private:
    app::MainWindow& window_;
    QWebEngineView& view_;
};

struct Step {
    QString name;
    std::function<double(Bench&)> click;
    QString page;           //!< the page number the address must show after it
    int expectRows;         //!< rows of the stat table: -2 any number above 0, -3 none asked
    bool filtered = false;  //!< the address holds the url filter
};

double Median(std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    return xs[xs.size() / 2];
}

int Run(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: vantorial-window-bench LOG [RUNS]\n");
        return 2;
    }
    const fs::path log = fs::absolute(argv[1]);
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    if (runs < 1) Fail("RUNS must be a positive number");
    if (!fs::is_regular_file(log)) Fail("no log file at " + log.string());

    QTemporaryDir home;
    if (!home.isValid()) Fail("cannot make a temporary home folder");
    ::setenv("XDG_DATA_HOME", home.path().toLocal8Bit().constData(), 1);
    const std::string dataFolder = (home.path() + "/Vantorial").toStdString();

    // One local folder endpoint, as Add on the wizard leaves it.
    {
        app::QtDateFormat dates;
        workspace::WorkspaceSession s(dates);
        s.open(dataFolder, workspace::NowDateTime());
        workspace::TTreeData provider;
        provider.DefaultItemType = 1;
        provider.Folder = workspace::kLocalStorage;
        provider.Subject = workspace::kLocalProviderName;
        workspace::TTreeData endpoint;
        endpoint.Subject = "bench";
        endpoint.Folder = log.parent_path().string();
        endpoint.EntryID = workspace::TTreeData::kLocalFolderEntryID;
        workspace::TreeNode* p = s.tree().appendTopLevel(provider);
        s.tree().appendChild(*p, endpoint);
        s.tree().setExpanded(*p, true);
        const auto problems = s.close();
        if (!problems.empty()) Fail("the workspace did not save");
    }

    BenchShell shell;
    app::MainWindow window(shell);
    window.setUpdateCheckEnabled(false);
    window.resize(1280, 900);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) Fail("the window was not shown");
    auto* view = window.findChild<QWebEngineView*>("Chromium");
    auto* pages = window.findChild<QStackedWidget*>("PageControl");
    if (!view || !pages) Fail("the window has no report browser");
    workspace::TreeNode* endpoint = window.session().tree().topLevelNode(0)->child(0);

    // The log in place of the endpoint's combined log, as Analyze leaves it.
    const std::string combined = analysis::CombinedLogOf(*endpoint, window.LogLocation());
    fs::create_directories(fs::path(combined).parent_path());
    fs::copy_file(log, combined);  // fails when something is there already
    QElapsedTimer clock;
    clock.start();
    const analysis::DateRange range = analysis::ReadDateRange(combined);
    if (range.first.empty()) Fail("no records in " + log.string());
    const double firstOpen = clock.elapsed() / 1000.0;

    QWebEngineScript stamps;
    stamps.setName("bench-stamps");
    stamps.setSourceCode(kStampScript);
    stamps.setInjectionPoint(QWebEngineScript::DocumentCreation);
    stamps.setWorldId(QWebEngineScript::MainWorld);
    view->page()->scripts().insert(stamps);

    Bench bench(window, *view);
    clock.restart();
    window.setANode(endpoint);
    window.loadUrl(QUrl(
        QString::fromStdString(analysis::FirstReportUrl(analysis::FindTemplateFolder(), range.first, range.last))));
    bench.waitFor(
        "!!(window.__bench && window.__bench.drawnAt && document.body.getAttribute('data-report') === 'ready')",
        StepTimeoutMs(), "the first page");
    if (pages->currentIndex() != 1) Fail("the window does not show the report");
    const double firstPage = clock.elapsed() / 1000.0;
    std::fprintf(stderr, "first open %.2f s, first page drawn %.2f s\n", firstOpen, firstPage);

    // Apply in the picker on a range from `skip` days after the log's first day
    // to its last: the picker is opened and set by hand, Apply is the click timed.
    auto rangeClick = [](int skip) {
        return [skip](Bench& b) {
            b.click("#reportrange");
            // The click reaches the page on its own way: the picker must be open
            // (it takes the range it opens on as the one to compare) before it is set.
            b.waitFor("$('.daterangepicker:visible').length === 1", 10000, "the date picker");
            b.js(QString("(function (n) { var p = $('#reportrange').data('daterangepicker');"
                         " p.setStartDate(p.minDate.clone().add(n, 'days'));"
                         " p.setEndDate(p.maxDate.clone().subtract(1, 'days')); p.updateView(); return true; })(%1)")
                     .arg(skip));
            b.waitFor("$('.daterangepicker .applyBtn:visible:enabled').length === 1", 10000, "the picker's Apply");
            return b.click(".daterangepicker .applyBtn");
        };
    };
    const std::vector<Step> steps = {
        {"menu: Urls (page 2)", [](Bench& b) { return b.click("#page-2"); }, "2", -2},
        {"a value of the Urls table (filter)", [](Bench& b) { return b.click("#stat-table a.url-click:first"); }, "2",
         1, true},
        {"the filter tag's close button (page 2 again)", [](Bench& b) { return b.click("#c-0 + div button.close"); },
         "2", -2},
        {"menu: User Agents (page 8)", [](Bench& b) { return b.click("#page-8"); }, "8", -2},
        {"menu: Operating Systems (page 9)", [](Bench& b) { return b.click("#page-9"); }, "9", -2},
        {"menu: Summary (page 1)", [](Bench& b) { return b.click("#page-1"); }, "1", -3},
        {"date range: all but the first day (summary)", rangeClick(1), "1", -3},
        {"date range: the whole log (summary)", rangeClick(0), "1", -3},
    };

    std::map<QString, std::vector<double>> figures;
    std::map<QString, int> rowsSeen;
    // BENCH_IDLE_MS: the page stays idle this long before each click (the
    // window may build the menu's next pages meanwhile); 0 by default.
    const char* idleText = std::getenv("BENCH_IDLE_MS");
    const int idleMs = idleText ? std::max(0, std::atoi(idleText)) : 0;
    for (int run = 1; run <= runs; ++run) {
        for (const Step& step : steps) {
            if (idleMs > 0) QTest::qWait(idleMs);
            const Bench::Timing t = bench.measure([&] { return step.click(bench); });
            // The page must be the one clicked for before its figure counts.
            const QString page = bench.pageNumber();
            const QString title = bench.title();
            const QString expected = bench.menuTitle(step.page);
            // The summary's one-row table never says its rows are all in: not waited for.
            const int rows = step.expectRows == -3 ? -1 : bench.rows();
            const bool filtered = QUrlQuery(view->url()).hasQueryItem("url");
            bool right = page == step.page && !title.isEmpty() && title == expected && filtered == step.filtered &&
                         pages->currentIndex() == 1;
            if (step.expectRows == -2)
                right = right && rows > 0;
            else if (step.expectRows >= 0)
                right = right && rows == step.expectRows;
            if (step.expectRows == -2) {
                auto [it, fresh] = rowsSeen.emplace(step.name, rows);
                right = right && it->second == rows;  // the same page every round
            }
            if (!right)
                Fail(QString(
                         "after \"%1\": page %2 titled \"%3\" (expected page %4, \"%5\") with %6 rows, url filter %7")
                         .arg(step.name, page, title, step.page, expected)
                         .arg(rows)
                         .arg(filtered ? "set" : "unset")
                         .toStdString());
            // The page's clock and this one agree to a few milliseconds; a click
            // that reached the page came from the event sent just before.
            if (t.handlerMs < -20 || t.handlerMs > t.ms || std::abs(t.ms - t.eventMs) > 50)
                Fail(QString("the click's stamps are out of order on %1: handler after %2 ms, drawn after %3 ms, "
                             "%4 ms after the event's time stamp")
                         .arg(step.name)
                         .arg(t.handlerMs)
                         .arg(t.ms)
                         .arg(t.eventMs)
                         .toStdString());
            std::fprintf(
                stderr,
                "run %d: %s: %.0f ms (from the release sent %.0f ms; the page's click handler after %.1f ms)%s\n", run,
                qPrintable(step.name), t.eventMs, t.ms, t.handlerMs,
                rows >= 0 ? qPrintable(QString(", %1 rows").arg(rows)) : "");
            figures[step.name].push_back(t.eventMs);
        }
    }
    if (shell.said) Fail("the window showed a message during the run");
    // Charts drawn at one size and redrawn at another within 600 ms of the
    // page being drawn (a page left sooner is not looked at).
    bench.js("true");
    QTest::qWait(700);
    const QStringList reshaped = bench.js("window.__bench.reshaped").toStringList();
    std::fprintf(stderr, "charts redrawn at another size after the page was drawn: %lld\n",
                 static_cast<long long>(reshaped.size()));
    for (const QString& r : reshaped) std::fprintf(stderr, "  %s\n", qPrintable(r));

    std::printf("log: %s; first open (dates read, columns made): %.2f s; first page in the window: %.2f s\n",
                log.filename().c_str(), firstOpen, firstPage);
    std::printf("| click | to drawn page, median ms | best ms | worst ms |\n|---|---|---|---|\n");
    for (const Step& step : steps) {
        const std::vector<double>& xs = figures[step.name];
        std::printf("| %s | %.0f | %.0f | %.0f |\n", qPrintable(step.name), Median(xs),
                    *std::min_element(xs.begin(), xs.end()), *std::max_element(xs.begin(), xs.end()));
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto set = [](const char* name) { return std::getenv(name) && *std::getenv(name); };
    if (!set("QT_QPA_PLATFORM") && !set("DISPLAY") && !set("WAYLAND_DISPLAY"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (::geteuid() == 0 && !set("QTWEBENGINE_DISABLE_SANDBOX")) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setApplicationName("Vantorial");
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vantorial-window-bench: %s\n", e.what());
        return 1;
    }
}
