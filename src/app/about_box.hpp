// The About box: shown without being modal, created once and reused. Its
// contents (version, update check) come with the update check.
#pragma once

#include <QDialog>

namespace vantorial::app {

class AboutBox : public QDialog {
    Q_OBJECT
public:
    explicit AboutBox(QWidget* parent);
};

}  // namespace vantorial::app
