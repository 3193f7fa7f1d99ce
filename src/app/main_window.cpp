#include "app/main_window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QHeaderView>
#include <QLabel>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QToolButton>
#include <QTreeView>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "app/about_box.hpp"
#include "app/analysis_runner.hpp"
#include "app/error_log.hpp"
#include "app/exception_logger.hpp"
#include "app/problem_report.hpp"
#include "app/provider_wizard.hpp"
#include "app/qt_text.hpp"
#include "app/report_view.hpp"
#include "app/update_check.hpp"
#include "app/workspace_model.hpp"
#include "analysis/template_folder.hpp"
#include "logs/canonical.hpp"
#include "logs/country_sources.hpp"
#include "sources/local_ingest.hpp"
#include "workspace/private_file.hpp"
#include "workspace/provider_commands.hpp"
#include "workspace/tree_columns.hpp"

namespace vantorial::app {

using workspace::TreeNode;

// The window's side of the cancel protocol and of the prompts.
class MainWindow::Context : public OperationContext {
public:
    explicit Context(MainWindow& window) : window_(window) {}
    bool confirm(std::string_view question) override {
        if (question == sources::kCountryQuestion && !window_.ensureCountryTable()) return false;
        return window_.shell_.confirm(question);
    }
    void message(std::string_view text) override { window_.shell_.message(text); }
    void status(std::string_view text) override {
        window_.setStatusText(Text(text));
        window_.progressText_ = window_.statusText();
    }
    void pump() override { QCoreApplication::processEvents(QEventLoop::AllEvents, 50); }
    bool cancelled() const override { return window_.Cancel; }
    void clearCancel() override { window_.Cancel = false; }
    void logError(std::string_view text) override {
        if (!window_.errorLog_->add(text, window_.entryTimeText().toStdString()))
            qWarning("%s (while recording: %.*s)", window_.errorLog_->lastFailure().c_str(),
                     static_cast<int>(text.size()), text.data());
    }

private:
    MainWindow& window_;
};

// The window's side of the report view: the analysed endpoint, the settings,
// the operations and the browser.
class MainWindow::ViewHost : public ReportViewHost {
public:
    explicit ViewHost(MainWindow& window) : window_(window) {}
    TreeNode* analysedEndpoint() const override { return window_.ANode(); }
    const std::string& logLocation() const override { return window_.LogLocation(); }
    const workspace::XmlSettings& settings() override { return window_.session_.settings(); }
    std::atomic<bool>& cancelFlag() override { return window_.Cancel; }
    bool busy() const override { return window_.busy(); }
    bool closing() const override { return window_.closing(); }
    void beginOperation() override { window_.beginOperation(); }
    void endOperation() override { window_.endOperation(); }
    void runOperation(const std::function<void()>& body) override { window_.runOperation(body); }
    QWebEnginePage* reportPage() const override { return window_.reportPage(); }
    void loadUrl(const QUrl& url) override { window_.loadUrl(url); }
    void showReportPage() override { window_.showReportPage(); }

private:
    MainWindow& window_;
};

MainWindow::MainWindow(Shell& shell, QWidget* parent)
    : QMainWindow(parent), shell_(shell), session_(dates_), context_(std::make_unique<Context>(*this)) {
    setObjectName("MainForm");
    setWindowTitle(kMainWindowCaption);
    session_.open(workspace::DataFolder(), workspace::NowDateTime());
    workspace::ApplyServiceSettings(session_.settings());
    errorLog_ = std::make_unique<ErrorLog>(session_.dataFolder() + "/error.log");
    // From here to the end of the window every throw is recorded.
    exceptionLogger_ = std::make_unique<ExceptionLogger>(*errorLog_, [this] { return entryTimeText().toStdString(); });

    buildWindow();
    providerForm_ = new ProviderWizard(shell_, this);
    providerForm_->setAddAction([this](const workspace::ProviderAccount& account) { return addProvider(account); },
                                [this] { CancelButtonClick(); });
    AboutBox::Env about;
    about.dataFolder = session_.dataFolder();
    about.tablePath = [this] { return logs::CountryTablePath(session_.LogLocation()); };
    about.supportAddress = [this] {
        return session_.settings().readString(kSupportAddressKey, kDefaultSupportAddress);
    };
    about.countryData = analysis::FindCountryDataFolder();
    about.logError = [this](std::string_view text) { context_->logError(text); };
    aboutForm_ = new AboutBox(shell_, std::move(about), this);

    viewHost_ = std::make_unique<ViewHost>(*this);
    reportView_ = std::make_unique<ReportView>(*viewHost_);
    analysisRunner_ = std::make_unique<AnalysisRunner>(*this);
    analyze_ = [this](TreeNode& Node, OperationContext& context) { (*analysisRunner_)(Node, context); };

    // The workspace is in the tree already: restore what the view shows of it.
    applyExpansion();
    const std::vector<int>& widths = session_.columnWidths();
    for (int c = 0; c < workspace::kColumnCount; ++c)
        tree_->header()->resizeSection(c, widths[static_cast<std::size_t>(c)]);
    if (TreeNode* focus = session_.initialFocus()) focusNode(focus);
    offlineButton_->setChecked(session_.settings().readBool(workspace::kOfflineKey, false));
    restorePlacement();
    updateCommands();

    if (!session_.notes().empty()) setStatusText(Text(session_.notes().front()));
    // Files that did not read are told once, when the window is up.
    if (!session_.problems().empty())
        QTimer::singleShot(0, this, [this] {
            for (const std::string& problem : session_.problems()) shell_.message(problem);
        });
}

MainWindow::~MainWindow() {
    shutdown();
    exceptionLogger_.reset();  // last: nothing after the window is logged
}

void MainWindow::shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    reportView_->stop();   // a page still being built is cancelled and waited for
    updateCheck_.reset();  // a fetch still on its way is cancelled; nothing is asked any more
    std::vector<int>& widths = session_.columnWidths();
    widths.clear();
    for (int c = 0; c < workspace::kColumnCount; ++c) widths.push_back(tree_->header()->sectionSize(c));
    savePlacement();
    session_.settings().writeBool(workspace::kOfflineKey, offlineButton_->isChecked());
    tree_->setModel(nullptr);
    delete model_;
    model_ = nullptr;
    for (const std::string& error : session_.close()) shell_.message(error);
}

