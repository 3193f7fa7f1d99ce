#include "app/about_box.hpp"

#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

namespace vantorial::app {

AboutBox::AboutBox(QWidget* parent) : QDialog(parent) {
    setObjectName("AboutForm");
    setWindowTitle("About");
    auto* title = new QLabel("<b>Vantorial Log Analyzer</b>", this);
    title->setAlignment(Qt::AlignCenter);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::hide);
    auto* layout = new QVBoxLayout(this);
    layout->addStretch();
    layout->addWidget(title);
    layout->addStretch();
    layout->addWidget(buttons);
    setFixedSize(300, 160);
}

}  // namespace vantorial::app
