#include "app/main_window.hpp"

#include <QAction>
#include <algorithm>
#include <cstdlib>
#include <QApplication>
#include <QCloseEvent>
#include <QCollator>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QShortcut>
#include <QStackedWidget>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QToolButton>
#include <QTreeView>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "analysis/cluster_source.hpp"
#include "app/about_box.hpp"
#include "app/analysis_runner.hpp"
#include "app/date_delegate.hpp"
#include "app/error_log.hpp"
#include "app/exception_logger.hpp"
#include "app/problem_report.hpp"
#include "app/icons.hpp"
#include "app/provider_wizard.hpp"
#include "app/report_view.hpp"
#include "app/update_check.hpp"
#include "app/workspace_model.hpp"
#include "analysis/analysis_run.hpp"
#include "logs/canonical.hpp"
#include "logs/country_sources.hpp"
#include "logs/error.hpp"
#include "sources/local_ingest.hpp"
#include "workspace/private_file.hpp"
#include "workspace/provider_commands.hpp"
#include "workspace/tree_columns.hpp"

namespace vantorial::app {

using workspace::TreeNode;

namespace {

constexpr const char* kCaption = "Vantorial Log Analyzer";
constexpr const char* kNoAnalysisText = "Analysis is not available in this build.";
constexpr std::string_view kSelectEndpointText = analysis::kSelectEndpointFirst;
constexpr const char* kPlacementKey = "MainForm\\";

QString Text(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// A flat button with its picture above its caption; wide enough for the caption.
QToolButton* CommandButton(const QString& caption, CommandPicture picture, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setText(caption);
    button->setToolTip(caption);
    button->setIcon(CommandIcon(picture));
    button->setIconSize(QSize(24, 24));
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setAutoRaise(true);
    const int width = std::max(64, button->fontMetrics().horizontalAdvance(caption) + 12);
    button->setFixedSize(width, 52);
    return button;
}

QGroupBox* Group(const QString& title, QWidget* parent, Qt::Orientation orientation,
                 std::initializer_list<QWidget*> widgets) {
    auto* group = new QGroupBox(title, parent);
    QBoxLayout* layout = orientation == Qt::Horizontal ? static_cast<QBoxLayout*>(new QHBoxLayout(group))
                                                       : static_cast<QBoxLayout*>(new QVBoxLayout(group));
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(0);
    for (QWidget* w : widgets) {
        w->setParent(group);
        layout->addWidget(w, 0, Qt::AlignHCenter);
    }
    return group;
}

}  // namespace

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

MainWindow::MainWindow(Shell& shell, QWidget* parent)
    : QMainWindow(parent), shell_(shell), session_(dates_), context_(std::make_unique<Context>(*this)) {
    setObjectName("MainForm");
    setWindowTitle(kCaption);
    session_.open(workspace::DataFolder(), workspace::NowDateTime());
    workspace::ApplyServiceSettings(session_.settings());
    errorLog_ = std::make_unique<ErrorLog>(session_.dataFolder() + "/error.log");
    // From here to the end of the window every throw is recorded.
    exceptionLogger_ = std::make_unique<ExceptionLogger>(*errorLog_, [this] { return entryTimeText().toStdString(); });

    buildWindow();
    ProviderForm = new ProviderWizard(shell_, this);
    connect(ProviderForm, &QDialog::accepted, this, &MainWindow::ProviderFormAccepted);
    AboutBox::Env about;
    about.dataFolder = session_.dataFolder();
    about.tablePath = [this] { return logs::CountryTablePath(session_.LogLocation()); };
    about.supportAddress = [this] {
        return session_.settings().readString(kSupportAddressKey, kDefaultSupportAddress);
    };
    about.geoipPath = std::string(logs::kGeoIPDatabasePath);
    about.logError = [this](std::string_view text) { context_->logError(text); };
    AboutForm = new AboutBox(shell_, std::move(about), this);

    reportView_ = std::make_unique<ReportView>(*this);
    analysisRunner_ = std::make_unique<AnalysisRunner>(*this);
    analyze_ = [this](TreeNode& Node, OperationContext& context) { (*analysisRunner_)(Node, context); };
    reportLoad_ = [this](const QUrl& url) { reportView_->loadEnd(url); };

    // The workspace is in the tree already: restore what the view shows of it.
    applyExpansion();
    const std::vector<int>& widths = session_.columnWidths();
    for (int c = 0; c < workspace::kColumnCount; ++c) ItemsVST->header()->resizeSection(c, widths[static_cast<std::size_t>(c)]);
    if (TreeNode* focus = session_.initialFocus()) focusNode(focus);
    Offline->setChecked(session_.settings().readBool(workspace::kOfflineKey, false));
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
    updateCheck_.reset();  // a fetch still on its way is cancelled; nothing is asked any more
    std::vector<int>& widths = session_.columnWidths();
    widths.clear();
    for (int c = 0; c < workspace::kColumnCount; ++c) widths.push_back(ItemsVST->header()->sectionSize(c));
    savePlacement();
    session_.settings().writeBool(workspace::kOfflineKey, Offline->isChecked());
    ItemsVST->setModel(nullptr);
    delete model_;
    model_ = nullptr;
    for (const std::string& error : session_.close()) shell_.message(error);
}

// ---------------------------------------------------------------- layout

void MainWindow::buildWindow() {
    PageControl = new QStackedWidget(this);
    setCentralWidget(PageControl);

    auto* workspacePage = new QWidget(PageControl);
    auto* pageLayout = new QVBoxLayout(workspacePage);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pageLayout->setSpacing(0);
    pageLayout->addWidget(buildTopBar());
    auto* body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    body->addWidget(buildSideBar());
    buildTree();
    body->addWidget(ItemsVST, 1);
    pageLayout->addLayout(body, 1);
    PageControl->addWidget(workspacePage);

    auto* reportPage = new QWidget(PageControl);
    auto* reportLayout = new QVBoxLayout(reportPage);
    reportLayout->setContentsMargins(0, 0, 0, 0);
    Chromium = new QWebEngineView(reportPage);
    reportLayout->addWidget(Chromium);
    PageControl->addWidget(reportPage);
    connect(Chromium, &QWebEngineView::loadFinished, this, &MainWindow::ChromiumLoadEnd);
    Chromium->setUrl(QUrl("about:blank"));
    PageControl->setCurrentIndex(0);

    Footer = new QLabel(this);
    Footer->setObjectName("Footer");
    Footer->setTextFormat(Qt::PlainText);
    statusBar()->addWidget(Footer, 1);

    PopupMenu = new QMenu(this);
    PopupMenu->addAction("Analyze", this, &MainWindow::AnalyzeButtonClick);
    PopupMenu->addSeparator();
    PopupMenu->addAction("Add Provider", this, &MainWindow::AddProviderButtonClick);
    PopupMenu->addAction("Delete Provider", this, &MainWindow::DeleteProviderButtonClick);
    PopupMenu->addSeparator();
    PopupMenu->addAction("Refresh Endpoints", this, &MainWindow::RefreshEndpointsButtonClick);

    // The focused endpoint's report source: its local log or a ClickHouse cluster.
    QMenu* endpoint = menuBar()->addMenu("&Endpoint");
    endpoint->addAction("Report from Cluster...", this, &MainWindow::ClusterSourceClick);
    QMenu* help = menuBar()->addMenu("&Help");
    ShowErrorLogAction = help->addAction("Show error log", this, &MainWindow::ShowErrorLogClick);
    help->addAction("About Vantorial", this, &MainWindow::HelpButtonClick);

    buildTray();
    setMinimumSize(640, 480);
    // Room for the command captions and the tree's columns, within the screen.
    QSize start(1100, 680);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        start = start.boundedTo(screen->availableGeometry().size() * 0.95).expandedTo(minimumSize());
    resize(start);
}

QWidget* MainWindow::buildTopBar() {
    auto* bar = new QWidget(this);
    bar->setObjectName("TopBar");
    bar->setFixedHeight(85);
    AnalyzeButton = CommandButton("Analyze", CommandPicture::Analyze, bar);
    CancelButton = CommandButton("Cancel", CommandPicture::Cancel, bar);
    Offline = CommandButton("Work Offline", CommandPicture::Offline, bar);
    Offline->setCheckable(true);
    HelpButton = CommandButton("About", CommandPicture::About, bar);
    connect(AnalyzeButton, &QToolButton::clicked, this, &MainWindow::AnalyzeButtonClick);
    connect(CancelButton, &QToolButton::clicked, this, &MainWindow::CancelButtonClick);
    connect(HelpButton, &QToolButton::clicked, this, &MainWindow::HelpButtonClick);

    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(4, 2, 4, 4);
    layout->setSpacing(4);
    layout->addWidget(Group("Analyze", bar, Qt::Horizontal, {AnalyzeButton, CancelButton}));
    layout->addWidget(Group("Offline", bar, Qt::Horizontal, {Offline}));
    layout->addStretch(1);
    layout->addWidget(Group("About", bar, Qt::Horizontal, {HelpButton}));
    return bar;
}

QWidget* MainWindow::buildSideBar() {
    auto* bar = new QWidget(this);
    bar->setObjectName("SideBar");
    bar->setFixedWidth(76);
    AddProviderButton = CommandButton("Add", CommandPicture::Add, bar);
    DeleteProviderButton = CommandButton("Delete", CommandPicture::Delete, bar);
    RefreshEndpointsButton = CommandButton("Refresh", CommandPicture::Refresh, bar);
    connect(AddProviderButton, &QToolButton::clicked, this, &MainWindow::AddProviderButtonClick);
    connect(DeleteProviderButton, &QToolButton::clicked, this, &MainWindow::DeleteProviderButtonClick);
    connect(RefreshEndpointsButton, &QToolButton::clicked, this, &MainWindow::RefreshEndpointsButtonClick);

    auto* layout = new QVBoxLayout(bar);
    layout->setContentsMargins(4, 0, 4, 4);
    layout->setSpacing(4);
    layout->addWidget(Group("Providers", bar, Qt::Vertical, {AddProviderButton, DeleteProviderButton}));
    layout->addWidget(Group("Endpoints", bar, Qt::Vertical, {RefreshEndpointsButton}));
    layout->addStretch(1);
    return bar;
}

void MainWindow::buildTree() {
    ItemsVST = new QTreeView(this);
    ItemsVST->setObjectName("ItemsVST");
    model_ = new WorkspaceModel(session_.tree(), dates_, this);
    ItemsVST->setModel(model_);
    ItemsVST->setItemDelegate(new DateEditDelegate(dates_, ItemsVST));
    ItemsVST->setRootIsDecorated(true);
    ItemsVST->setSelectionBehavior(QAbstractItemView::SelectRows);
    ItemsVST->setSelectionMode(QAbstractItemView::SingleSelection);
    ItemsVST->setEditTriggers(QAbstractItemView::EditKeyPressed);
    ItemsVST->setExpandsOnDoubleClick(true);
    ItemsVST->setUniformRowHeights(true);
    ItemsVST->setSortingEnabled(false);
    ItemsVST->setIconSize(QSize(16, 16));
    ItemsVST->setIndentation(16);
    ItemsVST->setContextMenuPolicy(Qt::CustomContextMenu);
    ItemsVST->header()->setSectionsMovable(true);
    ItemsVST->header()->setStretchLastSection(false);
    for (int c = 0; c < workspace::kColumnCount; ++c)
        ItemsVST->header()->resizeSection(c, workspace::kDesignColumnWidths[c]);

    connect(ItemsVST, &QTreeView::customContextMenuRequested, this,
            [this](const QPoint& at) { PopupMenu->popup(ItemsVST->viewport()->mapToGlobal(at)); });
    connect(ItemsVST, &QTreeView::clicked, this, &MainWindow::ItemsVSTClicked);
    connect(ItemsVST, &QTreeView::doubleClicked, this, &MainWindow::ItemsVSTDblClick);
    // Keys on the tree (not while a date editor has the focus): Delete deletes,
    // Enter on an endpoint analyzes it.
    auto* del = new QShortcut(QKeySequence::Delete, ItemsVST, nullptr, nullptr, Qt::WidgetShortcut);
    connect(del, &QShortcut::activated, this, [this] {
        if (DeleteProviderButton->isEnabled()) DeleteProviderButtonClick();
    });
    for (int key : {int(Qt::Key_Return), int(Qt::Key_Enter)}) {
        auto* enter = new QShortcut(QKeySequence(key), ItemsVST, nullptr, nullptr, Qt::WidgetShortcut);
        connect(enter, &QShortcut::activated, this, [this] {
            TreeNode* node = focusedNode();
            if (node && node->data.DefaultItemType == 0 && AnalyzeButton->isEnabled()) AnalyzeButtonClick();
        });
    }
    connect(ItemsVST, &QTreeView::expanded, this, [this](const QModelIndex& i) {
        if (TreeNode* n = model_->node(i)) model_->tree().setExpanded(*n, true);
    });
    connect(ItemsVST, &QTreeView::collapsed, this, [this](const QModelIndex& i) {
        if (TreeNode* n = model_->node(i)) model_->tree().setExpanded(*n, false);
    });
    connect(model_, &WorkspaceModel::expansionRequested, ItemsVST, &QTreeView::setExpanded);
    connect(model_, &WorkspaceModel::dateRefused, this, [this] {
        // After the editor has closed, not from inside its commit.
        QTimer::singleShot(0, this, [this] { shell_.message(workspace::kStartAfterEndMessage); });
    });
    connect(model_, &QAbstractItemModel::modelReset, this, &MainWindow::applyExpansion);
    connect(ItemsVST->selectionModel(), &QItemSelectionModel::currentChanged, this, &MainWindow::updateCommands);

    // A click on a date cell edits it, unless it turns out to be a double click.
    editTimer_.setSingleShot(true);
    editTimer_.setInterval(QApplication::doubleClickInterval());
    connect(&editTimer_, &QTimer::timeout, this, [this] {
        if (pendingEdit_.isValid() && pendingEdit_ == ItemsVST->currentIndex()) ItemsVST->edit(pendingEdit_);
        pendingEdit_ = QPersistentModelIndex();
    });
}

void MainWindow::buildTray() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    TrayIcon = new QSystemTrayIcon(ProviderPicture(), this);
    TrayIcon->setToolTip(kCaption);
    connect(TrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick) restoreFromTray();
    });
    TrayIcon->show();
}

