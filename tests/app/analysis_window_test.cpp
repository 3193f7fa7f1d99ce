// Analyze inside the window, offscreen: a local folder is ingested, the report
// opens in the browser, and every click in the page comes back through the
// window's load end; Work Offline, Cancel, closing during a run, a file that
// fails to convert and a deleted endpoint.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTreeView>
#include <QUrlQuery>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QtTest>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "analysis/analysis_run.hpp"
#include "analysis/cluster_source.hpp"
#include "app/main_window.hpp"
#include "scripted_shell.hpp"
#include "window_fixture.hpp"
#include "window_parts.hpp"
#include "app/qt_date_format.hpp"
#include "app/provider_wizard.hpp"
#include "sources/amazon/amazon_source.hpp"
#include "sources/local_ingest.hpp"
#include "../sources/peer_process.hpp"
#include "../sources/test_files.hpp"
#include "workspace/provider_commands.hpp"

using namespace vantorial;
using app::MainWindow;
using app::test::FindPart;
using app::test::Part;
using workspace::TreeNode;
namespace fs = std::filesystem;

namespace {

using app::test::ReadAll;
using app::test::ScriptedShell;

const QString kCountryQuestion = QString::fromUtf8(sources::kCountryQuestion.data(), sources::kCountryQuestion.size());
const QString kNoLogsFound = QString::fromUtf8(analysis::kNoLogsFound.data(), analysis::kNoLogsFound.size());
// The fixture folder's span, and its summary row: hits, complete, partial, cache, not found, MBytes.
const QString kFirstReportQuery = "page=1&d1=2014-02-06&d2=2019-03-12&d3=2014-02-06&d4=2019-03-12&time=0";
const QString kFixtureSummary = "14,9,0,2,0,0";
// With the two good lines of broken.log (one more client).
const QString kFixtureSummaryWithBroken = "16,11,0,2,0,0";

// The window's report timing log, one line per page built, kept while a test
// turns it on (it counts the builds).
QStringList builtPages;
QtMessageHandler otherMessages = nullptr;
void KeepTimingLines(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (context.category && qstrcmp(context.category, "vantorial.report.timing") == 0)
        builtPages << text;
    else if (otherMessages)
        otherMessages(type, context, text);
}

// A server on loopback that takes every connection and never answers, as a
// stopped cluster node does; it counts the connections.
class StalledServer {
public:
    StalledServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                held_.push_back(fd);  // read by no one, answered never
                ++accepted;
            }
        });
    }
    ~StalledServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : held_) ::close(fd);
        if (listener_ >= 0) ::close(listener_);
    }
    StalledServer(const StalledServer&) = delete;
    StalledServer& operator=(const StalledServer&) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    bool started() const { return port_ != 0; }
    std::atomic<int> accepted{0};

private:
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<int> held_;
    std::thread thread_;
};

}  // namespace

class AnalysisWindowTest : public QObject, public app::test::WindowFixture {
    Q_OBJECT

private:
    QString sourceFolder() const { return home_->path() + "/site"; }
    QString combinedLog() const { return dataFolder() + "/Log Files/site/combined.log"; }
    TreeNode* endpoint() const { return window_->session().tree().topLevelNode(0)->child(0); }
    QWebEnginePage* page() const { return Part<QWebEngineView>(*window_, "Chromium")->page(); }
    int shownPage() const { return Part<QStackedWidget>(*window_, "PageControl")->currentIndex(); }

    // The fixture folder copied, so that a test may change it.
    void copySources(const QStringList& extra = {}) {
        std::error_code ec;
        fs::copy(VANTORIAL_FIXTURES "/sources/folder", sourceFolder().toStdString(), fs::copy_options::recursive, ec);
        QVERIFY2(!ec, ec.message().c_str());
        for (const QString& name : extra)
            QVERIFY(QFile::copy(QString(VANTORIAL_FIXTURES "/app/") + name, sourceFolder() + "/" + name));
    }

    // Add on the wizard: `choice` on its first page, `fill` on the details page, then
    // Add; returns once the command (and a discovery it starts) has ended.
    void addThroughWizard(QRadioButton* choice, const std::function<void(app::ProviderWizard*)>& fill) {
        tryAdd(choice, fill);
        QTRY_VERIFY(!Part<app::ProviderWizard>(*window_, "ProviderForm")->isVisible());
    }

    // The local S3 server with two CloudFront logs of 2019-12-04 under win-logs/cdn,
    // for the account AKIDWINDOW / window-secret; VANTORIAL_S3_URL names it.
    std::unique_ptr<testpeers::Peer> startS3(const testfiles::TempDir& dir) {
        const std::string body =
            testfiles::gzip(testfiles::read(std::string(VANTORIAL_FIXTURES) + "/logs/cloudfront.log"));
        std::string seed;
        for (const char* key : {"cdn/E1WIN.2019-12-04-21.a.gz", "cdn/E1WIN.2019-12-04-22.b.gz"}) {
            const auto file = dir.path / ("o" + std::to_string(seed.size()));
            testfiles::write(file, body);
            seed += std::string("win-logs\t") + key + "\t" + file.string() + "\n";
        }
        const std::string tag = std::to_string(++peers_);  // a peer started again gets files of its own
        testfiles::write(dir.path / ("seed" + tag), seed);
        auto peer = std::make_unique<testpeers::Peer>(
            std::vector<std::string>{VANTORIAL_NODE, std::string(VANTORIAL_TEST_SUPPORT) + "/s3rver_peer.js",
                                     (dir.path / ("data" + tag)).string(), (dir.path / ("seed" + tag)).string()},
            std::vector<std::string>{"S3_ACCESS_KEY=AKIDWINDOW", "S3_SECRET_KEY=window-secret",
                                     "NODE_PATH=" + std::string(VANTORIAL_NODE_MODULES)},
            dir.path / ("peer" + tag + ".out"));
        qputenv("VANTORIAL_S3_URL", QByteArray::fromStdString(peer->address()));
        return peer;
    }
    int peers_ = 0;

