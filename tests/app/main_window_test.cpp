// The main window under QtTest, offscreen: the wizard, the date editor, the
// commands and a restart that must bring back the same workspace.
#include <QCalendarWidget>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTreeView>
#include <QWebEngineView>
#include <QtTest>

#include <QAbstractItemModelTester>

#include <deque>
#include <memory>

#include "app/about_box.hpp"
#include "app/date_delegate.hpp"
#include "app/error_log.hpp"
#include "app/problem_report.hpp"
#include "app/main_window.hpp"
#include "scripted_shell.hpp"
#include "window_fixture.hpp"
#include "window_parts.hpp"
#include "app/provider_wizard.hpp"
#include "app/workspace_model.hpp"
#include "workspace/provider_commands.hpp"
#include "workspace/tree_columns.hpp"
#include "logs/country.hpp"

#include <QAction>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>

using namespace vantorial;
using app::MainWindow;
using app::test::FindPart;
using app::test::Part;
using workspace::TreeNode;

namespace {

using app::test::ReadAll;
using app::test::ScriptedShell;

}  // namespace

// Runs each private slot as a QtTest case against one main window held in window_; the fixture's
// start(), endTest() and dataFolder() own its lifetime and its on-disk workspace, and the helpers
// below find widgets by object name and drive them with synthetic mouse and key events.
class MainWindowTest : public QObject, public app::test::WindowFixture {
    Q_OBJECT

private:
    // Destroys the current window before starting a new one, so two windows never use the same
    // data folder at once; every check made after a restart reads only what came back from that
    // folder.
    void restart() {
        window_.reset();
        start();
    }

    // A workspace as the cloud clients leave it: an Amazon provider with two endpoints.
    void seedCloudWorkspace() {
        using app::test::CloudEndpointRecord;
        // Writes the provider and its two endpoint records straight into the data folder, so it
        // must run before start() for the window to load them.
        app::test::SeedWorkspace(
            dataFolder(), app::test::AmazonProviderRecord("AKIAEXAMPLE", "wJalrXUtnFEMI", "cf,logs"),
            {CloudEndpointRecord("example-logs/logs", "us-west-2", "logs", QDate(2014, 10, 1), QDate(2014, 10, 5)),
             CloudEndpointRecord("example-logs/cf", "us-classic", "cf", QDate(2014, 9, 1), QDate(2014, 9, 30))},
            true);
    }

    // The tree is looked up by object name on each call rather than cached, because restart()
    // replaces the whole window and would leave a cached pointer dangling.
    QTreeView* tree() const { return Part<QTreeView>(*window_, "ItemsVST"); }
    app::WorkspaceModel* model() const { return window_->model(); }
    QModelIndex cell(const TreeNode* node, int column) const { return model()->indexOf(node, column); }
    QString text(const TreeNode* node, int column) const { return cell(node, column).data().toString(); }
    // Reads the provider from the session's own tree rather than from the model, so the tests can
    // compare node pointers and the model's indexOf() maps them back to cells.
    TreeNode* provider(int row) const { return window_->session().tree().topLevelNode(row); }

    void clickCell(const QModelIndex& index) {
        // Clicks the centre of the cell's visual rectangle, so the row must be scrolled into view
        // and its parent expanded, or the click lands somewhere else.
        QTest::mouseClick(tree()->viewport(), Qt::LeftButton, {}, tree()->visualRect(index).center());
    }

    // Clicks a date cell and waits for the editor with its calendar open.
    app::DateCellEditor* openDateEditor(const QModelIndex& index) {
        clickCell(index);
        app::DateCellEditor* editor = nullptr;
        // QTRY_VERIFY returns from the enclosing function when it fails, which cannot compile in a
        // function that returns a pointer; the immediately invoked lambda gives it a void scope.
        // The assignment inside the condition is evaluated again on every retry, so a late editor
        // is still found. On timeout the failure is recorded and editor may be null or closed.
        [&] { QTRY_VERIFY((editor = tree()->findChild<app::DateCellEditor*>()) && editor->calendarOpen()); }();
        return editor;
    }
    // Picks a day in the open calendar as a user does: select it, then Enter.
    void pick(app::DateCellEditor* editor, QDate day) {
        // The calendar belongs to the editor and exists only while the editor is open, so
        // openDateEditor must have succeeded first.
        QCalendarWidget* calendar = editor->calendarWidget();
        calendar->setSelectedDate(day);
        // Return goes to the calendar's inner table view, where the key arrives when a user
        // presses it; calling setSelectedDate alone never commits the date to the cell.
        QTest::keyClick(calendar->findChild<QTableView*>(), Qt::Key_Return);
    }
    // findChild returns only the first match, so an old editor that is hidden but not yet deleted
    // still counts as gone; both an empty list and a hidden editor are accepted.
    bool editorGone() const { return tree()->findChildren<app::DateCellEditor*>().isEmpty() || !tree()->findChild<app::DateCellEditor*>()->isVisible(); }

