// The update check as the user meets it: the real window, offscreen, fetching its
// download page from a loopback HTTP server that this test runs and that counts
// the requests it gets. The server lives on the test's (the window's) thread, so
// it can only answer while the window's event loop runs: a check that made the
// window wait would never get its page.
#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "app/about_box.hpp"
#include "app/main_window.hpp"
#include "app/update_check.hpp"
#include "scripted_shell.hpp"
#include "window_fixture.hpp"
#include "workspace/workspace_session.hpp"

using namespace vantorial;
using app::MainWindow;
using app::test::ReadAll;
using app::test::ScriptedShell;

namespace {

constexpr int kWait = 60000;  // an upper bound for a loaded machine, not a speed goal

// One page for every request; answers may be held back until release().
class PageServer : public QObject {
public:
    QByteArray body;
    int status = 200;
    bool hold = false;
    QStringList targets;  //!< the request target of every request, in order

    PageServer() {
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                s->setParent(this);
                connect(s, &QTcpSocket::readyRead, this, [this, s] { read(s); });
            }
        });
    }
    bool listen() { return server_.listen(QHostAddress::LocalHost); }
    QString url(const QString& path) const {
        return QString("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path);
    }
    void release() {
        hold = false;
        for (QTcpSocket* s : std::as_const(held_)) answer(s);
        held_.clear();
    }

private:
    void read(QTcpSocket* s) {
        QByteArray& request = requests_[s];
        request += s->readAll();
        if (!request.contains("\r\n\r\n") || answered_.contains(s)) return;
        answered_.insert(s);
        targets << QString::fromLatin1(request.split(' ').value(1));
        if (hold)
            held_ << s;
        else
            answer(s);
    }
    void answer(QTcpSocket* s) {
        if (s->state() != QAbstractSocket::ConnectedState) return;
        s->write("HTTP/1.1 " + QByteArray::number(status) + " Answer\r\nContent-Type: text/html\r\nContent-Length: " +
                 QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        s->disconnectFromHost();
    }

    QTcpServer server_;
    QHash<QTcpSocket*, QByteArray> requests_;
    QSet<QTcpSocket*> answered_;
    QList<QTcpSocket*> held_;
};

QByteArray Page(const QStringList& versions) {
    QByteArray page = "<html><body><h1>Download Vantorial</h1>\n";
    for (const QString& v : versions) page += "<p>Version <span id=\"version\" class=\"v\">" + v.toUtf8() + "</span></p>\n";
    return page + "</body></html>\n";
}

// A version just below and just above the program's own.
QString Newer() {
    QStringList parts = QString(app::VersionText()).split('.');
    parts[0] = QString::number(parts[0].toInt() + 1);
    return parts.join('.');
}
QString Older() {
    QStringList parts = QString(app::VersionText()).split('.');
    for (qsizetype i = parts.size() - 1; i >= 0; --i)
        if (parts[i].toInt() > 0) {
            parts[i] = QString::number(parts[i].toInt() - 1);
            return parts.mid(0, i + 1).join('.') + ".99";
        }
    return {};
}

}  // namespace

class UpdateWindowTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> home_;
    ScriptedShell shell_;
    std::unique_ptr<PageServer> server_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<QSignalSpy> done_;

    QString dataFolder() const { return home_->path() + "/Vantorial"; }
    QString pageUrl() const { return server_->url("/download.html"); }

    void start() {
        window_ = std::make_unique<MainWindow>(shell_);
        done_ = std::make_unique<QSignalSpy>(window_.get(), &MainWindow::updateCheckDone);
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    }

    void writeCheckUpdates(const char* value) {
        app::QtDateFormat dates;
        workspace::WorkspaceSession s(dates);
        s.open(dataFolder().toStdString(), workspace::NowDateTime());
        s.settings().write(workspace::kCheckUpdatesKey, value);
        QVERIFY(s.close().empty());
    }