    // A workspace of the account AKIDWINDOW with its endpoint win-logs/cdn over `from`..`to`
    // (and `more` endpoints), written before the window starts.
    void seedAmazon(double from, double to, std::initializer_list<workspace::TTreeData> more = {}) {
        workspace::TTreeData cdn = app::test::CloudEndpointRecord("win-logs/cdn", "us-classic", "cdn");
        cdn.StoreID = "E1WIN.";
        cdn.CreationTime = from;
        cdn.LastModificationTime = to;
        std::vector<workspace::TTreeData> endpoints{cdn};
        endpoints.insert(endpoints.end(), more.begin(), more.end());
        app::QtDateFormat dates;
        workspace::WorkspaceSession session(dates);
        session.open(dataFolder().toStdString(), workspace::NowDateTime());
        workspace::TreeNode* p =
            session.tree().appendTopLevel(app::test::AmazonProviderRecord("AKIDWINDOW", "window-secret", "cdn,logs"));
        for (const workspace::TTreeData& e : endpoints) session.tree().appendChild(*p, e);
        session.tree().setExpanded(*p, true);
        QVERIFY(session.close().empty());
    }

    // Opens the wizard on `choice`'s details page, fills it and clicks Add; returns once
    // the command has ended, the wizard open or not.
    void tryAdd(QRadioButton* choice, const std::function<void(app::ProviderWizard*)>& fill) {
        QTest::mouseClick(Part<QToolButton>(*window_, "AddProviderButton"), Qt::LeftButton);
        app::ProviderWizard* wizard = Part<app::ProviderWizard>(*window_, "ProviderForm");
        QTRY_VERIFY(wizard->isVisible());
        QTest::mouseClick(choice, Qt::LeftButton);
        QTest::mouseClick(wizard->nextButton, Qt::LeftButton);
        fill(wizard);
        QTest::mouseClick(wizard->nextButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!window_->busy(), 60000);
    }

    void addLocalFolder() {
        addThroughWizard(Part<app::ProviderWizard>(*window_, "ProviderForm")->filesChoice,
                         [&](app::ProviderWizard* wizard) {
                             wizard->ProviderName->setText("site");
                             wizard->FileLocation->setText(sourceFolder() + "/");
                         });
        window_->focusNode(endpoint());
    }

    // Runs a script in the page and waits for its value.
    QVariant js(const QString& code) {
        auto state = std::make_shared<std::pair<bool, QVariant>>();
        page()->runJavaScript(code, [state](const QVariant& v) { *state = {true, v}; });
        for (QDeadlineTimer deadline(10000); !state->first && !deadline.hasExpired();) QTest::qWait(10);
        return state->second;
    }
    QString text(const QString& selector) { return js("$('" + selector + "').text()").toString(); }
    // The cells of the stat table's first row, joined by ",".
    QString firstRow() {
        return js("$('#stat-table tbody tr:first td').map(function () { return $(this).text(); }).get().join(',')")
            .toString();
    }
    QString urlQuery() const { return page()->url().query(QUrl::FullyEncoded); }

    // Waits until the report tab shows the page titled `title`.
    void waitForReport(const QString& title) {
        QTRY_VERIFY2_WITH_TIMEOUT(shownPage() == 1, qPrintable(window_->statusText() + " " + page()->url().toString()),
                                  30000);
        QTRY_COMPARE_WITH_TIMEOUT(text("#content-title"), title, 30000);
        QVERIFY(!window_->busy());
    }
    void clickInPage(const QString& selector) { js("$(\"" + selector + "\")[0].click(); true"); }
    void clickTableLink(const QString& linkText) {
        js("$('#stat-table a.url-click').filter(function () { return $(this).text() === '" + linkText +
           "'; })[0].click(); true");
    }

    void analyze() { QTest::mouseClick(Part<QToolButton>(*window_, "AnalyzeButton"), Qt::LeftButton); }

    // The window as it starts and at a common size; the page fits the view's width
    // at both, so the only scrollbar is the page's own vertical one.
    void screenshots(const QString& name) {
        const QSize start = window_->size();
        for (const QSize& size : {start, QSize(1024, 700)}) {
            window_->resize(size);
            QTRY_COMPARE(js("window.innerWidth").toInt(), Part<QWebEngineView>(*window_, "Chromium")->width());
            QTest::qWait(400);  // the charts redraw after a resize
            QCOMPARE(js("document.documentElement.scrollWidth <= document.documentElement.clientWidth"), QVariant(true));
            const QString suffix = size == start ? "" : "-" + QString::number(size.width());
            QVERIFY(window_->grab().save(VANTORIAL_TEST_OUTPUT "/" + name + suffix + ".png"));
        }
        window_->resize(start);
        QTRY_COMPARE(js("window.innerWidth").toInt(), Part<QWebEngineView>(*window_, "Chromium")->width());
    }

private slots:
    void initTestCase() { startTestCase(); }
    void init() { startTest(); }
    void cleanup() {
        endTest();
        if (otherMessages) {
            qInstallMessageHandler(otherMessages);
            otherMessages = nullptr;
            QLoggingCategory::setFilterRules(QString());
        }
    }