void MainWindow::applyExpansion() {
    for (TreeNode* node : session_.tree().preorder())
        if (node->childCount() > 0) ItemsVST->setExpanded(model_->indexOf(node), node->expanded());
}

void MainWindow::restorePlacement() {
    workspace::XmlSettings& s = session_.settings();
    const std::string k = kPlacementKey;
    const long long w = s.readInteger(k + "Width", 0), h = s.readInteger(k + "Height", 0);
    if (w >= minimumWidth() && h >= minimumHeight() && w <= 20000 && h <= 20000) {
        resize(static_cast<int>(w), static_cast<int>(h));
        const QPoint at(static_cast<int>(s.readInteger(k + "Left", 0)), static_cast<int>(s.readInteger(k + "Top", 0)));
        // Only a place that is on a screen now.
        if (QGuiApplication::screenAt(at + QPoint(20, 20))) move(at);
    }
    if (s.readBool(k + "Maximized", false)) setWindowState(windowState() | Qt::WindowMaximized);
}

void MainWindow::savePlacement() {
    workspace::XmlSettings& s = session_.settings();
    const std::string k = kPlacementKey;
    const QRect r = normalGeometry().isValid() ? normalGeometry() : geometry();
    s.writeInteger(k + "Left", r.x());
    s.writeInteger(k + "Top", r.y());
    s.writeInteger(k + "Width", r.width());
    s.writeInteger(k + "Height", r.height());
    s.writeBool(k + "Maximized", isMaximized());
}

