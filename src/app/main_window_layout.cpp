// The main window's widgets: the command bars, the workspace tree and its
// keys and clicks, the report browser, the status bar, the tray icon, and the
// window's placement kept in "config.xml".
#include "app/main_window.hpp"

#include <QAction>
#include <QApplication>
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
#include <QVBoxLayout>
#include <QWebEngineView>

#include <algorithm>

#include "app/date_delegate.hpp"
#include "app/icons.hpp"
#include "app/workspace_model.hpp"
#include "workspace/tree_columns.hpp"

namespace vantorial::app {

using workspace::TreeNode;

namespace {

constexpr const char* kPlacementKey = "MainForm\\";

// A flat button with its picture above its caption; wide enough for the caption.
QToolButton* CommandButton(const QString& caption, CommandPicture picture, const char* name, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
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

void MainWindow::buildWindow() {
    pages_ = new QStackedWidget(this);
    pages_->setObjectName("PageControl");
    setCentralWidget(pages_);

    auto* workspacePage = new QWidget(pages_);
    auto* pageLayout = new QVBoxLayout(workspacePage);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pageLayout->setSpacing(0);
    pageLayout->addWidget(buildTopBar());
    auto* body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    body->addWidget(buildSideBar());
    buildTree();
    body->addWidget(tree_, 1);
    pageLayout->addLayout(body, 1);
    pages_->addWidget(workspacePage);

    auto* reportPage = new QWidget(pages_);
    auto* reportLayout = new QVBoxLayout(reportPage);
    reportLayout->setContentsMargins(0, 0, 0, 0);
    browser_ = new QWebEngineView(reportPage);
    browser_->setObjectName("Chromium");
    reportLayout->addWidget(browser_);
    pages_->addWidget(reportPage);
    connect(browser_, &QWebEngineView::loadFinished, this, [this](bool ok) {
        firstLoadEnded_ = true;
        ChromiumLoadEnd(ok);
    });
    // A click in the report changes the page's address in place (no load): built the same way.
    connect(browser_, &QWebEngineView::urlChanged, this, [this] {
        if (!settingUrl_ && !browser_->page()->isLoading()) ChromiumLoadEnd(true);
    });
    setBrowserUrl(QUrl("about:blank"));
    pages_->setCurrentIndex(0);

    statusLabel_ = new QLabel(this);
    statusLabel_->setObjectName("Footer");
    statusLabel_->setTextFormat(Qt::PlainText);
    statusBar()->addWidget(statusLabel_, 1);

    treeMenu_ = new QMenu(this);
    treeMenu_->setObjectName("PopupMenu");
    treeMenu_->addAction("Analyze", this, &MainWindow::AnalyzeButtonClick);
    treeMenu_->addSeparator();
    treeMenu_->addAction("Add Provider", this, &MainWindow::AddProviderButtonClick);
    treeMenu_->addAction("Delete Provider", this, &MainWindow::DeleteProviderButtonClick);
    treeMenu_->addSeparator();
    treeMenu_->addAction("Refresh Endpoints", this, &MainWindow::RefreshEndpointsButtonClick);

    // The focused endpoint's report source: its local log or a ClickHouse cluster.
    QMenu* endpoint = menuBar()->addMenu("&Endpoint");
    endpoint->addAction("Report from Cluster...", this, &MainWindow::ClusterSourceClick);
    QMenu* help = menuBar()->addMenu("&Help");
    showErrorLogAction_ = help->addAction("Show error log", this, &MainWindow::ShowErrorLogClick);
    showErrorLogAction_->setObjectName("ShowErrorLogAction");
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
    analyzeButton_ = CommandButton("Analyze", CommandPicture::Analyze, "AnalyzeButton", bar);
    cancelButton_ = CommandButton("Cancel", CommandPicture::Cancel, "CancelButton", bar);
    offlineButton_ = CommandButton("Work Offline", CommandPicture::Offline, "Offline", bar);
    offlineButton_->setCheckable(true);
    helpButton_ = CommandButton("About", CommandPicture::About, "HelpButton", bar);
    connect(analyzeButton_, &QToolButton::clicked, this, &MainWindow::AnalyzeButtonClick);
    connect(cancelButton_, &QToolButton::clicked, this, &MainWindow::CancelButtonClick);
    connect(helpButton_, &QToolButton::clicked, this, &MainWindow::HelpButtonClick);

    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(4, 2, 4, 4);
    layout->setSpacing(4);
    layout->addWidget(Group("Analyze", bar, Qt::Horizontal, {analyzeButton_, cancelButton_}));
    layout->addWidget(Group("Offline", bar, Qt::Horizontal, {offlineButton_}));
    layout->addStretch(1);
    layout->addWidget(Group("About", bar, Qt::Horizontal, {helpButton_}));
    return bar;
}

QWidget* MainWindow::buildSideBar() {
    auto* bar = new QWidget(this);
    bar->setObjectName("SideBar");
    bar->setFixedWidth(76);
    addProviderButton_ = CommandButton("Add", CommandPicture::Add, "AddProviderButton", bar);
    deleteProviderButton_ = CommandButton("Delete", CommandPicture::Delete, "DeleteProviderButton", bar);
    refreshEndpointsButton_ = CommandButton("Refresh", CommandPicture::Refresh, "RefreshEndpointsButton", bar);
    connect(addProviderButton_, &QToolButton::clicked, this, &MainWindow::AddProviderButtonClick);
    connect(deleteProviderButton_, &QToolButton::clicked, this, &MainWindow::DeleteProviderButtonClick);
    connect(refreshEndpointsButton_, &QToolButton::clicked, this, &MainWindow::RefreshEndpointsButtonClick);

    auto* layout = new QVBoxLayout(bar);
    layout->setContentsMargins(4, 0, 4, 4);
    layout->setSpacing(4);
    layout->addWidget(Group("Providers", bar, Qt::Vertical, {addProviderButton_, deleteProviderButton_}));
    layout->addWidget(Group("Endpoints", bar, Qt::Vertical, {refreshEndpointsButton_}));
    layout->addStretch(1);
    return bar;
}

void MainWindow::buildTree() {
    tree_ = new QTreeView(this);
    tree_->setObjectName("ItemsVST");
    model_ = new WorkspaceModel(session_.tree(), dates_, this);
    tree_->setModel(model_);
    tree_->setItemDelegate(new DateEditDelegate(dates_, tree_));
    tree_->setRootIsDecorated(true);
    tree_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    tree_->setEditTriggers(QAbstractItemView::EditKeyPressed);
    tree_->setExpandsOnDoubleClick(true);
    tree_->setUniformRowHeights(true);
    tree_->setSortingEnabled(false);
    tree_->setIconSize(QSize(16, 16));
    tree_->setIndentation(16);
    tree_->setContextMenuPolicy(Qt::CustomContextMenu);
    tree_->header()->setSectionsMovable(true);
    tree_->header()->setStretchLastSection(false);
    for (int c = 0; c < workspace::kColumnCount; ++c)
        tree_->header()->resizeSection(c, workspace::kDesignColumnWidths[c]);

    connect(tree_, &QTreeView::customContextMenuRequested, this,
            [this](const QPoint& at) { treeMenu_->popup(tree_->viewport()->mapToGlobal(at)); });
    connect(tree_, &QTreeView::clicked, this, &MainWindow::ItemsVSTClicked);
    connect(tree_, &QTreeView::doubleClicked, this, &MainWindow::ItemsVSTDblClick);
    // Keys on the tree (not while a date editor has the focus): Delete deletes,
    // Enter on an endpoint analyzes it.
    auto* del = new QShortcut(QKeySequence::Delete, tree_, nullptr, nullptr, Qt::WidgetShortcut);
    connect(del, &QShortcut::activated, this, [this] {
        if (deleteProviderButton_->isEnabled()) DeleteProviderButtonClick();
    });
    for (int key : {int(Qt::Key_Return), int(Qt::Key_Enter)}) {
        auto* enter = new QShortcut(QKeySequence(key), tree_, nullptr, nullptr, Qt::WidgetShortcut);
        connect(enter, &QShortcut::activated, this, [this] {
            TreeNode* node = focusedNode();
            if (node && node->data.DefaultItemType == 0 && analyzeButton_->isEnabled()) AnalyzeButtonClick();
        });
    }
    connect(tree_, &QTreeView::expanded, this, [this](const QModelIndex& i) {
        if (TreeNode* n = model_->node(i)) model_->tree().setExpanded(*n, true);
    });
    connect(tree_, &QTreeView::collapsed, this, [this](const QModelIndex& i) {
        if (TreeNode* n = model_->node(i)) model_->tree().setExpanded(*n, false);
    });
    connect(model_, &WorkspaceModel::expansionRequested, tree_, &QTreeView::setExpanded);
    connect(model_, &WorkspaceModel::dateRefused, this, [this] {
        // After the editor has closed, not from inside its commit.
        QTimer::singleShot(0, this, [this] { shell_.message(workspace::kStartAfterEndMessage); });
    });
    connect(model_, &QAbstractItemModel::modelReset, this, &MainWindow::applyExpansion);
    connect(tree_->selectionModel(), &QItemSelectionModel::currentChanged, this, &MainWindow::updateCommands);

    // A click on a date cell edits it, unless it turns out to be a double click.
    editTimer_.setSingleShot(true);
    editTimer_.setInterval(QApplication::doubleClickInterval());
    connect(&editTimer_, &QTimer::timeout, this, [this] {
        if (pendingEdit_.isValid() && pendingEdit_ == tree_->currentIndex()) tree_->edit(pendingEdit_);
        pendingEdit_ = QPersistentModelIndex();
    });
}

void MainWindow::buildTray() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    trayIcon_ = new QSystemTrayIcon(ProviderPicture(), this);
    trayIcon_->setObjectName("TrayIcon");
    trayIcon_->setToolTip(kMainWindowCaption);
    connect(trayIcon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick) restoreFromTray();
    });
    trayIcon_->show();
}

