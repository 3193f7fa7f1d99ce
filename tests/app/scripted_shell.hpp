// The window's prompts answered by script: questions get the queued answers
// (No when none is left), messages and opened addresses are recorded, and the
// folder picker returns `folder`.
#pragma once

#include "app/shell.hpp"

#include <QFile>
#include <QList>
#include <QStringList>
#include <QUrl>

#include <deque>
#include <functional>
#include <optional>

namespace vantorial::app::test {

class ScriptedShell : public Shell {
public:
    std::deque<bool> answers;
    QStringList questions, messages;
    QList<QUrl> opened;
    std::optional<QString> folder;
    std::function<void()> onConfirm;  //!< runs when a question is asked, before it is answered

    bool confirm(std::string_view q) override {
        questions << QString::fromStdString(std::string(q));
        if (onConfirm) onConfirm();
        if (answers.empty()) return false;
        const bool a = answers.front();
        answers.pop_front();
        return a;
    }
    void message(std::string_view t) override { messages << QString::fromStdString(std::string(t)); }
    std::optional<QString> chooseFolder(const QString&, const QString&) override { return folder; }
    void openUrl(const QUrl& url) override { opened << url; }
};

inline QString ReadAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

}  // namespace vantorial::app::test
