// The main window "Vantorial Log Analyzer". It owns every piece of state of a
// run (the workspace session, `LogLocation`, the `Cancel` flag, `ANode`) and
// runs the commands of its buttons and context menu by delegating to the
// workspace layer; long operations reach it through its OperationContext.
//
// Its widgets are its own. Each carries an object name (the command buttons
// "AnalyzeButton", "CancelButton", "Offline", "HelpButton", "AddProviderButton",
// "DeleteProviderButton", "RefreshEndpointsButton"; "PageControl", "ItemsVST",
// "Chromium", "Footer", "TrayIcon", "PopupMenu", "ShowErrorLogAction",
// "ProviderForm", "AboutForm"), by which tests find them (QObject::findChild).
//
// Its code is in three files: main_window.cpp (start, stop, state, status,
// operations, the report page's loads), main_window_layout.cpp (the widgets,
// the tree view and the window placement) and main_window_commands.cpp (the
// commands and the update check).
#pragma once

#include <QMainWindow>
#include <QPersistentModelIndex>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>

#include "app/qt_date_format.hpp"
#include "app/shell.hpp"
#include "workspace/endpoint_loader.hpp"
#include "workspace/workspace_session.hpp"

namespace vantorial::workspace {
struct ProviderAccount;
}

class QLabel;
class QAction;
class QWebEnginePage;
class QMenu;
class QStackedWidget;
class QSystemTrayIcon;
class QToolButton;
class QTreeView;
class QWebEngineView;

namespace vantorial::app {

inline constexpr const char* kMainWindowCaption = "Vantorial Log Analyzer";

class AboutBox;
class AnalysisRunner;
class ErrorLog;
class ExceptionLogger;
class ReportView;
class ProviderWizard;
class UpdateCheck;
struct UpdateCheckResult;
class WorkspaceModel;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    //! Start-up: creates the data folder ($XDG_DATA_HOME/Vantorial), reads "config.xml",
    //! `LogLocation` and the workspace. Throws vantorial::Error when the data folder cannot
    //! be created. Files that do not read are reported once through `shell` after start.
    explicit MainWindow(Shell& shell, QWidget* parent = nullptr);
    //! Saves the workspace, the column widths, the window placement, Work Offline and
    //! `LogLocation`.
    ~MainWindow() override;

    // ---- state
    const std::string& LogLocation() const { return session_.LogLocation(); }
    //! Cancel request of the running operation (see OperationContext); a report
    //! page's build reads it from its own thread.
    std::atomic<bool> Cancel{false};
    //! The endpoint of the latest analysis; null before one, or once that node was deleted.
    workspace::TreeNode* ANode() const;
    void setANode(workspace::TreeNode* node);
    OperationContext& context();
    workspace::WorkspaceSession& session() { return session_; }
    WorkspaceModel* model() const { return model_; }
    bool offline() const;
    bool busy() const { return busy_ > 0; }
    //! The window was asked to close while an operation ran; it closes when that returns.
    bool closing() const { return closePending_; }
    //! "error.log" in the data folder.
    ErrorLog& errorLog() { return *errorLog_; }

    //! The focused (current) node of the tree, or null.
    workspace::TreeNode* focusedNode() const;
    void focusNode(workspace::TreeNode* node, int column = 0);

    // ---- seams for the cloud clients and the analysis run; the window starts
    //      with its own analysis run in place
    void setEndpointLoader(workspace::EndpointLoader* loader) { loader_ = loader; }
    using AnalyzeHandler = std::function<void(workspace::TreeNode& Node, OperationContext& context)>;
    void setAnalyzeHandler(AnalyzeHandler handler) { analyze_ = std::move(handler); }
    //! Loads `url` into the browser's main frame; its load end builds the report page.
    void loadUrl(const QUrl& url);
    //! The page of the report browser.
    QWebEnginePage* reportPage() const;
    void showWorkspacePage();
    void showReportPage();
    //! Brings the window back from the tray.
    void restoreFromTray();

    // ---- update check: started by the first showing unless "CheckUpdates" is false
    //      ("NO", "FALSE") in config.xml; runs in the background
    //! Turned off before the first showing, the window starts no check (tests of other things).
    void setUpdateCheckEnabled(bool on) { updateCheckEnabled_ = on; }
    //! A check was started (its request may still be on its way).
    bool updateCheckStarted() const;
    //! A newer version was found while a command ran; the question waits for its end.
    bool updateQuestionPending() const { return updateQuestionPending_; }