void MainWindow::applyExpansion() {
    for (TreeNode* node : session_.tree().preorder())
        if (node->childCount() > 0) tree_->setExpanded(model_->indexOf(node), node->expanded());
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

TreeNode* MainWindow::focusedNode() const { return model_ ? model_->node(tree_->currentIndex()) : nullptr; }

void MainWindow::focusNode(TreeNode* node, int column) {
    // Focusing must not expand a collapsed provider (the view scrolls to, and so opens,
    // the current row when it is shown).
    const bool autoScroll = tree_->hasAutoScroll();
    tree_->setAutoScroll(false);
    tree_->setCurrentIndex(model_->indexOf(node, column));
    tree_->setAutoScroll(autoScroll);
}

void MainWindow::updateCommands() {
    const bool idle = busy_ == 0;
    for (QToolButton* b : {analyzeButton_, addProviderButton_, deleteProviderButton_, refreshEndpointsButton_})
        b->setEnabled(idle);
    const auto actions = treeMenu_->actions();
    for (QAction* a : actions)
        if (!a->isSeparator()) a->setEnabled(idle);
    tree_->setEditTriggers(idle ? QAbstractItemView::EditKeyPressed : QAbstractItemView::NoEditTriggers);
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
    if (analyzeButton_->isEnabled()) AnalyzeButtonClick();
}

}  // namespace vantorial::app