    void analyzeOpensTheReportAndEveryClickComesBack() {
        builtPages.clear();
        otherMessages = qInstallMessageHandler(KeepTimingLines);
        QLoggingCategory::setFilterRules("vantorial.report.timing.info=true");
        copySources();
        start();
        addLocalFolder();

        // While the run works, nothing can start a second operation, and Cancel stays usable.
        QStringList statuses;
        bool othersDisabled = true, cancelEnabled = true;
        connect(window_.get(), &MainWindow::statusTextChanged, this, [&](const QString& t) {
            statuses << t;
            for (QToolButton* b :
                 {Part<QToolButton>(*window_, "AnalyzeButton"), Part<QToolButton>(*window_, "AddProviderButton"),
                  Part<QToolButton>(*window_, "DeleteProviderButton"),
                  Part<QToolButton>(*window_, "RefreshEndpointsButton")})
                othersDisabled = othersDisabled && !b->isEnabled();
            cancelEnabled = cancelEnabled && Part<QToolButton>(*window_, "CancelButton")->isEnabled();
        });
        shell_.answers = {false};  // no countries
        analyze();
        QCOMPARE(shell_.questions, QStringList{kCountryQuestion});
        // The files that are no logs are named to the user.
        QCOMPARE(shell_.messages.size(), 1);
        QVERIFY2(shell_.messages[0].startsWith("2 files were left out and 0 read in part:\n") &&
                     shell_.messages[0].contains(sourceFolder() + "/notes.txt: left out: ") &&
                     shell_.messages[0].contains(sourceFolder() + "/old.GZ: left out: "),
                 qPrintable(shell_.messages[0]));
        QVERIFY2(statuses.contains("Stage 2: Processing Logs") && statuses.contains("7 files processed. 0 remaining."),
                 qPrintable(statuses.join(" | ")));
        QCOMPARE(window_->statusText(), QString("Stage 3: Files processed (2 files left out; see the error log)"));
        QVERIFY(othersDisabled);
        QVERIFY(cancelEnabled);
        QVERIFY(Part<QToolButton>(*window_, "AnalyzeButton")->isEnabled());
        QCOMPARE(window_->ANode(), endpoint());

        // The summary of the fixture's records, on the whole span of the log,
        // built once and run in the report's own document.
        waitForReport("Summary");
        QTRY_COMPARE(builtPages.size(), 1);
        QTest::qWait(200);
        QVERIFY2(builtPages.size() == 1 && builtPages[0].startsWith("page 1 (0 filters): build ") &&
                     builtPages[0].contains("run and draw in the page"),
                 qPrintable(builtPages.join(" | ")));
        QCOMPARE(page()->url().scheme(), QString("file"));
        QVERIFY(page()->url().path().endsWith("/tpl/index.html"));
        QCOMPARE(urlQuery(), kFirstReportQuery);
        QCOMPARE(text("#header-left"), QString("Log Files/site"));
        QTRY_COMPARE(firstRow(), kFixtureSummary);
        QCOMPARE(js("$('#ref-li').is(':visible') && $('#use-li').is(':visible') && !$('#cou-li').is(':visible')"),
                 QVariant(true));
        QTRY_VERIFY(js("$('#time-chart').length === 1 && $('#buttons-group button').length === 4").toBool());
        screenshots("report-summary");
        const QString errorLog = ReadAll(dataFolder() + "/error.log");
        QVERIFY2(errorLog.count("\r\n") == 2 && errorLog.contains("/notes.txt: left out") &&
                     errorLog.contains("/old.GZ: left out"),
                 qPrintable(errorLog));

        // A menu link changes the page's address in place (the document stays);
        // the window builds that page once and hands its script to the page.
        QVERIFY(js("window.__samePage = true; window.__scripts = 0; var begin = window.reportBegin;"
                   "window.reportBegin = function () { window.__scripts++; begin(); }; true")
                    .toBool());
        clickInPage("#page-6");
        waitForReport("Visitors");
        QCOMPARE(QUrlQuery(page()->url()).queryItemValue("page"), QString("6"));
        QTRY_COMPARE(js("$('#stat-table tbody tr').length").toInt(), 8);
        QCOMPARE(js("window.__samePage === true && window.__scripts").toInt(), 1);
        QTRY_COMPARE(builtPages.size(), 2);
        QVERIFY2(builtPages[1].startsWith("page 6 (0 filters): build "), qPrintable(builtPages[1]));
        screenshots("report-table");

        // A table value becomes a filter that holds on every page.
        clickTableLink("203.0.113.7");
        QTRY_COMPARE_WITH_TIMEOUT(QUrlQuery(page()->url()).queryItemValue("visitor"), QString("203.0.113.7"), 30000);
        waitForReport("Visitors");
        QTRY_COMPARE(js("$('#stat-table tbody tr').length").toInt(), 1);
        QVERIFY2(text("#c-0 + div .alert").contains("IP \"203.0.113.7\""), qPrintable(text("#main-content")));
        clickInPage("#page-1");
        waitForReport("Summary");
        QTRY_COMPARE(firstRow().section(',', 0, 0), QString("3"));

        // A value holding "&" and "=" survives the trip through the URL.
        clickInPage("#c-0 + div button.close");  // the filter goes
        QTRY_COMPARE_WITH_TIMEOUT(QUrlQuery(page()->url()).hasQueryItem("visitor"), false, 30000);
        waitForReport("Summary");
        clickInPage("#page-4");
        waitForReport("Url Queries");
        clickTableLink("q=logs&page=2");
        QTRY_VERIFY_WITH_TIMEOUT(urlQuery().contains("query="), 30000);
        waitForReport("Url Queries");
        QTRY_COMPARE(js("$('#stat-table tbody tr').length").toInt(), 1);
        QCOMPARE(firstRow().section(',', 0, 1), QString("q=logs&page=2,2"));

        // A load the window gives itself, as Analyze does, is built once, at its
        // load end, and its script runs in the document loaded.
        const int built = builtPages.size();
        QUrl first = page()->url();
        first.setQuery(kFirstReportQuery);
        window_->loadUrl(first);
        QTRY_COMPARE_WITH_TIMEOUT(builtPages.size(), built + 1, 30000);
        waitForReport("Summary");
        QTRY_COMPARE(firstRow(), kFixtureSummary);
        QTest::qWait(200);
        QVERIFY2(builtPages.size() == built + 1 && builtPages.last().contains("run and draw in the page"),
                 qPrintable(builtPages.mid(built).join(" | ")));

        // A page seen before on the unchanged log is shown from its kept
        // answer, with the same rows.
        QVERIFY2(builtPages.last().startsWith("page 1 (0 filters) (kept answer): "), qPrintable(builtPages.last()));
        clickInPage("#page-6");
        waitForReport("Visitors");
        QTRY_COMPARE_WITH_TIMEOUT(builtPages.size(), built + 2, 30000);
        QVERIFY2(builtPages.last().startsWith("page 6 (0 filters) (kept answer): "), qPrintable(builtPages.last()));
        QTRY_COMPARE(js("$('#stat-table tbody tr').length").toInt(), 8);
        // Once the log has changed (one record more), no kept answer is shown.
        {
            const QString log = ReadAll(combinedLog());
            const QStringList lines = log.split("\r\n", Qt::SkipEmptyParts);
            QVERIFY(!lines.isEmpty() && !lines.last().startsWith('#'));
            QFile out(combinedLog());
            QVERIFY(out.open(QIODevice::Append));
            const QByteArray again = (lines.last() + "\r\n").toUtf8();
            QCOMPARE(out.write(again), qint64(again.size()));
            QVERIFY(out.flush());
            out.close();
            QCOMPARE(out.error(), QFileDevice::NoError);
        }
        clickInPage("#page-1");
        waitForReport("Summary");
        QTRY_COMPARE_WITH_TIMEOUT(builtPages.size(), built + 3, 30000);
        QVERIFY2(builtPages.last().startsWith("page 1 (0 filters): build "), qPrintable(builtPages.last()));
        QTRY_COMPARE(firstRow().section(',', 0, 0), QString("15"));

        // Once a page is drawn and the window is left idle, the menu's next
        // pages are built ahead into the kept answers (on a thread of low
        // priority): the next click on one shows it without a build.
        QTest::qWait(3000);
        clickInPage("#page-2");
        waitForReport("Urls");
        QTRY_COMPARE_WITH_TIMEOUT(builtPages.size(), built + 4, 30000);
        QVERIFY2(builtPages.last().startsWith("page 2 (0 filters) (kept answer): "), qPrintable(builtPages.last()));
        QTRY_VERIFY(js("$('#stat-table tbody tr').length").toInt() > 0);

        // Page "0" leaves the report for the workspace.
        clickInPage("#page-0");
        QTRY_COMPARE_WITH_TIMEOUT(page()->url(), QUrl("about:blank"), 30000);
        QTRY_COMPARE(shownPage(), 0);
        QCOMPARE(ReadAll(dataFolder() + "/error.log"), errorLog);  // no error while reporting
    }

