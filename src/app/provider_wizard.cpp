#include "app/provider_wizard.hpp"

#include <QDir>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace vantorial::app {
namespace {

constexpr const char* kInstructionsUrl =
    "https://docs.aws.amazon.com/IAM/latest/UserGuide/id_users_create.html";

QLabel* Note(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

QLineEdit* Field(QFormLayout* form, const QString& label, QWidget* page) {
    auto* edit = new QLineEdit(page);
    auto* caption = new QLabel(label, page);
    caption->setBuddy(edit);
    form->addRow(caption);
    form->addRow(edit);
    return edit;
}

QFormLayout* Form(QWidget* page) {
    auto* form = new QFormLayout(page);
    form->setContentsMargins(0, 0, 0, 0);
    form->setVerticalSpacing(4);
    form->setRowWrapPolicy(QFormLayout::WrapAllRows);
    return form;
}

}  // namespace

ProviderWizard::ProviderWizard(Shell& shell, QWidget* parent) : QDialog(parent), shell_(shell) {
    setWindowTitle("Add Log Provider");
    setObjectName("ProviderForm");
    setModal(true);

    pages_ = new QStackedWidget(this);

    // Page 0: which provider.
    auto* list = new QWidget(pages_);
    auto* group = new QGroupBox("Add Log Provider", list);
    amazonChoice = new QRadioButton("Amazon S3/CloudFront", group);
    rackspaceChoice = new QRadioButton("Rackspace Files/CDN", group);
    filesChoice = new QRadioButton("Apache/ISS Log Files", group);
    amazonChoice->setChecked(true);
    auto* groupLayout = new QVBoxLayout(group);
    groupLayout->addWidget(amazonChoice);
    groupLayout->addWidget(rackspaceChoice);
    groupLayout->addWidget(filesChoice);
    groupLayout->addStretch();
    auto* listLayout = new QVBoxLayout(list);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->addWidget(group);
    pages_->addWidget(list);

    // Page 1: Amazon.
    auto* amazon = new QWidget(pages_);
    auto* amazonForm = Form(amazon);
    amazonForm->addRow(Note("Create a new IAM user with \"Amazon S3 Read Only Access\" User Policy.", amazon));
    instructionsButton = new QPushButton("Click here for instructions", amazon);
    amazonForm->addRow(instructionsButton);
    AccessKey = Field(amazonForm, "User Access Key", amazon);
    SecretKey = Field(amazonForm, "User Secret Key", amazon);
    amazonForm->addRow(new QLabel("(Optional) Log Prefix", amazon));
    LogFoldersMemo = new QPlainTextEdit(amazon);
    LogFoldersMemo->setTabChangesFocus(true);
    // Prefixes are kept without their slashes ("logs/" and "logs" are one prefix).
    LogFoldersMemo->setPlaceholderText(
        "One per line, as set in S3 or CloudFront, e.g. cdn-logs/; / for logs at the top of a bucket");
    LogFoldersMemo->setToolTip(
        "Each bucket is searched below every prefix (and \"logs\") for S3 server access logs and "
        "CloudFront logs, also in date folders.");
    amazonForm->addRow(LogFoldersMemo);
    pages_->addWidget(amazon);

    // Page 2: Rackspace.
    auto* rackspace = new QWidget(pages_);
    auto* rackspaceForm = Form(rackspace);
    Username = Field(rackspaceForm, "Username", rackspace);
    APIKey = Field(rackspaceForm, "API Key", rackspace);
    rackspaceForm->addRow(Note("You can find Username and API Key in the Rackspace Cloud Control Panel > "
                               "Account > Account Settings.",
                               rackspace));
    pages_->addWidget(rackspace);

    // Page 3: a local folder.
    auto* files = new QWidget(pages_);
    auto* filesForm = Form(files);
    ProviderName = Field(filesForm, "Name", files);
    auto* locationLabel = new QLabel("File Location", files);
    FileLocation = new QLineEdit(files);
    locationLabel->setBuddy(FileLocation);
    browseButton = new QPushButton("Browse", files);
    auto* locationRow = new QHBoxLayout;
    locationRow->addWidget(FileLocation, 1);
    locationRow->addWidget(browseButton);
    filesForm->addRow(locationLabel);
    filesForm->addRow(locationRow);
    filesForm->addRow(Note("Please specify folder containing log files. System will detect the type "
                           "automatically and analyze all found logs in that folder.",
                           files));
    pages_->addWidget(files);

    backButton = new QPushButton("< Back", this);
    nextButton = new QPushButton("Next >", this);
    cancelButton = new QPushButton("Cancel", this);
    nextButton->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(backButton);
    buttons->addStretch();
    buttons->addWidget(nextButton);
    buttons->addWidget(cancelButton);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(pages_, 1);
    layout->addLayout(buttons);
    setFixedSize(260, 260);

    connect(nextButton, &QPushButton::clicked, this, &ProviderWizard::next);
    connect(backButton, &QPushButton::clicked, this, [this] { showPage(ProviderList); });
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(browseButton, &QPushButton::clicked, this, &ProviderWizard::browse);
    connect(instructionsButton, &QPushButton::clicked, this,
            [this] { shell_.openUrl(QUrl(QString::fromLatin1(kInstructionsUrl))); });
    showPage(ProviderList);
}

int ProviderWizard::currentPage() const { return pages_->currentIndex(); }

void ProviderWizard::showPage(int page) {
    pages_->setCurrentIndex(page);
    backButton->setVisible(page != ProviderList);
    nextButton->setText(page == ProviderList ? "Next >" : "Add");
    nextButton->setFocus();
}

void ProviderWizard::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (parentWidget()) move(parentWidget()->window()->geometry().center() - rect().center());
    showPage(ProviderList);
}

