// The About box "About Vantorial": the program picture, "Vantorial " + version,
// the credits (generated from the build's own list of linked libraries), the
// country table's source, and "Send Installation Report". Shown without being
// modal, created once and reused, centred on the main window. A double click on
// the picture rebuilds the country table with progress and a Cancel.
#pragma once

#include <QDialog>
#include <QLabel>

#include <functional>
#include <string>
#include <string_view>

class QPlainTextEdit;
class QProcess;
class QPushButton;

namespace vantorial::app {

class Shell;

//! The program's version text.
const char* VersionText();

class ProgramPicture : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
signals:
    void doubleClicked();

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
};

class AboutBox : public QDialog {
    Q_OBJECT
public:
    struct Env {
        std::string dataFolder;                    //!< holds error.log, config.xml and ip2nation.sql
        std::function<std::string()> tablePath;    //!< the country table the lookups read
        std::function<std::string()> supportAddress;
        std::string countryData;  //!< the country data installed with the program
        std::function<void(std::string_view)> logError;
    };
    AboutBox(Shell& shell, Env env, QWidget* parent);

    void ProgramIconDblClick();
    void SendReportButtonClick();
    //! Shows the box centred on its parent.
    void showCentred();
    //! The mail program is still being handed the report.
    bool mailRunning() const { return mail_ != nullptr; }

    ProgramPicture* ProgramIcon = nullptr;
    QLabel* ProductName = nullptr;
    QLabel* CountrySource = nullptr;
    QPlainTextEdit* OSLicenses = nullptr;
    QPushButton* SendReportButton = nullptr;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void noMailProgram(const QString& reason);
    void updateCountrySource();

    Shell& shell_;
    Env env_;
    QProcess* mail_ = nullptr;
};

}  // namespace vantorial::app