    void workOfflineReportsOnTheStoredLog() {
        copySources();
        start();
        addLocalFolder();

        // Offline before any run: there is no log to report on, and the error log says why.
        QTest::mouseClick(Part<QToolButton>(*window_, "Offline"), Qt::LeftButton);
        analyze();
        QVERIFY(shell_.questions.isEmpty());
        QVERIFY2(window_->statusText().contains("combined.log"), qPrintable(window_->statusText()));
        QVERIFY2(ReadAll(dataFolder() + "/error.log").contains("]Error>"), qPrintable(ReadAll(dataFolder() + "/error.log")));
        QCOMPARE(shownPage(), 0);
        QCOMPARE(page()->url(), QUrl("about:blank"));

        QTest::mouseClick(Part<QToolButton>(*window_, "Offline"), Qt::LeftButton);
        shell_.answers = {false};
        analyze();
        waitForReport("Summary");
        clickInPage("#page-0");
        QTRY_COMPARE(shownPage(), 0);
        const QString before = ReadAll(combinedLog());
        const QDateTime written = QFileInfo(combinedLog()).lastModified();

        // The folder changes, but working offline does not read it.
        QVERIFY(QFile::remove(sourceFolder() + "/access.log"));
        QVERIFY(QFile::copy(VANTORIAL_FIXTURES "/app/broken.log", sourceFolder() + "/new.log"));
        window_->setStatusText("ready");
        QTest::mouseClick(Part<QToolButton>(*window_, "Offline"), Qt::LeftButton);
        QVERIFY(window_->offline());
        analyze();
        waitForReport("Summary");
        QTRY_COMPARE(firstRow(), kFixtureSummary);
        QCOMPARE(shell_.questions.size(), 1);  // only the first online run asked
        QCOMPARE(window_->statusText(), QString());  // the old text went and no stage said anything
        QCOMPARE(ReadAll(combinedLog()), before);
        QCOMPARE(QFileInfo(combinedLog()).lastModified(), written);
    }

    void aBadLineIsNamedInTheErrorLogAndSkipped() {
        copySources({"broken.log"});
        start();
        addLocalFolder();
        shell_.answers = {false};
        analyze();
        QCOMPARE(window_->statusText(), QString("Stage 3: Files processed (2 files left out; see the error log)"));
        const QString log = ReadAll(dataFolder() + "/error.log");
        QCOMPARE(log.count("\r\n"), 3);
        QVERIFY2(log.startsWith("[") && log.contains("]Error>" + sourceFolder() +
                                                     "/broken.log: 1 malformed line skipped (line 3; line 3: "),
                 qPrintable(log));
        // The file's good lines and the other files still count.
        waitForReport("Summary");
        QTRY_COMPARE(firstRow(), kFixtureSummaryWithBroken);
    }

    // The folder went away after it was added: Analyze names it before any question, and
    // the report of the earlier run is not replaced.
    void analyzeOnAFolderThatWentAwaySaysSoFirst() {
        copySources();
        start();
        addLocalFolder();
        shell_.answers = {false};
        analyze();
        waitForReport("Summary");
        clickInPage("#page-0");
        QTRY_COMPARE(shownPage(), 0);
        const QString before = ReadAll(combinedLog());
        shell_.questions.clear();
        shell_.messages.clear();  // the files of the fixture that are no logs

        QVERIFY(QDir(sourceFolder()).removeRecursively());
        analyze();
        QVERIFY(shell_.questions.isEmpty());
        QCOMPARE(shell_.messages.size(), 1);
        QVERIFY2(shell_.messages[0].contains("\"" + sourceFolder() + "/\" does not exist"), qPrintable(shell_.messages[0]));
        QTest::qWait(200);
        QCOMPARE(shownPage(), 0);
        QCOMPARE(ReadAll(combinedLog()), before);

        // An empty folder in its place: the same, with its own words.
        QVERIFY(QDir().mkpath(sourceFolder() + "/sub"));
        analyze();
        QVERIFY(shell_.questions.isEmpty());
        QCOMPARE(shell_.messages.size(), 2);
        QVERIFY2(shell_.messages[1].contains("holds no log files"), qPrintable(shell_.messages[1]));
        QCOMPARE(shownPage(), 0);
    }

    void cancelReachesTheRunningStage() {
        copySources();
        start();
        addLocalFolder();
        connect(window_.get(), &MainWindow::statusTextChanged, this, [&](const QString& t) {
            if (t == "Stage 2: Processing Logs")
                QTest::mouseClick(Part<QToolButton>(*window_, "CancelButton"), Qt::LeftButton);
        });
        analyze();
        // Nothing was gathered, so the combined log holds no record.
        QCOMPARE(shell_.messages, QStringList{kNoLogsFound});
        QVERIFY(window_->Cancel);
        QTest::qWait(200);
        QCOMPARE(shownPage(), 0);
        QCOMPARE(page()->url(), QUrl("about:blank"));
        QVERIFY(ReadAll(combinedLog()).startsWith("#Version: 1.0\r\n#Fields: "));
        QCOMPARE(ReadAll(combinedLog()).count("\r\n"), 2);
    }