// ---------------------------------------------------------------- state

TreeNode* MainWindow::ANode() const { return session_.tree().find(aNode_); }
void MainWindow::setANode(TreeNode* node) { aNode_ = node ? node->id() : 0; }
OperationContext& MainWindow::context() { return *context_; }
bool MainWindow::offline() const { return offlineButton_->isChecked(); }

void MainWindow::setStatusText(const QString& text) {
    statusLabel_->setText(text);
    if (trayIcon_) trayIcon_->setToolTip(text);
    emit statusTextChanged(text);
}

// The time of an error log entry: the locale's short date (four-digit year), a
// space and its long time; the time is left out at midnight exactly.
QString MainWindow::entryTimeText() const {
    const QDateTime now = QDateTime::currentDateTime();
    QString text = dates_.locale().toString(now.date(), dates_.pattern());
    if (now.time() != QTime(0, 0)) text += ' ' + dates_.locale().toString(now.time(), QLocale::LongFormat);
    return text;
}

QString MainWindow::statusText() const { return statusLabel_->text(); }

void MainWindow::clearStageText() {
    if (!progressText_.isEmpty() && statusText() == progressText_) setStatusText(QString());
    progressText_.clear();
}

void MainWindow::showWorkspacePage() { pages_->setCurrentIndex(0); }
void MainWindow::showReportPage() { pages_->setCurrentIndex(1); }

