#include "app/app_main.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/main_window.hpp"
#include "app/shell.hpp"
#include "query/column_cache.hpp"
#include "sources/amazon/amazon_source.hpp"

namespace vantorial::app {
namespace {

bool Set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

int signalPipe[2] = {-1, -1};

void OnTerminate(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT (a session logout, Ctrl+C) close the window as a normal exit does,
// so the workspace is saved; the handler only wakes the event loop.
void CloseOnTerminate(QWidget& window) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window, notifier] {
        char byte;
        [[maybe_unused]] const ssize_t n = ::read(signalPipe[0], &byte, 1);
        notifier->setEnabled(false);
        window.close();
        QApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = OnTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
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
    // A report shows its first page from the parsed log (a large one's typed
    // fields first); the rest is read and its columns file written meanwhile.
    query::SetColumnFileWrites(query::ColumnFileWrites::Background);
    query::SetFirstPass(true);

    DesktopShell shell;
    sources::CloudEndpointLoader loader;  // lists cloud providers' endpoints on Add and Refresh
    std::unique_ptr<MainWindow> window;
    try {
        window = std::make_unique<MainWindow>(shell);
    } catch (const std::exception& e) {
        shell.message(std::string("Vantorial Log Analyzer cannot start: ") + e.what());
        return 1;
    }
    window->setEndpointLoader(&loader);
    CloseOnTerminate(*window);
    window->show();
    const int code = QApplication::exec();
    window.reset();  // saves the workspace and the settings
    return code;
}

}  // namespace vantorial::app