    // ---- status text: the first status bar panel and the tray icon's hint
    void setStatusText(const QString& text);
    QString statusText() const;
    //! Clears the status text when it is still the last stage text of the command
    //! (an analysis that has ended must not look unfinished).
    void clearStageText();

signals:
    void statusTextChanged(const QString& text);
    //! The update check has ended: the user was asked, or there was nothing to ask, or it failed.
    void updateCheckDone();

public:

    // ---- commands
    void AnalyzeButtonClick();
    void CancelButtonClick();
    void HelpButtonClick();
    //! Help > Show error log: opens "error.log" in the desktop's viewer.
    void ShowErrorLogClick();
    void AddProviderButtonClick();
    void DeleteProviderButtonClick();
    void RefreshEndpointsButtonClick();
    void ClusterSourceClick();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    class Context;
    friend class Context;
    class ViewHost;  //!< what the report view sees of the window

    void buildWindow();
    QWidget* buildTopBar();
    QWidget* buildSideBar();
    void buildTree();
    void buildTray();
    void restorePlacement();
    void savePlacement();
    void applyExpansion();
    //! The wizard's Add: the provider with its endpoints; false (the user told why) when
    //! they cannot be listed, and nothing was added.
    bool addProvider(const workspace::ProviderAccount& account);
    void ChromiumLoadEnd(bool ok);
    //! Loads `url` in the browser now; the address change this tells is not one in place.
    void setBrowserUrl(const QUrl& url);
    void ItemsVSTClicked(const QModelIndex& index);
    void ItemsVSTDblClick(const QModelIndex& index);
    void updateCommands();
    //! Runs one command: commands that would start a second operation are disabled
    //! meanwhile; an error ends the command and shows in the status bar.
    void runOperation(const std::function<void()>& body);
    //! The two halves of runOperation, for an operation that goes on after the
    //! call that started it has returned (a report page built on its own thread).
    void beginOperation();
    void endOperation();
    QString entryTimeText() const;
    //! The country table for the countries question: built from the dump or the
    //! installed country data when missing; false (and the user told) when none can be had.
    bool ensureCountryTable();
    void startUpdateCheck();
    void UpdateCheckFinished(const UpdateCheckResult& result);
    void askUpdateQuestion();
    void shutdown();

    // ---- widgets (object names in the comment at the top)
    QStackedWidget* pages_ = nullptr;  //!< the workspace page and the report page
    QTreeView* tree_ = nullptr;
    QWebEngineView* browser_ = nullptr;
    QLabel* statusLabel_ = nullptr;        //!< the status bar's first panel
    QSystemTrayIcon* trayIcon_ = nullptr;  //!< null where the desktop has no tray
    QMenu* treeMenu_ = nullptr;            //!< the tree's context menu
    QToolButton* analyzeButton_ = nullptr;
    QToolButton* cancelButton_ = nullptr;
    QToolButton* offlineButton_ = nullptr;  //!< Work Offline
    QToolButton* helpButton_ = nullptr;     //!< About
    QToolButton* addProviderButton_ = nullptr;
    QToolButton* deleteProviderButton_ = nullptr;
    QToolButton* refreshEndpointsButton_ = nullptr;
    ProviderWizard* providerForm_ = nullptr;
    AboutBox* aboutForm_ = nullptr;
    QAction* showErrorLogAction_ = nullptr;

    Shell& shell_;
    QtDateFormat dates_;
    workspace::WorkspaceSession session_;
    std::unique_ptr<Context> context_;
    std::unique_ptr<ErrorLog> errorLog_;
    std::unique_ptr<ExceptionLogger> exceptionLogger_;
    QString progressText_;  //!< the last stage text of the running command
    std::unique_ptr<ViewHost> viewHost_;
    std::unique_ptr<ReportView> reportView_;
    std::unique_ptr<AnalysisRunner> analysisRunner_;
    WorkspaceModel* model_ = nullptr;
    workspace::EndpointLoader* loader_ = nullptr;
    AnalyzeHandler analyze_;
    std::uint64_t aNode_ = 0;
    int busy_ = 0;
    bool closePending_ = false;
    bool loadEndPending_ = false;  //!< a report load ended while an operation ran
    QUrl queuedUrl_;               //!< to load once the running load has ended
    bool firstLoadEnded_ = false;  //!< the browser's first load (about:blank) has ended
    bool settingUrl_ = false;      //!< the window is giving the browser an address itself
    bool shutDown_ = false;
    std::unique_ptr<UpdateCheck> updateCheck_;
    std::string updateUrl_;
    bool updateCheckEnabled_ = true;
    bool shownOnce_ = false;
    bool updateQuestionPending_ = false;  //!< a newer version was found while an operation ran
    QTimer editTimer_;
    QPersistentModelIndex pendingEdit_;
};

}  // namespace vantorial::app
