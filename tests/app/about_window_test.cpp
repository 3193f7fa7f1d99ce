// The Help menu and the About box of the main window under QtTest, offscreen:
// the error log, the box's layout and credits, the problem report and the
// country table rebuilt from the box.
#include <QAction>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

#include "app/about_box.hpp"
#include "app/problem_report.hpp"
#include "window_fixture.hpp"
#include "window_parts.hpp"

using namespace vantorial;
using app::test::Part;
using app::test::ReadAll;

class AboutWindowTest : public QObject, public app::test::WindowFixture {
    Q_OBJECT

private:
    app::AboutBox* about() const { return Part<app::AboutBox>(*window_, "AboutForm"); }

private slots:
    void initTestCase() { startTestCase(); }
    void init() { startTest(); }
    void cleanup() { endTest(); }

    void helpMenuShowsTheErrorLog() {
        start();
        QVERIFY(Part<QAction>(*window_, "ShowErrorLogAction"));
        Part<QAction>(*window_, "ShowErrorLogAction")->trigger();
        QCOMPARE(shell_.opened.size(), 0);
        QCOMPARE(shell_.messages.size(), 1);
        window_->context().logError("a > b");
        Part<QAction>(*window_, "ShowErrorLogAction")->trigger();
        QCOMPARE(shell_.opened, QList<QUrl>{QUrl::fromLocalFile(dataFolder() + "/error.log")});
        QVERIFY(ReadAll(dataFolder() + "/error.log").contains("]Error>a >> b>\r\n"));
    }

    void aboutBoxLayoutAndCredits() {
        start();
        click(Part<QToolButton>(*window_, "HelpButton"));
        app::AboutBox* about = this->about();
        QTRY_VERIFY(about->isVisible());
        QCOMPARE(about->size(), QSize(360, 360));
        QCOMPARE(about->minimumSize(), QSize(360, 360));
        QCOMPARE(about->maximumSize(), QSize(360, 360));
        QCOMPARE(about->windowTitle(), QString("About Vantorial"));
        QVERIFY((about->frameGeometry().center() - window_->frameGeometry().center()).manhattanLength() <= 4);
        QCOMPARE(about->ProgramIcon->size(), QSize(64, 64));
        QCOMPARE(about->ProductName->text(), QString("Vantorial ") + app::VersionText());
        QCOMPARE(about->SendReportButton->text(), QString("Send Installation Report"));
        const QString credits = about->OSLicenses->toPlainText();
        QVERIFY(credits.startsWith("Parts of code from:\n\n"));
        for (const char* part :
             {"Qt 6", "pugixml [https://pugixml.org]", "zlib [", "libzip [", "jquery ", "chart.js ", "bootstrap "})
            QVERIFY2(credits.contains(part), part);
        QVERIFY(!credits.contains("httplib"));
        QVERIFY(about->grab().save(VANTORIAL_TEST_OUTPUT "/about-box.png"));
    }

