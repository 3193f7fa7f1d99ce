#include "app/shell.hpp"

#include "app/qt_text.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>

namespace vantorial::app {

bool DesktopShell::confirm(std::string_view question) {
    return QMessageBox::question(QApplication::activeWindow(), QApplication::applicationDisplayName(), Text(question),
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

void DesktopShell::message(std::string_view text) {
    QMessageBox::information(QApplication::activeWindow(), QApplication::applicationDisplayName(), Text(text));
}

std::optional<QString> DesktopShell::chooseFolder(const QString& title, const QString& start) {
    const QString folder = QFileDialog::getExistingDirectory(QApplication::activeWindow(), title, start);
    if (folder.isEmpty()) return std::nullopt;
    return folder;
}

std::optional<QString> Shell::askText(const QString& title, const QString& label, const QString& current) {
    bool ok = false;
    const QString text =
        QInputDialog::getText(QApplication::activeWindow(), title, label, QLineEdit::Normal, current, &ok);
    if (!ok) return std::nullopt;
    return text;
}

void DesktopShell::openUrl(const QUrl& url) { QDesktopServices::openUrl(url); }

}  // namespace vantorial::app