void ProviderWizard::next() {
    const int page = currentPage();
    if (page == ProviderList) {
        showPage(amazonChoice->isChecked() ? AmazonProvider : rackspaceChoice->isChecked() ? RackspaceProvider
                                                                                           : FilesProvider);
        return;
    }
    const QLineEdit* first = page == AmazonProvider ? AccessKey : page == RackspaceProvider ? Username : ProviderName;
    const QLineEdit* second = page == AmazonProvider ? SecretKey : page == RackspaceProvider ? APIKey : FileLocation;
    auto account = workspace::WizardAccount(page - 1, first->text().toStdString(), second->text().toStdString());
    if (!account) return;  // an empty field: the page stays, without a message
    if (page == FilesProvider) {
        // A folder that is gone or holds no file would only fail at Analyze.
        if (std::string problem = workspace::LocalFolderProblem(account->Account1); !problem.empty()) {
            shell_.message(problem);
            FileLocation->setFocus();
            return;
        }
    }
    account_ = *account;
    if (add_) {
        // The page waits, as typed, for the provider's endpoints to be listed.
        adding_ = true;
        pages_->setEnabled(false);
        backButton->setEnabled(false);
        nextButton->setEnabled(false);
        const bool added = add_(account_);
        adding_ = false;
        pages_->setEnabled(true);
        backButton->setEnabled(true);
        nextButton->setEnabled(true);
        if (!added) {
            (page == AmazonProvider ? AccessKey : page == RackspaceProvider ? APIKey : FileLocation)->setFocus();
            return;
        }
    }
    accept();
}

void ProviderWizard::setAddAction(AddAction add, std::function<void()> cancel) {
    add_ = std::move(add);
    cancelAdd_ = std::move(cancel);
}

void ProviderWizard::reject() {
    if (adding_) {
        if (cancelAdd_) cancelAdd_();
        return;
    }
    QDialog::reject();
}

void ProviderWizard::browse() {
    const QString start = FileLocation->text().trimmed();
    if (auto folder = shell_.chooseFolder("Select folder containing log files.", start.isEmpty() ? QDir::homePath() : start)) {
        QString path = QDir::toNativeSeparators(*folder);
        if (!path.endsWith('/')) path += '/';
        FileLocation->setText(path);
    }
}

std::vector<std::string> ProviderWizard::prefixLines() const {
    return workspace::MemoLines(LogFoldersMemo->toPlainText().toStdString());
}

void ProviderWizard::setPrefixLines(const std::vector<std::string>& lines) {
    LogFoldersMemo->setPlainText(QString::fromStdString(workspace::MemoText(lines)));
}

}  // namespace vantorial::app
