// Everything the window asks of the desktop: messages and questions, the folder
// picker, opening a folder or a web page. The window never calls a modal dialog
// or the desktop directly, so tests answer through their own Shell.
#pragma once

#include <QString>
#include <QUrl>

#include <optional>

#include "workspace/operation_context.hpp"

namespace vantorial::app {

class Shell : public workspace::Prompt {
public:
    //! A folder picked by the user, or nothing when the picker was cancelled.
    virtual std::optional<QString> chooseFolder(const QString& title, const QString& start) = 0;
    //! Opens a folder in the file manager or a page in the web browser.
    virtual void openUrl(const QUrl& url) = 0;
};

//! Message boxes, the native folder picker and QDesktopServices.
class DesktopShell : public Shell {
public:
    bool confirm(std::string_view question) override;
    void message(std::string_view text) override;
    std::optional<QString> chooseFolder(const QString& title, const QString& start) override;
    void openUrl(const QUrl& url) override;
};

}  // namespace vantorial::app
