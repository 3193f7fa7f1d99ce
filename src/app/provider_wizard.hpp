// The add-provider wizard "Add Log Provider": a choice of provider on the first
// page, then the page of that provider's details. Created once and reused, so
// every field keeps what was typed last time. On "Add" with both fields filled
// the dialog is accepted and `account()` holds the trimmed values; a local
// folder must also exist and hold a file, or the wizard says why and stays.
// With an add action set, "Add" first runs it, and a refusal (a wrong key)
// keeps the wizard open on its page with the fields as typed.
#pragma once

#include <QDialog>

#include <functional>

#include "app/shell.hpp"
#include "workspace/provider_commands.hpp"

class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QStackedWidget;

namespace vantorial::app {

class ProviderWizard : public QDialog {
    Q_OBJECT
public:
    ProviderWizard(Shell& shell, QWidget* parent);

    const workspace::ProviderAccount& account() const { return account_; }
    //! Run on "Add" with the account before the wizard closes; false keeps it open (the action
    //! has told the user why). While it runs, Cancel, Escape and closing call `cancel` instead.
    using AddAction = std::function<bool(const workspace::ProviderAccount&)>;
    void setAddAction(AddAction add, std::function<void()> cancel);
    void reject() override;
    //! The log prefix memo's lines; the Add command sorts them and writes them back.
    std::vector<std::string> prefixLines() const;
    void setPrefixLines(const std::vector<std::string>& lines);

    enum Page { ProviderList = 0, AmazonProvider = 1, RackspaceProvider = 2, FilesProvider = 3 };
    int currentPage() const;

    // Controls, named as the users of the wizard (and its tests) know them.
    QRadioButton* amazonChoice;
    QRadioButton* rackspaceChoice;
    QRadioButton* filesChoice;
    QLineEdit* AccessKey;
    QLineEdit* SecretKey;
    QPlainTextEdit* LogFoldersMemo;
    QLineEdit* Username;
    QLineEdit* APIKey;
    QLineEdit* ProviderName;
    QLineEdit* FileLocation;
    QPushButton* instructionsButton;
    QPushButton* browseButton;
    QPushButton* backButton;
    QPushButton* nextButton;
    QPushButton* cancelButton;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showPage(int page);
    void next();
    void browse();

    Shell& shell_;
    QStackedWidget* pages_;
    workspace::ProviderAccount account_;
    AddAction add_;
    std::function<void()> cancelAdd_;
    bool adding_ = false;
};

}  // namespace vantorial::app