    // A folder of logs below the test's home: made with one log file, so the wizard takes it.
    QString logFolder(const QString& name) const {
        const QString path = home_->path() + "/logs/" + name;
        // mkpath also succeeds when the folder already exists, so calling this twice with one name
        // just rewrites the log file.
        QDir().mkpath(path);
        QFile f(path + "/access.log");
        // One access-log line is enough, because the wizard only checks that a log file is there.
        // If the file cannot be opened nothing is written, and the wizard later refuses the folder
        // as empty.
        if (f.open(QIODevice::WriteOnly)) f.write("203.0.113.7 - - [16/Oct/2014:08:15:00 -0700] \"GET / HTTP/1.1\" 200 1 \"-\" \"-\"\n");
        // The trailing "/" is part of the returned path, and the tests compare it with the text
        // stored on the endpoint, which keeps that separator.
        return path + "/";
    }

    // Opens the wizard on the local folder page with the two fields typed.
    void typeLocalFolder(const QString& name, const QString& path) {
        click(Part<QToolButton>(*window_, "AddProviderButton"));
        app::ProviderWizard* wizard = Part<app::ProviderWizard>(*window_, "ProviderForm");
        QTRY_VERIFY(wizard->isVisible());
        // The page and button checks here run on every addition, so each test that adds a local
        // folder also checks that the wizard opens on the list page with no Back button.
        QCOMPARE(wizard->currentPage(), int(app::ProviderWizard::ProviderList));
        QVERIFY(!wizard->backButton->isVisible());
        QCOMPARE(wizard->nextButton->text(), QString("Next >"));
        click(wizard->filesChoice);
        click(wizard->nextButton);
        QCOMPARE(wizard->currentPage(), int(app::ProviderWizard::FilesProvider));
        QVERIFY(wizard->backButton->isVisible());
        QCOMPARE(wizard->nextButton->text(), QString("Add"));
        // Both fields are cleared first because the wizard keeps the text typed the last time it
        // was open.
        wizard->ProviderName->clear();
        wizard->FileLocation->clear();
        QTest::keyClicks(wizard->ProviderName, name);
        QTest::keyClicks(wizard->FileLocation, path);
    }

    // Adds a local folder through the wizard.
    void addLocalFolder(const QString& name, const QString& path) {
        typeLocalFolder(name, path);
        app::ProviderWizard* wizard = Part<app::ProviderWizard>(*window_, "ProviderForm");
        click(wizard->nextButton);
        // The shell's messages are joined into the failure text, so when the wizard refuses a
        // folder the reason shows up in the test log.
        QTRY_VERIFY2(!wizard->isVisible(), qPrintable(shell_.messages.join(" | ")));
    }

private slots:
    // QtTest runs initTestCase once before all cases, and init and cleanup around each case.
    void initTestCase() { startTestCase(); }
    void init() { startTest(); }
    void cleanup() { endTest(); }

