// Everything the window asks of the desktop: messages and questions, the folder
// picker, opening a folder or a web page. The window never calls a modal dialog
// or the desktop directly, so tests answer through their own Shell.
#pragma once

#include <QString>
#include <QUrl>

#include <optional>
#include <string_view>


namespace vantorial::app {

class Shell {
public:
    virtual ~Shell() = default;
    //! A Yes/No question; true for Yes.
    virtual bool confirm(std::string_view question) = 0;
    //! A simple message the user acknowledges.
    virtual void message(std::string_view text) = 0;
    //! A folder picked by the user, or nothing when the picker was cancelled.
    virtual std::optional<QString> chooseFolder(const QString& title, const QString& start) = 0;
    //! Opens a folder in the file manager or a page in the web browser.
    virtual void openUrl(const QUrl& url) = 0;
    //! A line of text the user typed (starting from `current`), or nothing when cancelled.
    virtual std::optional<QString> askText(const QString& title, const QString& label, const QString& current);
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
