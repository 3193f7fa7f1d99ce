#include "app/about_box.hpp"

#include <QApplication>
#include <QFrame>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/build_credits.hpp"
#include "app/icons.hpp"
#include "app/problem_report.hpp"
#include "app/qt_text.hpp"
#include "app/shell.hpp"
#include "logs/country_sources.hpp"

namespace vantorial::app {
namespace {

constexpr const char* kCaption = "About Vantorial";
constexpr const char* kUpdatingCaption = "Updating Country Database...";

QString MailFailure(int exitCode) {
    switch (exitCode) {
        case 2: return "a file to attach was not found";
        case 3: return "no mail program is set up on this desktop";
        case 4: return "the mail program could not be started";
        case 5: return "a file to attach could not be read";
        default: return QString("xdg-email ended with code %1").arg(exitCode);
    }
}

}  // namespace

const char* VersionText() { return VANTORIAL_VERSION; }

void ProgramPicture::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) emit doubleClicked();
    QLabel::mouseDoubleClickEvent(event);
}

AboutBox::AboutBox(Shell& shell, Env env, QWidget* parent) : QDialog(parent), shell_(shell), env_(std::move(env)) {
    setObjectName("AboutForm");
    setWindowTitle(kCaption);

    auto* panel = new QFrame(this);
    panel->setFrameShape(QFrame::Panel);
    panel->setFrameShadow(QFrame::Raised);
    ProgramIcon = new ProgramPicture(panel);
    ProgramIcon->setObjectName("ProgramIcon");
    ProgramIcon->setFixedSize(64, 64);
    ProgramIcon->setScaledContents(true);
    ProgramIcon->setPixmap(ProviderPicture().pixmap(64, 64));
    ProgramIcon->setToolTip("Vantorial");
    ProductName = new QLabel(panel);
    ProductName->setObjectName("ProductName");
    QFont bold = ProductName->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.3);
    ProductName->setFont(bold);
    CountrySource = new QLabel(panel);
    CountrySource->setObjectName("CountrySource");
    CountrySource->setWordWrap(true);
    CountrySource->setTextFormat(Qt::PlainText);
    OSLicenses = new QPlainTextEdit(panel);
    OSLicenses->setObjectName("OSLicenses");
    OSLicenses->setReadOnly(true);
    OSLicenses->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    OSLicenses->setLineWrapMode(QPlainTextEdit::NoWrap);
    QString credits = "Parts of code from:\n\n";
    for (const char* line : kCredits) credits += QString::fromUtf8(line) + "\n";
    OSLicenses->setPlainText(credits);

    auto* head = new QHBoxLayout;
    head->addWidget(ProgramIcon, 0, Qt::AlignTop);
    auto* names = new QVBoxLayout;
    names->addWidget(ProductName);
    names->addWidget(CountrySource);
    head->addLayout(names, 1);
    auto* panelLayout = new QVBoxLayout(panel);
    panelLayout->addLayout(head);
    panelLayout->addWidget(OSLicenses, 1);

    SendReportButton = new QPushButton("Send Installation Report", this);
    SendReportButton->setObjectName("SendReportButton");
    connect(SendReportButton, &QPushButton::clicked, this, &AboutBox::SendReportButtonClick);
    connect(ProgramIcon, &ProgramPicture::doubleClicked, this, &AboutBox::ProgramIconDblClick);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->addWidget(panel, 1);
    layout->addWidget(SendReportButton);
    setFixedSize(360, 360);
}

void AboutBox::showEvent(QShowEvent* event) {
    ProductName->setText(QString("Vantorial ") + VersionText());
    updateCountrySource();
    QDialog::showEvent(event);
}

void AboutBox::showCentred() {
    if (QWidget* owner = parentWidget()) {
        const QRect area = owner->frameGeometry();
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
    show();
    raise();
    activateWindow();
}

void AboutBox::updateCountrySource() {
    const std::string source = logs::CountryTableSource(env_.tablePath());
    CountrySource->setText(source.empty() ? QString("Country table: none yet (double-click the picture to build it)")
                                          : "Country table: " + Text(source));
}

void AboutBox::ProgramIconDblClick() {
    setWindowTitle(kUpdatingCaption);
    QProgressDialog progress("Building the country table...", "Cancel", 0, 1000, this);
    progress.setWindowTitle(kUpdatingCaption);
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(0);
    progress.setValue(0);
    QString failure;
    std::string source;
    bool cancelled = false;
    try {
        source = logs::BuildCountryTable(env_.dataFolder, env_.tablePath(), env_.countryData, [&](double done) {
            progress.setValue(static_cast<int>(done * 1000));
            QCoreApplication::processEvents();
            return !progress.wasCanceled();
        });
    } catch (const logs::CountryBuildCancelled&) {
        cancelled = true;
    } catch (const std::exception& e) {
        failure = Text(e.what());
        if (env_.logError) env_.logError(std::string("Country table update: ") + e.what());
    }
    progress.reset();
    setWindowTitle(kCaption);
    updateCountrySource();
    if (cancelled) return;
    if (!failure.isEmpty())
        shell_.message(("The country table could not be rebuilt: " + failure +
                        "\nThe earlier table, if any, is kept.").toStdString());
    else
        shell_.message("The country table was rebuilt from " + source + ".");
}

void AboutBox::SendReportButtonClick() {
    if (mail_) return;  // the previous one is still being handed over
    const std::string address = env_.supportAddress ? env_.supportAddress() : kDefaultSupportAddress;
    const ProblemReport report = ComposeProblemReport(env_.dataFolder, address, VersionText());
    QStringList args;
    for (const std::string& a : MailArguments(report)) args << Text(a);
    mail_ = new QProcess(this);
    mail_->setProcessChannelMode(QProcess::ForwardedChannels);
    connect(mail_, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
        mail_->deleteLater();
        mail_ = nullptr;
        if (status != QProcess::NormalExit) noMailProgram("xdg-email stopped unexpectedly");
        else if (code != 0) noMailProgram(MailFailure(code));
    });
    connect(mail_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart || !mail_) return;
        mail_->deleteLater();
        mail_ = nullptr;
        noMailProgram("xdg-email was not found (Debian package xdg-utils)");
    });
    mail_->start("xdg-email", args);
}

void AboutBox::noMailProgram(const QString& reason) {
    const QString folder = Text(env_.dataFolder);
    if (env_.logError) env_.logError("Problem report: " + reason.toStdString());
    const QString question = "The problem report could not be handed to a mail program: " + reason +
                             ".\nPlease send error.log and config.xml from " + folder + " to " +
                             Text(env_.supportAddress ? env_.supportAddress() : kDefaultSupportAddress) +
                             ".\nDo you want to open that folder now?";
    if (shell_.confirm(question.toStdString())) shell_.openUrl(QUrl::fromLocalFile(folder));
}

}  // namespace vantorial::app