private slots:
    void init() {
        home_ = std::make_unique<QTemporaryDir>();
        QVERIFY(home_->isValid());
        qputenv("XDG_DATA_HOME", home_->path().toUtf8());
        shell_ = ScriptedShell();
        server_ = std::make_unique<PageServer>();
        QVERIFY(server_->listen());
        qputenv(app::kUpdateUrlVariable, pageUrl().toUtf8());
        QVERIFY(!Older().isEmpty());
    }

    void cleanup() {
        done_.reset();
        window_.reset();
        server_.reset();
        qunsetenv(app::kUpdateUrlVariable);
        home_.reset();
    }

    void questionOnlyForANewerVersion_data() {
        QTest::addColumn<QStringList>("versions");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("yes");
        QTest::newRow("newer, Yes") << QStringList{Newer()} << true << true;
        QTest::newRow("newer, No") << QStringList{Newer()} << true << false;
        QTest::newRow("equal") << QStringList{app::VersionText()} << false << false;
        QTest::newRow("older") << QStringList{Older()} << false << false;
        // Several tags: compared one by one, and one question is enough.
        QTest::newRow("older, equal and newer tags") << QStringList{Older(), app::VersionText(), Newer(), Newer()}
                                                     << true << true;
    }
    void questionOnlyForANewerVersion() {
        QFETCH(QStringList, versions);
        QFETCH(bool, asked);
        QFETCH(bool, yes);
        server_->body = Page(versions);
        server_->hold = true;
        shell_.answers = {yes};
        start();
        // The window is up and its event loop runs while the page is on its way.
        QTRY_COMPARE_WITH_TIMEOUT(server_->targets.size(), 1, kWait);
        QVERIFY(window_->isVisible());
        QVERIFY(shell_.questions.isEmpty());
        QCOMPARE(done_->count(), 0);
        server_->release();
        QTRY_COMPARE_WITH_TIMEOUT(done_->count(), 1, kWait);

        QCOMPARE(server_->targets, QStringList{"/download.html"});
        QCOMPARE(shell_.questions, asked ? QStringList{app::kUpdateQuestion} : QStringList{});
        QCOMPARE(shell_.opened, asked && yes ? QList<QUrl>{QUrl(pageUrl() + "?ref=up")} : QList<QUrl>{});
        QVERIFY(shell_.messages.isEmpty());
        QVERIFY2(!QFile::exists(dataFolder() + "/error.log"), qPrintable(ReadAll(dataFolder() + "/error.log")));
        // Once per run: showing the window again checks nothing more.
        window_->hide();
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
        window_.reset();
        QCOMPARE(server_->targets.size(), 1);
    }

    void noRequestWhenTheSettingSaysNo_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("NO") << QByteArray("NO");
        QTest::newRow("FALSE") << QByteArray("FALSE");
    }
    void noRequestWhenTheSettingSaysNo() {
        QFETCH(QByteArray, value);
        writeCheckUpdates(value.constData());
        server_->body = Page({Newer()});
        start();
        QVERIFY(!window_->updateCheckStarted());
        QTest::qWait(300);  // room for a request that should not come
        window_.reset();
        QCOMPARE(server_->targets.size(), 0);
        QVERIFY(shell_.questions.isEmpty());
        // The setting is the user's: the program does not write it.
        QVERIFY(ReadAll(dataFolder() + "/config.xml").contains("<CheckUpdates>" + value + "</CheckUpdates>"));
    }

    // Failures are not shown; the error log names the address and the reason.
    void failuresAreLoggedNotShown_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("logged");
        QTest::newRow("not found") << 404 << QByteArray("gone") << "/download.html answered HTTP 404";
        QTest::newRow("no version tag") << 200 << QByteArray("<html>soon</html>")
                                        << "/download.html has no <span id=\"version\"> tag";
        QTest::newRow("not a version") << 200 << Page({"coming soon", Newer()})
                                       << "the version \"coming soon\" on http://127.0.0.1:";
        QTest::newRow("many unreadable tags") << 200 << Page({"a", "b", "c", "d", "e"})
                                              << "Update check: 2 more version tags on http://127.0.0.1:";
        QTest::newRow("larger than the cap") << 200 << QByteArray(int(app::kUpdatePageCap) + 1, 'x')
                                             << "the answer is larger than 1 MiB";
    }
    void failuresAreLoggedNotShown() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, logged);
        server_->status = status;
        server_->body = body;
        shell_.answers = {false};
        start();
        QTRY_COMPARE_WITH_TIMEOUT(done_->count(), 1, kWait);
        QVERIFY(shell_.messages.isEmpty());
        const QString log = ReadAll(dataFolder() + "/error.log");
        QVERIFY2(log.contains("Update check: ") && log.contains(logged.replace(">", ">>")), qPrintable(log));
        // A readable newer tag beside an unreadable one still counts.
        QCOMPARE(shell_.questions.size(), body.contains(Newer().toUtf8()) ? 1 : 0);
    }

    // A page that comes while a command runs is asked about once the command has ended.
    void questionWaitsForTheRunningCommand() {
        app::test::SeedWorkspace(dataFolder(), app::test::AmazonProviderRecord("AKIAEXAMPLE"),
                                 {app::test::CloudEndpointRecord("example-logs/logs")}, true);
        server_->body = Page({Newer()});
        server_->hold = true;
        start();
        QTRY_COMPARE_WITH_TIMEOUT(server_->targets.size(), 1, kWait);
        bool ran = false;
        window_->setAnalyzeHandler([&](workspace::TreeNode&, OperationContext&) {
            server_->release();
            QTRY_VERIFY_WITH_TIMEOUT(window_->updateQuestionPending(), kWait);
            QVERIFY(shell_.questions.isEmpty());
            ran = true;
        });
        window_->focusNode(window_->session().tree().topLevelNode(0)->child(0));
        window_->AnalyzeButtonClick();
        QVERIFY(ran);
        QTRY_COMPARE_WITH_TIMEOUT(done_->count(), 1, kWait);
        QCOMPARE(shell_.questions, QStringList{app::kUpdateQuestion});
    }

    // Closing while the page is on its way ends the fetch and asks nothing.
    void closingWhileTheCheckRuns() {
        server_->body = Page({Newer()});
        server_->hold = true;
        start();
        QVERIFY(window_->updateCheckStarted());
        QTRY_COMPARE_WITH_TIMEOUT(server_->targets.size(), 1, kWait);
        window_.reset();
        server_->release();
        QCoreApplication::processEvents();
        QVERIFY(shell_.questions.isEmpty());
        QVERIFY(shell_.opened.isEmpty());
    }
};

QTEST_MAIN(UpdateWindowTest)
#include "update_window_test.moc"