    void closingDuringARunCancelsItAndSaves() {
        copySources();
        start();
        addLocalFolder();
        bool closeRefused = false;
        connect(window_.get(), &MainWindow::statusTextChanged, this, [&](const QString& t) {
            if (t == "Stage 2: Processing Logs") closeRefused = !window_->close();
        });
        analyze();
        QVERIFY(closeRefused);
        QTRY_VERIFY(!window_->isVisible());
        QVERIFY(shell_.messages.isEmpty());  // nothing more is shown once closing
        window_.reset();
        QVERIFY(ReadAll(dataFolder() + "/node-config.xml").contains(sourceFolder()));
        QVERIFY(ReadAll(dataFolder() + "/config.xml").contains("<LogLocation>"));
    }

    void amazonEndpointReportsOnItsStoredLogAsS3AccessLogs() {
        // An Amazon provider whose endpoint has no log-name stem: S3 server access logs.
        app::test::SeedWorkspace(dataFolder(), app::test::AmazonProviderRecord("AKIAEXAMPLE", "secret", "logs"),
                                 {app::test::CloudEndpointRecord("example-logs/logs", "us-west-2", "example-logs")},
                                 false);
        const QString folder = dataFolder() + "/AKIAEXAMPLE/example-logs/logs";
        QVERIFY(QDir().mkpath(folder));
        QFile log(folder + "/combined.log");
        QVERIFY(log.open(QIODevice::WriteOnly));
        log.write("#Version: 1.0\r\n"
                  "#Fields: date time c-ip cs-username cs-method cs-uri-stem cs-uri-query sc-status sc-bytes "
                  "cs(User-Agent) cs(Cookie) cs(Referrer)\r\n"
                  "2014-10-01 10:00:00 192.0.2.1 - GET /example-logs/a.jpg - 200 100 curl/7.38.0 REST.GET.OBJECT -\r\n"
                  "2014-10-01 11:00:00 192.0.2.1 - GET /example-logs/b.jpg - 200 100 curl/7.38.0 REST.GET.OBJECT -\r\n"
                  "2014-10-02 10:00:00 192.0.2.1 - GET /example-logs - 200 100 curl/7.38.0 REST.GET.BUCKET -\r\n"
                  "2014-10-02 10:00:01 192.0.2.1 - GET /example-logs/c.jpg - 200 100 "
                  "Mozilla/3.0+(compatible;+Indy+Library) REST.GET.OBJECT -\r\n");
        log.close();
        start();
        window_->focusNode(window_->session().tree().topLevelNode(0)->child(0));

        // Online with no S3 to reach, the listing fails and says so; the stored log stays.
        qputenv("VANTORIAL_S3_URL", "http://127.0.0.1:9");
        analyze();
        qunsetenv("VANTORIAL_S3_URL");
        QCOMPARE(shell_.messages.size(), 1);
        QVERIFY2(shell_.messages[0].contains("could not be listed"), qPrintable(shell_.messages[0]));
        waitForReport("Summary");
        clickInPage("#page-0");
        QTRY_COMPARE(shownPage(), 0);
        shell_.messages.clear();

        // Offline, the stored log is reported on; only object operations not made by the
        // program's own client count.
        QTest::mouseClick(Part<QToolButton>(*window_, "Offline"), Qt::LeftButton);
        window_->showMinimized();
        analyze();
        QVERIFY(!window_->isMinimized());  // the run brings the window back
        waitForReport("Summary");
        QCOMPARE(text("#header-left"), QString("AKIAEXAMPLE/example-logs/logs"));
        QCOMPARE(urlQuery(), QString("page=1&d1=2014-10-01&d2=2014-10-02&d3=2014-10-01&d4=2014-10-02&time=0"));
        QTRY_COMPARE(firstRow().section(',', 0, 0), QString("2"));
        QVERIFY(shell_.messages.isEmpty());  // offline: nothing to tell
    }

    // On a fresh data folder the countries question builds the table from the country data
    // installed with the program, and clients of both families get the countries the command
    // line gives them (its test expects the same list of the same sample).
    void countriesOnAFreshInstallTagBothFamilies() {
        QVERIFY(QDir().mkpath(sourceFolder()));
        QVERIFY(QFile::copy(VANTORIAL_FIXTURES "/sources/countries/access.log", sourceFolder() + "/access.log"));
        start();
        addLocalFolder();
        shell_.answers = {true};
        analyze();
        QCOMPARE(shell_.questions, QStringList{kCountryQuestion});
        waitForReport("Summary");
        QString countries;
        for (const QString& line : ReadAll(combinedLog()).split("\r\n", Qt::SkipEmptyParts))
            if (!line.startsWith('#')) countries += line.section(' ', -1) + "\n";
        QCOMPARE(countries, ReadAll(VANTORIAL_FIXTURES "/sources/countries/countries.txt"));
        QVERIFY(ReadAll(dataFolder() + "/ip2nation.source").contains("geo-whois-asn-country"));
    }