    void firstStartMakesTheDataFolderAndAnEmptyWorkspace() {
        start();
        QVERIFY(QDir(dataFolder()).exists());
        // The stored location ends in a separator even though dataFolder() does not.
        QCOMPARE(QString::fromStdString(window_->LogLocation()), dataFolder() + "/");
        QCOMPARE(window_->windowTitle(), QString("Vantorial Log Analyzer"));
        QCOMPARE(model()->rowCount(), 0);
        QCOMPARE(Part<QStackedWidget>(*window_, "PageControl")->currentIndex(), 0);
        QCOMPARE(model()->headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), QString("Start Date"));
        QStringList menu;
        for (QAction* a : Part<QMenu>(*window_, "PopupMenu")->actions()) menu << (a->isSeparator() ? "-" : a->text());
        // Separators are recorded as "-", so the expected list also checks where the menu's
        // dividers sit.
        QCOMPARE(menu, (QStringList{"Analyze", "-", "Add Provider", "Delete Provider", "-", "Refresh Endpoints"}));
        // The window is destroyed before config.xml is read, so the check sees what is on disk
        // after shutdown.
        window_.reset();
        const QString config = ReadAll(dataFolder() + "/config.xml");
        QVERIFY2(config.contains("<LogLocation>" + dataFolder() + "/</LogLocation>"), qPrintable(config));
        QVERIFY(config.contains("<Column1Width>200</Column1Width>"));
        // The mask 0x0077 holds the group and other permission bits of QFileDevice, so the result
        // is empty only when the file is readable and writable by its owner alone.
        QCOMPARE(QFile(dataFolder() + "/config.xml").permissions() & 0x0077, QFileDevice::Permissions());
        QVERIFY(shell_.messages.isEmpty());
    }

    void workspaceSurvivesRestart() {
        seedCloudWorkspace();
        start();
        // The tester is parented to the model, so it is deleted with it; it checks the model's
        // consistency each time the model changes during the rest of this case.
        new QAbstractItemModelTester(model(), QAbstractItemModelTester::FailureReportingMode::QtTest, model());

        // The first endpoint of the first provider has the focus after start-up.
        QCOMPARE(window_->focusedNode(), provider(0)->child(0));
        QVERIFY(tree()->isExpanded(cell(provider(0), 0)));
        // Dates are shown month first, without leading zeros and with a four-digit year.
        QCOMPARE(text(provider(0)->child(0), 2), QString("10/1/2014"));
        QCOMPARE(text(provider(0), 2), QString());  // providers show no dates

        const QString web = logFolder("web");
        // The name and the path are both padded with spaces; the checks below show they are stored
        // trimmed, the name as "web" and the path exactly as returned by logFolder.
        addLocalFolder("  web  ", " " + web + " ");
        QCOMPARE(model()->rowCount(), 2);
        TreeNode* local = provider(1);
        QCOMPARE(text(local, 0), QString("Log Files"));
        QCOMPARE(text(local, 1), QString("Local Storage"));
        QCOMPARE(text(local->child(0), 0), QString("web"));
        QCOMPARE(text(local->child(0), 1), web);
        QCOMPARE(text(local->child(0), 3), QString());  // local folders show no dates
        QVERIFY(tree()->isExpanded(cell(local, 0)));
        // A local folder's date cells offer no editor.
        QVERIFY(!(model()->flags(cell(local->child(0), 2)) & Qt::ItemIsEditable));

        // Edit the dates of the second cloud endpoint.
        TreeNode* cf = provider(0)->child(1);
        // 9/10/2014 lies inside the endpoint's current range of 9/1 to 9/30, so the new start is
        // accepted; the end is then moved to 10/20, which is still after the new start.
        pick(openDateEditor(cell(cf, 2)), QDate(2014, 9, 10));
        QTRY_COMPARE(text(cf, 2), QString("9/10/2014"));
        // Waits for the first editor to disappear; otherwise the next openDateEditor could find
        // this old editor through findChild and pick a day in the wrong cell.
        QTRY_VERIFY(editorGone());
        pick(openDateEditor(cell(cf, 3)), QDate(2014, 10, 20));
        QTRY_COMPARE(text(cf, 3), QString("10/20/2014"));
        QVERIFY(shell_.messages.isEmpty());

        // Collapse the cloud provider; it must come back collapsed.
        tree()->collapse(cell(provider(0), 0));

        // Everything checked after this line has been saved and loaded again, including each
        // provider's expanded state and which node has focus.
        restart();
        QCOMPARE(model()->rowCount(), 2);
        QCOMPARE(text(provider(0), 0), QString("AKIAEXAMPLE"));
        QCOMPARE(text(provider(0)->child(0), 0), QString("example-logs/logs"));
        QCOMPARE(text(provider(0)->child(1), 2), QString("9/10/2014"));
        QCOMPARE(text(provider(0)->child(1), 3), QString("10/20/2014"));
        QCOMPARE(text(provider(1)->child(0), 1), web);
        // A local folder's endpoint is marked by the entry id "files"; the Rackspace case below
        // stores an empty one.
        QCOMPARE(provider(1)->child(0)->data.EntryID, std::string("files"));
        QVERIFY(!tree()->isExpanded(cell(provider(0), 0)));
        QVERIFY(tree()->isExpanded(cell(provider(1), 0)));
        QCOMPARE(window_->focusedNode(), provider(0)->child(0));
        // The node file holds the dates with four-digit years and secrets readable by the user only.
        const QString nodes = ReadAll(dataFolder() + "/node-config.xml");
        // Only a four-digit year matches here, so a two-digit year in the saved file would fail
        // the check.
        QVERIFY2(nodes.contains("<D1>9/10/2014</D1>"), qPrintable(nodes));
        QCOMPARE(QFile(dataFolder() + "/node-config.xml").permissions() & 0x0077, QFileDevice::Permissions());
    }

    void dateEditorKeepsTheOldDateOnEscAndOnARefusal() {
        seedCloudWorkspace();
        start();
        // The range 10/1 to 10/5 sets up the three refusals below: an end of 9/30 is before the
        // start, a start of 10/6 is after the end, and a start of 10/5 equals the end.
        TreeNode* logs = provider(0)->child(0);  // 10/1/2014 .. 10/5/2014

        app::DateCellEditor* editor = openDateEditor(cell(logs, 2));
        QTest::keyClick(editor->calendarWidget()->findChild<QTableView*>(), Qt::Key_Escape);
        QTRY_VERIFY(editorGone());
        QCOMPARE(text(logs, 2), QString("10/1/2014"));
        // After Esc, focus must go back to the tree so that keyboard use can carry on.
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(tree()));

        pick(openDateEditor(cell(logs, 3)), QDate(2014, 9, 30));  // end before start
        QTRY_COMPARE(shell_.messages, QStringList{"Start date cannot be greater than end date."});
        QCOMPARE(text(logs, 3), QString("10/5/2014"));
        pick(openDateEditor(cell(logs, 2)), QDate(2014, 10, 6));  // start after end
        // Only the count is checked for the second refusal; the exact wording was already checked
        // with the first one.
        QTRY_COMPARE(shell_.messages.size(), 2);
        QCOMPARE(text(logs, 2), QString("10/1/2014"));
        pick(openDateEditor(cell(logs, 2)), QDate(2014, 10, 5));  // equal days are allowed
        QTRY_COMPARE(text(logs, 2), QString("10/5/2014"));
        QCOMPARE(shell_.messages.size(), 2);
    }

    void wizardRules() {
        start();
        app::ProviderWizard* wizard = Part<app::ProviderWizard>(*window_, "ProviderForm");
        click(Part<QToolButton>(*window_, "AddProviderButton"));
        QTRY_VERIFY(wizard->isVisible());
        click(wizard->rackspaceChoice);
        click(wizard->nextButton);
        QCOMPARE(wizard->currentPage(), int(app::ProviderWizard::RackspaceProvider));
        QTest::keyClicks(wizard->Username, "  user  ");
        // An empty API key holds the page without a message, unlike the local-folder page, which
        // names its refusal.
        click(wizard->nextButton);  // the API key is empty: the page stays, nothing is said
        QVERIFY(wizard->isVisible());
        QCOMPARE(wizard->currentPage(), int(app::ProviderWizard::RackspaceProvider));
        click(wizard->backButton);
        QCOMPARE(wizard->currentPage(), int(app::ProviderWizard::ProviderList));
        QVERIFY(!wizard->backButton->isVisible());
        click(wizard->cancelButton);
        QTRY_VERIFY(!wizard->isVisible());
        QCOMPARE(model()->rowCount(), 0);

        // Reopened: page 0, the last choice and the typed text kept.
        click(Part<QToolButton>(*window_, "AddProviderButton"));
        QTRY_VERIFY(wizard->isVisible());
        QCOMPARE(wizard->currentPage(), int(app::ProviderWizard::ProviderList));
        QVERIFY(wizard->rackspaceChoice->isChecked());
        // The typed username is kept with its spaces; the trimming happens only when the provider
        // is stored.
        QCOMPARE(wizard->Username->text(), QString("  user  "));
        click(wizard->nextButton);
        // Three spaces count as a filled field, then trim to the empty entry id checked below.
        QTest::keyClicks(wizard->APIKey, "   ");  // a field of spaces passes and is stored empty
        click(wizard->nextButton);
        QTRY_VERIFY(!wizard->isVisible());
        QCOMPARE(provider(0)->data.Subject, std::string("user"));
        QCOMPARE(provider(0)->data.EntryID, std::string());
        QCOMPARE(provider(0)->data.Folder, std::string("Rackspace Cloud"));
        // No cloud client in this build: no endpoint is invented and the status says so.
        QCOMPARE(provider(0)->childCount(), 0);
        QVERIFY2(window_->statusText().contains("Rackspace Cloud"), qPrintable(window_->statusText()));

        // Amazon: the prefix memo is sorted with "logs" and kept for the next provider.
        click(Part<QToolButton>(*window_, "AddProviderButton"));
        QTRY_VERIFY(wizard->isVisible());
        click(wizard->amazonChoice);
        click(wizard->nextButton);
        QTest::keyClicks(wizard->AccessKey, "AKIA");
        QTest::keyClicks(wizard->SecretKey, "secret");
        // setPlainText sets the memo in one step, so no key events are sent for it.
        wizard->LogFoldersMemo->setPlainText("Logs\ncdn");
        click(wizard->nextButton);
        QTRY_VERIFY(!wizard->isVisible());
        // A plain byte-order sort would put "Logs" first, since 'L' is 76 and 'c' is 99, so "cdn"
        // coming first shows the sort ignores case; the words keep their case.
        QCOMPARE(provider(1)->data.StoreID, std::string("cdn,Logs"));
        QCOMPARE(wizard->LogFoldersMemo->toPlainText(), QString("cdn\nLogs"));

        // The browse button takes the picked folder with a trailing separator.
        shell_.folder = "/srv/www logs";
        click(Part<QToolButton>(*window_, "AddProviderButton"));
        QTRY_VERIFY(wizard->isVisible());
        click(wizard->filesChoice);
        click(wizard->nextButton);
        click(wizard->browseButton);
        QCOMPARE(wizard->FileLocation->text(), QString("/srv/www logs/"));
        click(wizard->cancelButton);
        QTRY_VERIFY(!wizard->isVisible());
    }

    void secondLocalFolderJoinsTheSameProvider() {
        start();
        addLocalFolder("web", logFolder("web"));
        addLocalFolder("api", logFolder("api"));
        QCOMPARE(model()->rowCount(), 1);
        QCOMPARE(provider(0)->childCount(), 2);
        // "api" sorts before "web" but is in row 1, so endpoints keep the order in which they were
        // added.
        QCOMPARE(text(provider(0)->child(1), 0), QString("api"));
    }

    // A folder that is missing or holds no file is named, and the wizard stays on its page
    // without adding anything; fixing the path then adds it.
    void wizardRefusesAMissingOrEmptyFolder() {
        start();
        app::ProviderWizard* wizard = Part<app::ProviderWizard>(*window_, "ProviderForm");
        const QString missing = home_->path() + "/no such folder/";
        const QString empty = home_->path() + "/empty/";
        // The folder holds only a subfolder, so it exists but has no files; this is the "holds no
        // log files" case.
        QVERIFY(QDir().mkpath(empty + "sub"));
        // A path to the file itself, which exists but is not a folder.
        const QString file = logFolder("site") + "access.log";
        const struct {
            QString path, says;
        } cases[] = {{missing, "does not exist"}, {empty, "holds no log files"}, {file, "is not a folder"}};
        for (const auto& c : cases) {
            shell_.messages.clear();
            // The two leading spaces are trimmed before the message quotes the path, since each
            // message must contain c.path between quotes with no spaces.
            typeLocalFolder("site", "  " + c.path);
            click(wizard->nextButton);
            // A refusal changes nothing that QTRY could wait for, so a short fixed wait gives any
            // delayed close time to happen before the checks.
            QTest::qWait(50);
            QVERIFY(wizard->isVisible());
            QCOMPARE(wizard->currentPage(), int(app::ProviderWizard::FilesProvider));
            QCOMPARE(shell_.messages.size(), 1);
            QVERIFY2(shell_.messages[0].contains("\"" + c.path + "\"") && shell_.messages[0].contains(c.says),
                     qPrintable(shell_.messages[0]));
            QCOMPARE(model()->rowCount(), 0);
            click(wizard->cancelButton);
            QTRY_VERIFY(!wizard->isVisible());
        }
        shell_.messages.clear();
        // logFolder rewrites the same file, so the folder now exists and holds a log.
        typeLocalFolder("site", logFolder("site"));
        click(wizard->nextButton);
        QTRY_VERIFY(!wizard->isVisible());
        QVERIFY(shell_.messages.isEmpty());
        QCOMPARE(model()->rowCount(), 1);
        QCOMPARE(provider(0)->childCount(), 1);
    }

    void deleteAsksTwiceAndOpensTheStoreFolder() {
        seedCloudWorkspace();
        start();
        window_->focusNode(provider(0)->child(0));
        // The scripted shell answers each question in turn from this list; one "no" ends the
        // delete after its first question.
        shell_.answers = {false};
        click(Part<QToolButton>(*window_, "DeleteProviderButton"));
        QCOMPARE(provider(0)->childCount(), 2);  // No changes nothing
        QCOMPARE(shell_.questions, QStringList{workspace::kDeleteQuestion});

        window_->focusNode(provider(0)->child(0));
        // The first "yes" confirms the delete and the second accepts the offer to open the store
        // folder, which is the provider's key followed by the endpoint's path under the data
        // folder.
        shell_.answers = {true, true};
        click(Part<QToolButton>(*window_, "DeleteProviderButton"));
        QCOMPARE(provider(0)->childCount(), 1);
        QCOMPARE(text(provider(0)->child(0), 0), QString("example-logs/cf"));
        QCOMPARE(shell_.questions.last(), QString(workspace::kExploreQuestion));
        QCOMPARE(shell_.opened,
                 QList<QUrl>{QUrl::fromLocalFile(dataFolder() + "/AKIAEXAMPLE/example-logs/logs")});

        // A provider goes with its endpoints; the analysed endpoint is forgotten with it.
        window_->setANode(provider(0)->child(0));
        window_->focusNode(provider(0));
        // The second "no" declines the folder offer, so the number of opened folders stays at one.
        shell_.answers = {true, false};
        click(Part<QToolButton>(*window_, "DeleteProviderButton"));
        QCOMPARE(model()->rowCount(), 0);
        // Deleting the provider also clears the analysed node, so it cannot point at a node that
        // is gone.
        QCOMPARE(window_->ANode(), nullptr);
        QCOMPARE(shell_.opened.size(), 1);

        restart();
        QCOMPARE(model()->rowCount(), 0);
    }

    void refreshAndAnalyzeOnEachKindOfNode() {
        seedCloudWorkspace();
        start();
        addLocalFolder("web", logFolder("web"));

        // Refresh on a local folder or the local provider does nothing.
        window_->setStatusText("ready");
        window_->focusNode(provider(1)->child(0));
        click(Part<QToolButton>(*window_, "RefreshEndpointsButton"));
        window_->focusNode(provider(1));
        click(Part<QToolButton>(*window_, "RefreshEndpointsButton"));
        QCOMPARE(window_->statusText(), QString());  // the earlier text went, nothing new was said
        // On a cloud endpoint it goes to its provider's loader, which this build lacks.
        window_->focusNode(provider(0)->child(1));
        click(Part<QToolButton>(*window_, "RefreshEndpointsButton"));
        QVERIFY(window_->statusText().contains("Amazon Cloud"));
        QCOMPARE(provider(0)->childCount(), 2);
        // Checked only when a tray icon is found; its tooltip must then follow the status text.
        if (FindPart<QSystemTrayIcon>(*window_, "TrayIcon"))
            QCOMPARE(FindPart<QSystemTrayIcon>(*window_, "TrayIcon")->toolTip(), window_->statusText());

        // A double click on a provider expands or collapses it and asks for an endpoint.
        const QModelIndex row = cell(provider(0), 0);
        QVERIFY(tree()->isExpanded(row));
        // A widget-level double click arrives after the press of its first click.
        clickCell(row);
        QTest::mouseDClick(tree()->viewport(), Qt::LeftButton, {}, tree()->visualRect(row).center());
        QVERIFY(!tree()->isExpanded(row));
        QCOMPARE(shell_.messages, QStringList{"Please select Endpoint first."});

        // Analyze on an endpoint records it and hands it to the analysis run.
        TreeNode* analysed = nullptr;
        // The handler is called during the click and finishes before it returns, so the checks
        // just after the click see its effects.
        window_->setAnalyzeHandler([&](TreeNode& node, OperationContext& context) {
            analysed = &node;
            QVERIFY(!Part<QToolButton>(*window_, "AnalyzeButton")->isEnabled());  // no second operation meanwhile
            QVERIFY(Part<QToolButton>(*window_, "CancelButton")->isEnabled());
            context.status("Stage 3: Log files analyzed");
        });
        window_->focusNode(provider(1)->child(0));
        click(Part<QToolButton>(*window_, "AnalyzeButton"));
        QCOMPARE(analysed, provider(1)->child(0));
        QCOMPARE(window_->ANode(), provider(1)->child(0));
        QCOMPARE(window_->statusText(), QString("Stage 3: Log files analyzed"));
        QVERIFY(Part<QToolButton>(*window_, "AnalyzeButton")->isEnabled());

        click(Part<QToolButton>(*window_, "CancelButton"));
        // The flag is set even though the operation has already returned.
        QVERIFY(window_->Cancel);

        // Closing during an operation asks nothing; the window goes once the operation returned.
        window_->setAnalyzeHandler([&](TreeNode&, OperationContext& context) {
            // close() is refused while the handler runs; pump() then processes pending events, and
            // the window must still be open after them.
            QVERIFY(!window_->close());
            context.pump();
            QVERIFY(window_->isVisible());
        });
        click(Part<QToolButton>(*window_, "AnalyzeButton"));
        // The refused close is carried out after the operation returns, and no confirmation
        // question is asked for it.
        QTRY_VERIFY(!window_->isVisible());
        QVERIFY(shell_.questions.isEmpty());
    }

    void settingsSurviveRestart() {
        seedCloudWorkspace();
        start();
        QVERIFY(!Part<QToolButton>(*window_, "Offline")->isChecked());
        click(Part<QToolButton>(*window_, "Offline"));
        QVERIFY(window_->offline());
        tree()->header()->resizeSection(1, 260);
        // Moving section 3 to position 0 is lost on restart, while the width of column 1 is kept.
        tree()->header()->moveSection(3, 0);  // dragged order is not kept
        restart();
        QVERIFY(Part<QToolButton>(*window_, "Offline")->isChecked());
        QCOMPARE(tree()->header()->sectionSize(1), 260);
        QCOMPARE(tree()->header()->visualIndex(3), 3);
        // The saved value is written in capitals as TRUE.
        QVERIFY(ReadAll(dataFolder() + "/config.xml").contains("<Offline.Down>TRUE</Offline.Down>"));
    }

    void damagedWorkspaceIsKeptAndToldOnce() {
        seedCloudWorkspace();
        // node-config.dat is overwritten with text that cannot be read as a tree, while
        // node-config.xml is left as it was seeded.
        QFile shape(dataFolder() + "/node-config.dat");
        QVERIFY(shape.open(QIODevice::WriteOnly));
        shape.write("not a tree");
        shape.close();
        const QString nodes = ReadAll(dataFolder() + "/node-config.xml");

        start();
        // Start-up reports the damaged file exactly once, names it, and begins with an empty tree.
        QTRY_COMPARE(shell_.messages.size(), 1);
        QVERIFY2(shell_.messages[0].contains("node-config.dat"), qPrintable(shell_.messages[0]));
        QCOMPARE(model()->rowCount(), 0);
        addLocalFolder("web", logFolder("web"));
        window_.reset();
        // Adding a folder and closing the window bring no second message, and neither file is
        // overwritten: both still match what was there before start.
        QCOMPARE(shell_.messages.size(), 1);
        QCOMPARE(ReadAll(dataFolder() + "/node-config.dat"), QString("not a tree"));
        QCOMPARE(ReadAll(dataFolder() + "/node-config.xml"), nodes);
    }

    void reportPageStartsBlankAndShowsTheWorkspace() {
        start();
        QCOMPARE(Part<QWebEngineView>(*window_, "Chromium")->url(), QUrl("about:blank"));
        window_->showReportPage();
        // Loading about:blank again is expected to switch the stacked pages back to the tree page
        // at index 0.
        Part<QWebEngineView>(*window_, "Chromium")->setUrl(QUrl("about:blank"));
        QTRY_COMPARE(Part<QStackedWidget>(*window_, "PageControl")->currentIndex(), 0);
    }


    // Keys on the tree: Delete asks the Delete command's questions, Enter on an
    // endpoint analyzes it, Enter on a provider does not.
    void deleteAndEnterKeysOnTheTree() {
        seedCloudWorkspace();
        start();
        int analyzed = 0;
        window_->setAnalyzeHandler([&](TreeNode&, OperationContext&) { ++analyzed; });
        // Keys go to the focused widget, so the tree needs focus before the key clicks.
        tree()->setFocus();
        window_->focusNode(provider(0));
        QTest::keyClick(tree(), Qt::Key_Return);
        // Return on a provider does not call the analyze handler, unlike a double click, which
        // shows a message.
        QCOMPARE(analyzed, 0);
        window_->focusNode(provider(0)->child(1));
        QTest::keyClick(tree(), Qt::Key_Return);
        QCOMPARE(analyzed, 1);
        QCOMPARE(window_->ANode(), provider(0)->child(1));

        window_->focusNode(provider(0)->child(0));
        // Delete is confirmed and the folder offer declined, so only the deleted endpoint changes.
        shell_.answers = {true, false};
        QTest::keyClick(tree(), Qt::Key_Delete);
        QCOMPARE(shell_.questions.first(), QString(workspace::kDeleteQuestion));
        QCOMPARE(provider(0)->childCount(), 1);
    }

    // A status text does not outlive the next command; a failure's text stays until then.
    void statusTextsDoNotOutliveTheNextCommand() {
        seedCloudWorkspace();
        start();
        window_->setAnalyzeHandler([](TreeNode&, OperationContext& c) { c.status("Stage 2: Downloading Logs"); });
        window_->focusNode(provider(0)->child(0));
        click(Part<QToolButton>(*window_, "AnalyzeButton"));
        QCOMPARE(window_->statusText(), QString("Stage 2: Downloading Logs"));
        window_->clearStageText();  // what the analysis run does when it has ended
        QCOMPARE(window_->statusText(), QString());
        window_->setAnalyzeHandler([](TreeNode&, OperationContext& c) {
            c.status("Stage 1");
            // Thrown after a status was set, so the failure's text must replace "Stage 1" in the
            // status line.
            throw std::runtime_error("the bucket is gone");
        });
        click(Part<QToolButton>(*window_, "AnalyzeButton"));
        QCOMPARE(window_->statusText(), QString("the bucket is gone"));
        // The failure went to the error log with its exception entries.
        const QString log = ReadAll(dataFolder() + "/error.log");
        QVERIFY2(log.contains("Error>Exception std::runtime_error: the bucket is gone>"), qPrintable(log));
        // The error log records the source file and line where the error was thrown, which here is
        // this test file.
        QVERIFY2(log.contains("main_window_test.cpp\", Line "), qPrintable(log));
        window_->setAnalyzeHandler([](TreeNode&, OperationContext&) {});
        click(Part<QToolButton>(*window_, "AnalyzeButton"));
        // A run that ends without error and sets no status leaves the status empty, clearing the
        // failure's text.
        QCOMPARE(window_->statusText(), QString());
    }

    void screenshot() {
        seedCloudWorkspace();
        start();
        addLocalFolder("www.example.com", logFolder("nginx"));
        addLocalFolder("intranet", logFolder("intranet"));
        window_->focusNode(provider(0)->child(0));
        window_->setStatusText("Stage 3: Log files analyzed");
        // The short wait lets pending layout and painting run before the window is grabbed.
        QTest::qWait(50);
        // VANTORIAL_TEST_OUTPUT is joined to the file name as a string literal at compile time.
        QVERIFY(window_->grab().save(VANTORIAL_TEST_OUTPUT "/main-window.png"));

        app::DateCellEditor* editor = openDateEditor(cell(provider(0)->child(0), 2));
        QVERIFY(window_->grab().save(VANTORIAL_TEST_OUTPUT "/date-editor.png"));
        // The calendar is grabbed through its own top-level window, separate from the main window
        // grab just before it.
        QVERIFY(editor->calendarWidget()->window()->grab().save(VANTORIAL_TEST_OUTPUT "/date-calendar.png"));
        QTest::keyClick(editor->calendarWidget()->findChild<QTableView*>(), Qt::Key_Escape);
        QTRY_VERIFY(editorGone());

        app::ProviderWizard* wizard = Part<app::ProviderWizard>(*window_, "ProviderForm");
        click(Part<QToolButton>(*window_, "AddProviderButton"));
        QTRY_VERIFY(wizard->isVisible());
        QVERIFY(wizard->grab().save(VANTORIAL_TEST_OUTPUT "/wizard-0.png"));
        click(wizard->amazonChoice);
        click(wizard->nextButton);
        QVERIFY(wizard->grab().save(VANTORIAL_TEST_OUTPUT "/wizard-1.png"));
        click(wizard->backButton);
        click(wizard->rackspaceChoice);
        click(wizard->nextButton);
        QVERIFY(wizard->grab().save(VANTORIAL_TEST_OUTPUT "/wizard-2.png"));
        click(wizard->backButton);
        click(wizard->filesChoice);
        click(wizard->nextButton);
        QVERIFY(wizard->grab().save(VANTORIAL_TEST_OUTPUT "/wizard-3.png"));
        click(wizard->cancelButton);
    }
};

// QTEST_MAIN builds the application and runs every private slot; the moc include is needed because
// the Q_OBJECT class is declared in this file.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