void MainWindow::restoreFromTray() {
    // Minimised (and hidden to the tray) windows come back as they were before, a
    // maximised one maximised; a window on screen keeps its state.
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void MainWindow::runOperation(const std::function<void()>& body) {
    beginOperation();
    try {
        body();
    } catch (const std::exception& e) {
        // A failed command ends without a dialog; the reason stays readable in the status bar.
        setStatusText(Text(e.what()));
        context_->logError(e.what());
    }
    endOperation();
}

void MainWindow::beginOperation() {
    // Pages built ahead wait until the window is idle again (an Analyze may replace the log).
    if (reportView_) reportView_->cancelPrefetch();
    ++busy_;
    updateCommands();
    if (busy_ == 1) {
        // The text of an earlier command is out of date once another starts.
        setStatusText(QString());
        progressText_.clear();
    }
}

void MainWindow::endOperation() {
    --busy_;
    updateCommands();
    if (busy_ > 0) return;
    if (closePending_) {
        QTimer::singleShot(0, this, &QWidget::close);
    } else if (loadEndPending_) {
        // A page loaded meanwhile; build it now unless another load is on its way
        // or the command that ran made it obsolete.
        QTimer::singleShot(0, this, [this] {
            if (!loadEndPending_) return;
            loadEndPending_ = false;
            if (!browser_->page()->isLoading()) ChromiumLoadEnd(true);
        });
    }
    if (updateQuestionPending_) QTimer::singleShot(0, this, &MainWindow::askUpdateQuestion);
}

// ---------------------------------------------------------------- events

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (shownOnce_) return;
    shownOnce_ = true;
    if (updateCheckEnabled_ && session_.settings().readBool(workspace::kCheckUpdatesKey, true)) startUpdateCheck();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Closing asks nothing; a running operation is cancelled and the window waits
    // for it to return.
    if (busy_ > 0) {
        closePending_ = true;
        Cancel = true;
        event->ignore();
        return;
    }
    if (trayIcon_) trayIcon_->hide();
    event->accept();
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isMinimized() && trayIcon_ && trayIcon_->isVisible())
        QTimer::singleShot(0, this, &QWidget::hide);
}

QWebEnginePage* MainWindow::reportPage() const { return browser_->page(); }

void MainWindow::loadUrl(const QUrl& url) {
    // A navigation given while the browser is still on its first load is lost, so
    // a load waits for the running one to end. The first one may not say it is
    // loading yet (its start is told later).
    if (!firstLoadEnded_ || browser_->page()->isLoading()) {
        queuedUrl_ = url;
        return;
    }
    queuedUrl_ = QUrl();
    setBrowserUrl(url);
}

void MainWindow::setBrowserUrl(const QUrl& url) {
    // Setting the address tells of the change at once, before the load has even
    // started: that is no change in place, and the load end builds the page.
    settingUrl_ = true;
    browser_->setUrl(url);
    settingUrl_ = false;
}

void MainWindow::ChromiumLoadEnd(bool ok) {
    if (queuedUrl_.isValid()) {
        // The page that ended is already out of date.
        const QUrl next = queuedUrl_;
        queuedUrl_ = QUrl();
        setBrowserUrl(next);
        return;
    }
    const QUrl url = browser_->url();
    if (url == QUrl("about:blank")) {
        showWorkspacePage();
        return;
    }
    if (!ok) {
        // A load cut short by the next one ends on its own; any other failure is told.
        if (browser_->page()->isLoading() || closePending_) return;
        const QString text = "The report page did not load: " + url.toString();
        setStatusText(text);
        context_->logError(text.toStdString());
        return;
    }
    // Built once the running operation has returned, so that two never mix; a
    // build of an older page on its way gives way at once.
    if (busy_ > 0) {
        loadEndPending_ = true;
        if (reportView_) reportView_->supersede(url);
        return;
    }
    if (!ANode()) {
        // The analysed endpoint is gone: nothing to report on, back to the workspace.
        loadUrl(QUrl("about:blank"));
        return;
    }
    runOperation([&] { reportView_->loadEnd(url); });
}

}  // namespace vantorial::app