    // A page built from a cluster whose server has stalled never holds up the
    // next one: the newer page's load end cuts the build on its way, which is
    // neither shown nor told as failed, and the newer page is built at once.
    void aStalledClusterBuildGivesWayToTheNextPage() {
        copySources();
        start();
        addLocalFolder();
        shell_.answers = {false};
        analyze();
        waitForReport("Summary");
        const QUrl summary = page()->url();

        StalledServer server;
        QVERIFY(server.started());
        const std::string name = analysis::ReportSourceOf(*endpoint(), window_->LogLocation()).EndpointName;
        analysis::SetClusterSource(window_->session().settings(), name, {server.url(), "access"});
        const QString errorLog = ReadAll(dataFolder() + "/error.log");
        QVERIFY(window_->statusText().isEmpty());

        QUrl visitors = summary;
        QUrlQuery q(summary);
        q.removeAllQueryItems("page");
        q.addQueryItem("page", "6");
        visitors.setQuery(q);
        window_->loadUrl(visitors);
        QTRY_COMPARE_WITH_TIMEOUT(server.accepted.load(), 1, 30000);
        QVERIFY(window_->busy());

        // Well within the query's deadline (two minutes), the next page asks the server.
        window_->loadUrl(summary);
        QTRY_COMPARE_WITH_TIMEOUT(server.accepted.load(), 2, 30000);
        QVERIFY(window_->busy());
        // (The exception logger still notes the throw that cut it.)
        const QString since = ReadAll(dataFolder() + "/error.log").mid(errorLog.size());
        QVERIFY2(!since.contains("Error>ClickHouse at"), qPrintable(since));
        QVERIFY2(window_->statusText().isEmpty(), qPrintable(window_->statusText()));

        // Cancel ends that one too.
        QTest::mouseClick(Part<QToolButton>(*window_, "CancelButton"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!window_->busy(), 30000);
        QCOMPARE(server.accepted.load(), 2);
    }

    // A table page of more rows than its first screen: the window hands the page
    // the rest once the page is drawn, and all of them join the table, a value
    // with quotes, a backslash and markup among them shown as written and never run.
    void rowsAfterTheFirstScreenJoinTheTableAsText() {
        builtPages.clear();
        otherMessages = qInstallMessageHandler(KeepTimingLines);
        QLoggingCategory::setFilterRules("vantorial.report.timing.info=true");
        app::test::SeedWorkspace(dataFolder(), app::test::AmazonProviderRecord("AKIAEXAMPLE", "secret", "logs"),
                                 {app::test::CloudEndpointRecord("example-logs/logs", "us-west-2", "example-logs")},
                                 false);
        const QString folder = dataFolder() + "/AKIAEXAMPLE/example-logs/logs";
        QVERIFY(QDir().mkpath(folder));
        // 150 URLs of two requests each, then the hostile one of a single request:
        // it comes last, far past the first screen.
        const QString hostile = "/x'\\\"</script><img/src=x/onerror=window.__pwned=1>&amp;";
        QByteArray records =
            "#Version: 1.0\r\n"
            "#Fields: date time c-ip cs-username cs-method cs-uri-stem cs-uri-query sc-status sc-bytes "
            "cs(User-Agent) cs(Cookie) cs(Referrer)\r\n";
        for (int i = 0; i < 150; ++i)
            for (int twice = 0; twice < 2; ++twice)
                records += "2014-10-01 10:00:00 192.0.2.1 - GET /u" + QByteArray::number(i) +
                           " - 200 100 curl/7.38.0 REST.GET.OBJECT -\r\n";
        records +=
            "2014-10-01 11:00:00 192.0.2.1 - GET " + hostile.toUtf8() + " - 200 100 curl/7.38.0 REST.GET.OBJECT -\r\n";
        QFile log(folder + "/combined.log");
        QVERIFY(log.open(QIODevice::NewOnly));
        QCOMPARE(log.write(records), qint64(records.size()));
        QVERIFY(log.flush());
        log.close();
        QCOMPARE(log.error(), QFileDevice::NoError);
        start();
        window_->focusNode(window_->session().tree().topLevelNode(0)->child(0));
        QTest::mouseClick(Part<QToolButton>(*window_, "Offline"), Qt::LeftButton);
        analyze();
        waitForReport("Summary");
        QTRY_COMPARE(firstRow().section(',', 0, 0), QString("301"));

        clickInPage("#page-2");
        waitForReport("Urls");
        QTRY_COMPARE_WITH_TIMEOUT(js("$('#stat-table').attr('data-rows')").toString(), QString("all"), 30000);
        QCOMPARE(js("$('#stat-table').DataTable().rows().count()").toInt(), 151);
        // The page's first script carried the first screen only.
        QTRY_VERIFY(builtPages.size() >= 2);
        QVERIFY2(builtPages.last().startsWith("page 2 (0 filters): build ") &&
                     builtPages.last().contains(" MB (rows after the first screen 0.0"),
                 qPrintable(builtPages.join(" | ")));
        QCOMPARE(js("$('#stat-table').DataTable().row(150).data()[0]").toString(), hostile);
        // Found by a search, it shows as its own text, in a link that carries its bytes.
        js("$('#stat-table').DataTable().search('onerror').draw(); true");
        QTRY_COMPARE(js("$('#stat-table tbody tr').length").toInt(), 1);
        QCOMPARE(text("#stat-table a.url-click"), hostile);
        QCOMPARE(js("$('#stat-table a.url-click').attr('data-value')").toString(),
                 QString::fromLatin1(QUrl::toPercentEncoding(hostile, "-._~")));
        QTest::qWait(300);  // an image made from the value would have failed to load by now
        QCOMPARE(
            js("document.querySelectorAll('img, script:not([src])').length + (window.__pwned === undefined ? 0 : 100)")
                .toInt(),
            0);
    }

    // An Amazon account added through the wizard against the local S3 server: its
    // endpoints are discovered, and Analyze fetches, stores and combines the
    // CloudFront logs and opens their report with the edge pages.
    void amazonFromTheWizardToTheReport() {
        testfiles::TempDir s3dir;
        const auto peer = startS3(s3dir);
        sources::CloudEndpointLoader loader;
        start();
        window_->setEndpointLoader(&loader);

        // A wrong secret: the user is told why, nothing is added, and the wizard stays open
        // on its page with the fields as typed.
        app::ProviderWizard* wizard = Part<app::ProviderWizard>(*window_, "ProviderForm");
        tryAdd(Part<app::ProviderWizard>(*window_, "ProviderForm")->amazonChoice, [&](app::ProviderWizard* w) {
            w->AccessKey->setText("AKIDWINDOW");
            w->SecretKey->setText("not-the-secret");
            w->LogFoldersMemo->setPlainText("cdn/");  // a prefix as the S3 console suggests it
        });
        QCOMPARE(shell_.messages.size(), 1);
        QVERIFY2(shell_.messages[0].contains("could not be listed") && shell_.messages[0].contains("SignatureDoesNotMatch") &&
                     !shell_.messages[0].contains("not-the-secret"),
                 qPrintable(shell_.messages[0]));
        shell_.messages.clear();
        QCOMPARE(window_->session().tree().topLevelCount(), 0);
        QVERIFY(wizard->isVisible());
        QCOMPARE(wizard->currentPage(), int(app::ProviderWizard::AmazonProvider));
        QCOMPARE(wizard->AccessKey->text(), QString("AKIDWINDOW"));
        QVERIFY(wizard->nextButton->isEnabled());

        // The secret corrected in place; the wizard's Cancel while the endpoints are listed
        // stops the listing, adds nothing and leaves the wizard as it was.
        wizard->SecretKey->setText("window-secret");
        bool cancelClicked = false;
        const auto cancelOnce = connect(window_.get(), &MainWindow::statusTextChanged, this, [&](const QString& t) {
            if (t != "Loading Endpoints..." || cancelClicked) return;
            cancelClicked = true;
            QVERIFY(!wizard->nextButton->isEnabled() && wizard->cancelButton->isEnabled());
            QTest::mouseClick(wizard->cancelButton, Qt::LeftButton);
        });
        QTest::mouseClick(wizard->nextButton, Qt::LeftButton);
        QTRY_VERIFY(!window_->busy());
        disconnect(cancelOnce);
        QVERIFY(cancelClicked);
        QVERIFY(wizard->isVisible());
        QCOMPARE(window_->session().tree().topLevelCount(), 0);
        QCOMPARE(shell_.messages.size(), 1);
        QVERIFY2(shell_.messages[0].contains("cancelled"), qPrintable(shell_.messages[0]));
        shell_.messages.clear();
        QTest::mouseClick(wizard->nextButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!wizard->isVisible() && !window_->busy(), 60000);
        QVERIFY2(shell_.messages.isEmpty(), qPrintable(shell_.messages.join("\n")));
        QCOMPARE(window_->session().tree().topLevelCount(), 1);
        TreeNode* provider = window_->session().tree().topLevelNode(0);
        QCOMPARE(provider->childCount(), 1);
        TreeNode* cdn = provider->child(0);
        QCOMPARE(QString::fromStdString(cdn->data.Subject), QString("win-logs/cdn"));
        QCOMPARE(QString::fromStdString(cdn->data.StoreID), QString("E1WIN."));
        app::QtDateFormat dates;
        cdn->data.CreationTime = *dates.parse(dates.format(43803.0));  // 2019-12-04
        cdn->data.LastModificationTime = cdn->data.CreationTime;
        window_->focusNode(cdn);
        analyze();
        waitForReport("Summary");
        QCOMPARE(text("#header-left"), QString("AKIDWINDOW/win-logs/cdn"));
        QVERIFY(urlQuery().startsWith("page=1&d1=2019-12-04&d2=2019-12-04"));
        QVERIFY(js("$('#edl-li').is(':visible') && $('#edr-li').is(':visible')").toBool());
        QTRY_COMPARE(firstRow().section(',', 0, 0), QString("4"));  // two logs of two records
        QVERIFY2(shell_.messages.isEmpty(), qPrintable(shell_.messages.join("\n")));

        qunsetenv("VANTORIAL_S3_URL");
    }

    // Analyze over days without a log says so, and the combined log and the report
    // shown stay as they were.
    void amazonDaysWithoutLogsKeepTheReport() {
        testfiles::TempDir s3dir;
        const auto peer = startS3(s3dir);
        seedAmazon(43803, 43803);  // 2019-12-04
        start();
        TreeNode* cdn = window_->session().tree().topLevelNode(0)->child(0);
        window_->focusNode(cdn);
        analyze();
        waitForReport("Summary");
        QTRY_COMPARE(firstRow().section(',', 0, 0), QString("4"));
        QVERIFY2(shell_.messages.isEmpty(), qPrintable(shell_.messages.join("\n")));

        const QString combined = dataFolder() + "/AKIDWINDOW/win-logs/cdn/combined.log";
        const QString log = ReadAll(combined);
        const QUrl report = page()->url();
        cdn->data.CreationTime = 43809;  // 2019-12-10
        cdn->data.LastModificationTime = 43810;
        analyze();
        QTRY_VERIFY(!window_->busy());
        QCOMPARE(shell_.messages, QStringList{kNoLogsFound});
        QVERIFY2(ReadAll(combined) == log, qPrintable(ReadAll(combined).left(300)));
        QTest::qWait(200);
        QCOMPARE(page()->url(), report);
        QCOMPARE(shownPage(), 1);
        QCOMPARE(firstRow().section(',', 0, 0), QString("4"));
        qunsetenv("VANTORIAL_S3_URL");
    }

    // Refresh with S3 stopped changes nothing, and names the server and the failure.
    void amazonRefreshWithS3StoppedKeepsTheEndpoints() {
        testfiles::TempDir s3dir;
        auto peer = startS3(s3dir);
        const QString server = QString::fromStdString(peer->address().substr(7));  // host:port
        peer->stop();
        seedAmazon(43803, 43804);
        sources::CloudEndpointLoader loader;
        start();
        window_->setEndpointLoader(&loader);
        TreeNode* provider = window_->session().tree().topLevelNode(0);
        TreeNode* cdn = provider->child(0);
        window_->focusNode(cdn);
        QTest::mouseClick(Part<QToolButton>(*window_, "RefreshEndpointsButton"), Qt::LeftButton);
        QTRY_VERIFY(!window_->busy());
        QCOMPARE(shell_.messages.size(), 1);
        QVERIFY2(shell_.messages[0].contains("could not be listed") &&
                     shell_.messages[0].contains("no connection to S3") && shell_.messages[0].contains(server),
                 qPrintable(shell_.messages[0]));
        QVERIFY2(window_->statusText().contains(server), qPrintable(window_->statusText()));
        QVERIFY(ReadAll(dataFolder() + "/error.log").contains(server));
        QCOMPARE(provider->childCount(), 1);
        QCOMPARE(provider->child(0), cdn);
        QCOMPARE(cdn->data.CreationTime, 43803.0);
        QCOMPARE(cdn->data.LastModificationTime, 43804.0);
        window_.reset();  // saved at exit: what is on disk is unchanged too
        QVERIFY(ReadAll(dataFolder() + "/node-config.xml").contains("win-logs/cdn"));
        qunsetenv("VANTORIAL_S3_URL");
    }

    // A Refresh that works keeps the endpoints still listed (their node, the analysed
    // endpoint and the days chosen), takes what the listing says of them, and drops
    // the ones no longer listed.
    void amazonRefreshKeepsEachEndpointsDays() {
        testfiles::TempDir s3dir;
        const auto peer = startS3(s3dir);
        workspace::TTreeData gone = app::test::CloudEndpointRecord("old-logs/logs", "us-classic", "logs");
        seedAmazon(43803, 43804, {gone});
        sources::CloudEndpointLoader loader;
        start();
        window_->setEndpointLoader(&loader);
        TreeNode* provider = window_->session().tree().topLevelNode(0);
        TreeNode* cdn = provider->child(0);
        cdn->data.StoreID.clear();  // the listing says it again
        window_->focusNode(cdn);
        window_->setANode(cdn);  // its report is the one shown

        QTest::mouseClick(Part<QToolButton>(*window_, "RefreshEndpointsButton"), Qt::LeftButton);
        QTRY_VERIFY(!window_->busy());
        QVERIFY2(shell_.messages.isEmpty(), qPrintable(shell_.messages.join("\n")));
        QCOMPARE(provider->childCount(), 1);
        QCOMPARE(provider->child(0), cdn);
        QCOMPARE(window_->ANode(), cdn);
        QCOMPARE(cdn->data.CreationTime, 43803.0);
        QCOMPARE(cdn->data.LastModificationTime, 43804.0);
        QCOMPARE(QString::fromStdString(cdn->data.StoreID), QString("E1WIN."));
        QCOMPARE(window_->statusText(), QString("Endpoints Loaded: 1 endpoint in 1 of 1 bucket under cdn/ and logs/"));
        qunsetenv("VANTORIAL_S3_URL");
    }

    void rackspaceFromTheWizardToTheReport() {
        testfiles::TempDir peerDir;
        const std::string body = testfiles::gzip(testfiles::read(std::string(VANTORIAL_FIXTURES) + "/logs/rackspace_cdn.log"));
        testfiles::write(peerDir.path / "o1", body);
        testfiles::write(peerDir.path / "seed", ".ACCESS_LOGS\tsite/2014/07/15/20/a.log.gz\t" + (peerDir.path / "o1").string() + "\n");
        std::filesystem::create_directories(peerDir.path / "swift");
        testpeers::Peer peer({"/usr/bin/python3", std::string(VANTORIAL_TEST_SOURCES) + "/swift_peer.py",
                              (peerDir.path / "swift").string(), (peerDir.path / "seed").string()},
                             {"SWIFT_TEST_KEY=window&key"}, peerDir.path / "peer.out");
        qputenv("VANTORIAL_RACKSPACE_AUTH_URL", QByteArray::fromStdString(peer.address() + "/v2.0/tokens"));
        sources::CloudEndpointLoader loader;
        start();
        window_->setEndpointLoader(&loader);

        // A wrong key: the user is told why, nothing is added, and the wizard stays open.
        app::ProviderWizard* wizard = Part<app::ProviderWizard>(*window_, "ProviderForm");
        tryAdd(Part<app::ProviderWizard>(*window_, "ProviderForm")->rackspaceChoice, [&](app::ProviderWizard* w) {
            w->Username->setText("tester");
            w->APIKey->setText("not-the-key");
        });
        QCOMPARE(shell_.messages.size(), 1);
        QVERIFY2(shell_.messages[0].contains("could not be listed") &&
                     shell_.messages[0].contains("Username or api key is invalid") && !shell_.messages[0].contains("not-the-key"),
                 qPrintable(shell_.messages[0]));
        shell_.messages.clear();
        QCOMPARE(window_->session().tree().topLevelCount(), 0);
        QVERIFY(wizard->isVisible());
        QCOMPARE(wizard->currentPage(), int(app::ProviderWizard::RackspaceProvider));

        wizard->APIKey->setText("window&key");
        QTest::mouseClick(wizard->nextButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!wizard->isVisible() && !window_->busy(), 60000);
        QVERIFY2(shell_.messages.isEmpty(), qPrintable(shell_.messages.join("\n")));
        TreeNode* provider = window_->session().tree().topLevelNode(0);
        QCOMPARE(provider->childCount(), 2);  // the same container in the DFW and ORD regions
        TreeNode* site = provider->child(0);
        QCOMPARE(QString::fromStdString(site->data.Subject), QString("site"));
        QCOMPARE(QString::fromStdString(site->data.Folder), QString("DFW region"));
        app::QtDateFormat dates;
        site->data.CreationTime = *dates.parse(dates.format(41835.0));  // 2014-07-15
        site->data.LastModificationTime = site->data.CreationTime;
        window_->focusNode(site);
        analyze();
        waitForReport("Summary");
        QCOMPARE(text("#header-left"), QString("tester/site (DFW)"));  // the report names the region
        QVERIFY(urlQuery().startsWith("page=1&d1=2014-07-15"));
        QVERIFY2(shell_.messages.isEmpty(), qPrintable(shell_.messages.join("\n")));
        qunsetenv("VANTORIAL_RACKSPACE_AUTH_URL");
    }

    void deletingTheAnalysedEndpointLeavesTheReport() {
        copySources();
        start();
        addLocalFolder();
        shell_.answers = {false};
        analyze();
        waitForReport("Summary");
        const QUrl report = page()->url();

        window_->focusNode(endpoint());
        shell_.answers = {true, false};
        window_->DeleteProviderButtonClick();
        QCOMPARE(window_->ANode(), nullptr);
        QTRY_COMPARE_WITH_TIMEOUT(page()->url(), QUrl("about:blank"), 30000);
        QTRY_COMPARE(shownPage(), 0);

        // A report URL that loads later has no endpoint to report on.
        QSignalSpy loads(Part<QWebEngineView>(*window_, "Chromium"), &QWebEngineView::loadFinished);
        Part<QWebEngineView>(*window_, "Chromium")->setUrl(report);
        QTRY_VERIFY_WITH_TIMEOUT(loads.count() >= 2, 30000);  // the report, then about:blank
        QCOMPARE(page()->url(), QUrl("about:blank"));
        QCOMPARE(shownPage(), 0);
    }
};

QTEST_MAIN(AnalysisWindowTest)
#include "analysis_window_test.moc"
