// What a test of the main window starts from: a home folder of its own (the
// data folder is $XDG_DATA_HOME/Vantorial), a scripted shell and the window.
// A test class derives from QObject and this, and calls startTestCase, startTest
// and endTest from its initTestCase, init and cleanup slots.
#pragma once

#include <QDir>
#include <QLocale>
#include <QTemporaryDir>
#include <QtTest>

#include <initializer_list>
#include <memory>

#include "app/main_window.hpp"
#include "app/qt_date_format.hpp"
#include "scripted_shell.hpp"
#include "workspace/workspace_session.hpp"

namespace vantorial::app::test {

//! An Amazon provider's record: access key, secret and log prefixes.
inline workspace::TTreeData AmazonProviderRecord(const char* key, const char* secret = "", const char* prefixes = "") {
    workspace::TTreeData p;
    p.DefaultItemType = 1;
    p.Folder = workspace::kAmazonCloud;
    p.Subject = key;
    p.EntryID = secret;
    p.StoreID = prefixes;
    return p;
}

//! A cloud endpoint's record: name, location, entry and, when given, its days.
inline workspace::TTreeData CloudEndpointRecord(const char* name, const char* location = "", const char* entry = "",
                                                QDate from = {}, QDate to = {}) {
    workspace::TTreeData e;
    e.Subject = name;
    e.Folder = location;
    e.EntryID = entry;
    if (from.isValid()) e.CreationTime = QtDateFormat::fromQDate(from);
    if (to.isValid()) e.LastModificationTime = QtDateFormat::fromQDate(to);
    return e;
}

//! Writes a workspace of one provider and its endpoints into `dataFolder`
//! before the window starts, as the cloud clients leave it.
inline void SeedWorkspace(const QString& dataFolder, const workspace::TTreeData& provider,
                          std::initializer_list<workspace::TTreeData> endpoints, bool expanded) {
    QtDateFormat dates;
    workspace::WorkspaceSession s(dates);
    s.open(dataFolder.toStdString(), workspace::NowDateTime());
    workspace::TreeNode* p = s.tree().appendTopLevel(provider);
    for (const workspace::TTreeData& e : endpoints) s.tree().appendChild(*p, e);
    s.tree().setExpanded(*p, expanded);
    QVERIFY(s.close().empty());
}

class WindowFixture {
protected:
    std::unique_ptr<QTemporaryDir> home_;
    ScriptedShell shell_;
    std::unique_ptr<MainWindow> window_;

    QString dataFolder() const { return home_->path() + "/Vantorial"; }
    void click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton); }

    //! A locale whose short date has a two-digit year ("M/d/yy"), so the
    //! four-digit rule is exercised; the folder for screenshots.
    static void startTestCase() {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        QDir().mkpath(VANTORIAL_TEST_OUTPUT);
    }
    //! A new, empty home folder and a fresh shell.
    void startTest() {
        home_ = std::make_unique<QTemporaryDir>();
        QVERIFY(home_->isValid());
        qputenv("XDG_DATA_HOME", home_->path().toUtf8());
        shell_ = ScriptedShell();
    }
    void endTest() {
        window_.reset();
        home_.reset();
    }
    //! The window shown and active; the update check has tests of its own.
    void start() {
        window_ = std::make_unique<MainWindow>(shell_);
        window_->setUpdateCheckEnabled(false);
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
        window_->activateWindow();
    }
};

}  // namespace vantorial::app::test
