#include "app/app_main.hpp"

#include <unistd.h>

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/main_window.hpp"
#include "app/shell.hpp"

namespace vantorial::app {
namespace {

bool Set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

}  // namespace

bool HasDisplay() { return Set("DISPLAY") || Set("WAYLAND_DISPLAY") || Set("QT_QPA_PLATFORM"); }

int RunApplication(int argc, char** argv) {
    if (!HasDisplay()) {
        std::fprintf(stderr,
                     "vantorial: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are not set).\n"
                     "Run it from a desktop session, or use the command line tool: vantorial-cli serve\n");
        return 1;
    }
    // The browser engine refuses to start its sandbox as root.
    if (::geteuid() == 0 && !Set("QTWEBENGINE_DISABLE_SANDBOX")) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setApplicationName("Vantorial");
    QApplication::setApplicationDisplayName("Vantorial Log Analyzer");
    QApplication::setQuitOnLastWindowClosed(true);

    DesktopShell shell;
    std::unique_ptr<MainWindow> window;
    try {
        window = std::make_unique<MainWindow>(shell);
    } catch (const std::exception& e) {
        QMessageBox::critical(nullptr, QApplication::applicationDisplayName(),
                              QString::fromUtf8(e.what()));
        return 1;
    }
    window->show();
    const int code = app.exec();
    window.reset();  // saves the workspace and the settings
    return code;
}

}  // namespace vantorial::app