// ---------------------------------------------------------------- state

TreeNode* MainWindow::ANode() const { return session_.tree().find(aNode_); }
void MainWindow::setANode(TreeNode* node) { aNode_ = node ? node->id() : 0; }
OperationContext& MainWindow::context() { return *context_; }
bool MainWindow::offline() const { return Offline->isChecked(); }

TreeNode* MainWindow::focusedNode() const { return model_ ? model_->node(ItemsVST->currentIndex()) : nullptr; }

void MainWindow::focusNode(TreeNode* node, int column) {
    // Focusing must not expand a collapsed provider (the view scrolls to, and so opens,
    // the current row when it is shown).
    const bool autoScroll = ItemsVST->hasAutoScroll();
    ItemsVST->setAutoScroll(false);
    ItemsVST->setCurrentIndex(model_->indexOf(node, column));
    ItemsVST->setAutoScroll(autoScroll);
}

void MainWindow::setStatusText(const QString& text) {
    Footer->setText(text);
    if (TrayIcon) TrayIcon->setToolTip(text);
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

QString MainWindow::statusText() const { return Footer->text(); }

void MainWindow::clearStageText() {
    if (!progressText_.isEmpty() && statusText() == progressText_) setStatusText(QString());
    progressText_.clear();
}

void MainWindow::showWorkspacePage() { PageControl->setCurrentIndex(0); }
void MainWindow::showReportPage() { PageControl->setCurrentIndex(1); }

void MainWindow::restoreFromTray() {
    // Minimised (and hidden to the tray) windows come back as they were before, a
    // maximised one maximised; a window on screen keeps its state.
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void MainWindow::updateCommands() {
    const bool idle = busy_ == 0;
    for (QToolButton* b : {AnalyzeButton, AddProviderButton, DeleteProviderButton, RefreshEndpointsButton})
        b->setEnabled(idle);
    const auto actions = PopupMenu->actions();
    for (QAction* a : actions)
        if (!a->isSeparator()) a->setEnabled(idle);
    ItemsVST->setEditTriggers(idle ? QAbstractItemView::EditKeyPressed : QAbstractItemView::NoEditTriggers);
}

void MainWindow::runOperation(const std::function<void()>& body) {
    ++busy_;
    updateCommands();
    if (busy_ == 1) {
        // The text of an earlier command is out of date once another starts.
        setStatusText(QString());
        progressText_.clear();
    }
    try {
        body();
    } catch (const std::exception& e) {
        // A failed command ends without a dialog; the reason stays readable in the status bar.
        setStatusText(Text(e.what()));
        context_->logError(e.what());
    }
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
            if (!Chromium->page()->isLoading()) ChromiumLoadEnd(true);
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
    if (TrayIcon) TrayIcon->hide();
    event->accept();
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isMinimized() && TrayIcon && TrayIcon->isVisible())
        QTimer::singleShot(0, this, &QWidget::hide);
}

void MainWindow::ItemsVSTClicked(const QModelIndex& index) {
    pendingEdit_ = QPersistentModelIndex();
    if (busy_ > 0 || !(model_->flags(index) & Qt::ItemIsEditable)) return;
    pendingEdit_ = index;
    editTimer_.start();
}

void MainWindow::ItemsVSTDblClick(const QModelIndex&) {
    editTimer_.stop();
    pendingEdit_ = QPersistentModelIndex();
    if (AnalyzeButton->isEnabled()) AnalyzeButtonClick();
}

void MainWindow::loadUrl(const QUrl& url) {
    // A navigation given while the browser is still on its first load is lost, so
    // a load waits for the running one to end.
    if (Chromium->page()->isLoading()) {
        queuedUrl_ = url;
        return;
    }
    queuedUrl_ = QUrl();
    Chromium->setUrl(url);
}

void MainWindow::ChromiumLoadEnd(bool ok) {
    if (queuedUrl_.isValid()) {
        // The page that ended is already out of date.
        const QUrl next = queuedUrl_;
        queuedUrl_ = QUrl();
        Chromium->setUrl(next);
        return;
    }
    const QUrl url = Chromium->url();
    if (url == QUrl("about:blank")) {
        showWorkspacePage();
        return;
    }
    if (!ok) {
        // A load cut short by the next one ends on its own; any other failure is told.
        if (Chromium->page()->isLoading() || closePending_) return;
        const QString text = "The report page did not load: " + url.toString();
        setStatusText(text);
        context_->logError(text.toStdString());
        return;
    }
    // Built once the running operation has returned, so that two never mix.
    if (busy_ > 0) {
        loadEndPending_ = true;
        return;
    }
    if (!ANode()) {
        // The analysed endpoint is gone: nothing to report on, back to the workspace.
        loadUrl(QUrl("about:blank"));
        return;
    }
    if (reportLoad_) runOperation([&] { reportLoad_(url); });
}

// ---------------------------------------------------------------- commands

void MainWindow::AnalyzeButtonClick() {
    TreeNode* node = focusedNode();
    if (!node || node->data.DefaultItemType != 0) {
        shell_.message(kSelectEndpointText);
        return;
    }
    setANode(node);
    if (!analyze_) {
        setStatusText(kNoAnalysisText);
        return;
    }
    runOperation([&] { analyze_(*node, *context_); });
    // A report page that finished loading during the run belongs to the previous
    // analysis; this one's page loads now.
    loadEndPending_ = false;
}

void MainWindow::CancelButtonClick() { Cancel = true; }

void MainWindow::HelpButtonClick() { AboutForm->showCentred(); }

void MainWindow::ShowErrorLogClick() {
    const QString path = Text(errorLog_->path());
    if (!QFileInfo::exists(path)) {
        shell_.message("Nothing has been recorded yet: there is no " + errorLog_->path() + ".");
        return;
    }
    shell_.openUrl(QUrl::fromLocalFile(path));
}

bool MainWindow::ensureCountryTable() {
    const std::string table = logs::CountryTablePath(session_.LogLocation());
    if (QFileInfo::exists(Text(table))) return true;
    setStatusText("Building the country table...");
    try {
        const std::string source = logs::BuildCountryTable(
            session_.dataFolder(), table, std::string(logs::kGeoIPDatabasePath), [this](double) {
                context_->pump();
                return !Cancel;
            });
        setStatusText(Text("Country table built from " + source));
        return true;
    } catch (const logs::CountryBuildCancelled&) {
        setStatusText(QString());
        return false;  // the run is being cancelled; it says so itself
    } catch (const std::exception& e) {
        setStatusText(QString());
        context_->logError(std::string("Country table: ") + e.what());
        shell_.message(std::string("The countries report is not available: there is no country table (") +
                       table + ") and none could be built: " + e.what() +
                       "\nInstall Debian's geoip-database, or put an ip2nation.sql dump in " + session_.dataFolder() +
                       ", then try again.");
        return false;
    }
}

// ---------------------------------------------------------------- update check

bool MainWindow::updateCheckStarted() const { return updateCheck_ && updateCheck_->started(); }

void MainWindow::startUpdateCheck() {
    // Read here, on the window's thread: the worker never touches the environment.
    const char* set = std::getenv(kUpdateUrlVariable);
    updateUrl_ = set && *set ? set : kDefaultUpdateUrl;
    updateCheck_ = std::make_unique<UpdateCheck>();
    connect(updateCheck_.get(), &UpdateCheck::finished, this, &MainWindow::UpdateCheckFinished);
    try {
        updateCheck_->start(updateUrl_);
    } catch (const std::exception& e) {  // no thread to be had: the check is skipped
        context_->logError(std::string("Update check: ") + e.what());
        updateCheck_.reset();
    }
}

void MainWindow::UpdateCheckFinished(const UpdateCheckResult& result) {
    // Failures are never shown; the error log keeps them.
    if (!result.failure.empty()) context_->logError("Update check: " + result.failure);
    const UpdateVerdict verdict = JudgeVersions(result.versions, VersionText());
    // A page full of odd tags must not push everything else out of the log.
    constexpr std::size_t kShownTags = 3;
    for (std::size_t i = 0; i < verdict.unreadable.size() && i < kShownTags; ++i) {
        const std::string& text = verdict.unreadable[i];
        const std::string shown = text.size() > 60 ? text.substr(0, 60) + "..." : text;
        context_->logError("Update check: the version \"" + shown + "\" on " + result.url + " is not a version number");
    }
    if (verdict.unreadable.size() > kShownTags)
        context_->logError("Update check: " + std::to_string(verdict.unreadable.size() - kShownTags) +
                           " more version tags on " + result.url + " are not version numbers");
    if (!verdict.newer) {
        emit updateCheckDone();
        return;
    }
    // Asked once, however many tags say so; not in the middle of a command.
    updateQuestionPending_ = true;
    if (busy_ == 0) askUpdateQuestion();
}

void MainWindow::askUpdateQuestion() {
    if (!updateQuestionPending_ || busy_ > 0) return;
    updateQuestionPending_ = false;
    if (shutDown_ || closePending_) return;
    if (shell_.confirm(kUpdateQuestion)) {
        QUrl page(QString::fromStdString(updateUrl_));
        page.setUserInfo(QString());
        QUrlQuery query(page);
        query.addQueryItem("ref", "up");
        page.setQuery(query);
        shell_.openUrl(page);
    }
    emit updateCheckDone();
}

void MainWindow::AddProviderButtonClick() {
    if (busy_ > 0) return;
    // Window-modal and answered through `accepted`, so the event loop keeps running.
    ProviderForm->open();
}

void MainWindow::ProviderFormAccepted() {
    runOperation([this] {
        std::vector<std::string> memo = ProviderForm->prefixLines();
        QCollator collator(dates_.locale());
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        workspace::AddProviderEnv env;
        env.prefixMemo = &memo;
        env.compare = [&collator](std::string_view a, std::string_view b) {
            return collator.compare(Text(a), Text(b));
        };
        env.now = workspace::NowDateTime();
        env.loader = loader_;
        env.context = context_.get();
        const bool amazon = ProviderForm->account().AccountType == workspace::kAmazonAccount;
        try {
            workspace::AddProviderCommand(session_.tree(), ProviderForm->account(), env);
        } catch (const std::exception& e) {
            if (amazon) ProviderForm->setPrefixLines(memo);
            // Refused credentials, a missing bucket or no connection: the user is told.
            shell_.message(std::string("The endpoints of the new provider could not be listed: ") + e.what());
            throw;
        }
        if (amazon) ProviderForm->setPrefixLines(memo);
    });
}

void MainWindow::DeleteProviderButtonClick() {
    if (busy_ > 0) return;
    TreeNode* node = focusedNode();
    if (!node) return;
    setStatusText(QString());
    workspace::DeleteProviderCommand(session_.tree(), node, session_.LogLocation(), *context_,
                                     [this](const std::string& folder) {
                                         shell_.openUrl(QUrl::fromLocalFile(Text(folder)));
                                     });
    // The report of a deleted endpoint goes with it.
    if (!ANode() && Chromium->url() != QUrl("about:blank")) loadUrl(QUrl("about:blank"));
}

// The endpoint's report reads from a ClickHouse cluster its records were loaded
// into (vantorial-cli cluster load), or, with an empty address, from its log.
void MainWindow::ClusterSourceClick() {
    TreeNode* node = focusedNode();
    if (!node || node->data.DefaultItemType != 0) {
        shell_.message(kSelectEndpointText);
        return;
    }
    const std::string name = analysis::ReportSourceOf(*node, LogLocation()).EndpointName;
    analysis::ClusterSource source = analysis::ClusterSourceOf(session_.settings(), name);
    const auto url = shell_.askText("Report from Cluster",
                                    "ClickHouse server (http://host:port), empty for the local log:",
                                    Text(source.url));
    if (!url) return;
    source.url = url->trimmed().toStdString();
    if (source.set()) {
        const auto table = shell_.askText("Report from Cluster", "Table:", Text(source.table));
        if (!table) return;
        source.table = table->trimmed().toStdString();
    }
    analysis::SetClusterSource(session_.settings(), name, source);
    setStatusText(Text(source.set() ? "The report of " + name + " reads from " + source.url
                                    : "The report of " + name + " reads its local log"));
}

void MainWindow::RefreshEndpointsButtonClick() {
    if (busy_ > 0) return;
    TreeNode* node = focusedNode();
    if (!node) return;
    runOperation([&] {
        try {
            workspace::RefreshEndpointsCommand(session_.tree(), node, loader_, *context_);
        } catch (const std::exception& e) {
            shell_.message(std::string("The endpoints could not be listed: ") + e.what());
            throw;
        }
    });
}

}  // namespace vantorial::app
