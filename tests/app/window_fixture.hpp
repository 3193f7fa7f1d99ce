// What a test of the main window starts from: a home folder of its own (the
// data folder is $XDG_DATA_HOME/Vantorial), a scripted shell and the window.
// A test class derives from QObject and this, and calls startTestCase, startTest
// and endTest from its initTestCase, init and cleanup slots.
#pragma once

#include <QDir>
#include <QLocale>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "app/main_window.hpp"
#include "scripted_shell.hpp"

namespace vantorial::app::test {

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