    // The report goes to xdg-email (a stub on PATH that records its arguments);
    // without a mail program the user is told and offered the folder.
    void problemReportThroughXdgEmail() {
        start();
        const QString bin = home_->path() + "/bin", record = home_->path() + "/xdg-email.args";
        QVERIFY(QDir().mkpath(bin));
        auto stub = [&](int code) {
            QFile f(bin + "/xdg-email");
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(QString("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '%1'\nexit %2\n")
                        .arg(record)
                        .arg(code)
                        .toUtf8());
            f.close();
            f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        };
        stub(0);
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", bin.toUtf8() + ":" + path);
        // A first run has no config.xml yet; node-config.xml is never sent.
        QFile(dataFolder() + "/config.xml").remove();
        QFile node(dataFolder() + "/node-config.xml");
        QVERIFY(node.open(QIODevice::WriteOnly));
        node.close();
        window_->context().logError("something failed");
        about()->showCentred();
        click(about()->SendReportButton);
        QTRY_VERIFY(QFile::exists(record));
        QTRY_VERIFY(!about()->mailRunning());
        const QStringList args = ReadAll(record).split('\n', Qt::SkipEmptyParts);
        const QString os = QString::fromStdString(app::OperatingSystemName());
        QCOMPARE(args, (QStringList{"--utf8", "--subject", QString("Vantorial ") + app::VersionText(), "--body", os,
                                    "--attach", dataFolder() + "/error.log", "support@vantorial.com"}));
        QVERIFY(shell_.messages.isEmpty());

        // No mail program set up: xdg-email ends with 3.
        QFile::remove(record);
        stub(3);
        shell_.answers = {true};
        click(about()->SendReportButton);
        QTRY_COMPARE(shell_.questions.size(), 1);
        QVERIFY(shell_.questions[0].contains("no mail program"));
        QVERIFY(shell_.questions[0].contains(dataFolder()));
        QCOMPARE(shell_.opened, QList<QUrl>{QUrl::fromLocalFile(dataFolder())});
        qputenv("PATH", path);
    }

    // A double click on the picture builds the table from the dump in the data folder.
    void countryTableRebuildFromADump() {
        start();
        QFile dump(dataFolder() + "/ip2nation.sql");
        QVERIFY(dump.open(QIODevice::WriteOnly));
        dump.write(
            "INSERT INTO ip2nationCountries (code, iso_code_2, iso_code_3, iso_country, country, lat, lon) "
            "VALUES('au', 'AU', 'AUS', 'Australia', 'Australia', -27, 133);\n"
            "INSERT INTO ip2nation (ip, country) VALUES(16777216, 'au');\n");
        dump.close();
        about()->showCentred();
        QTest::mouseDClick(about()->ProgramIcon, Qt::LeftButton);
        QTRY_COMPARE(shell_.messages.size(), 1);
        QVERIFY2(shell_.messages[0].contains("ip2nation dump"), qPrintable(shell_.messages[0]));
        QCOMPARE(about()->windowTitle(), QString("About Vantorial"));
        QCOMPARE(ReadAll(dataFolder() + "/ip2nation.csv"), QString("IP, Country\r\n16777216, \"Australia\"\r\n"));
        QVERIFY(about()->CountrySource->text().contains("ip2nation dump"));

        // A dump that does not read: told, and the table stays.
        QVERIFY(dump.open(QIODevice::WriteOnly | QIODevice::Truncate));
        dump.write("INSERT INTO ip2nation (ip, country) VALUES(not-a-number, 'au');\n");
        dump.close();
        QTest::mouseDClick(about()->ProgramIcon, Qt::LeftButton);
        QTRY_COMPARE(shell_.messages.size(), 2);
        QVERIFY2(shell_.messages[1].startsWith("The country table could not be rebuilt: "),
                 qPrintable(shell_.messages[1]));
        QCOMPARE(about()->windowTitle(), QString("About Vantorial"));
        QCOMPARE(ReadAll(dataFolder() + "/ip2nation.csv"), QString("IP, Country\r\n16777216, \"Australia\"\r\n"));

        // Nor does a dump without records replace it with an empty table.
        QVERIFY(dump.open(QIODevice::WriteOnly | QIODevice::Truncate));
        dump.write("-- ip2nation dump\nDROP TABLE IF EXISTS ip2nation;\n");
        dump.close();
        QTest::mouseDClick(about()->ProgramIcon, Qt::LeftButton);
        QTRY_COMPARE(shell_.messages.size(), 3);
        QVERIFY2(shell_.messages[2].contains("ip2nation.sql: no address ranges"), qPrintable(shell_.messages[2]));
        QCOMPARE(ReadAll(dataFolder() + "/ip2nation.csv"), QString("IP, Country\r\n16777216, \"Australia\"\r\n"));
    }
};

QTEST_MAIN(AboutWindowTest)
#include "about_window_test.moc"
