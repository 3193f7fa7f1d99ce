// Dates in the user's locale: its short date pattern with a four-digit year.
#pragma once

#include <QDate>
#include <QLocale>
#include <QString>

#include "workspace/date_format.hpp"

namespace vantorial::app {

class QtDateFormat : public workspace::DateTextFormat {
public:
    //! Takes the default locale at construction.
    QtDateFormat();
    std::string format(double dateTime) const override;
    std::optional<double> parse(std::string_view text) const override;

    const QString& pattern() const { return pattern_; }
    const QLocale& locale() const { return locale_; }

    static QDate toQDate(double dateTime);
    static double fromQDate(const QDate& date);

private:
    QLocale locale_;
    QString pattern_;
};

}  // namespace vantorial::app
