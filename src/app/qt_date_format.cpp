#include "app/qt_date_format.hpp"

namespace vantorial::app {

QtDateFormat::QtDateFormat()
    : pattern_(QString::fromStdString(
          workspace::FourDigitYearPattern(locale_.dateFormat(QLocale::ShortFormat).toStdString()))) {}

QDate QtDateFormat::toQDate(double dateTime) {
    const workspace::CivilDate d = workspace::DecodeDate(dateTime);
    return QDate(d.year, d.month, d.day);
}

double QtDateFormat::fromQDate(const QDate& date) {
    return workspace::EncodeDate({date.year(), date.month(), date.day()});
}

std::string QtDateFormat::format(double dateTime) const {
    return locale_.toString(toQDate(dateTime), pattern_).toStdString();
}

std::optional<double> QtDateFormat::parse(std::string_view text) const {
    const QDate date = locale_.toDate(
        QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed(), pattern_);
    if (!date.isValid() || !workspace::IsValidDate(date.year(), date.month(), date.day())) return std::nullopt;
    return fromQDate(date);
}

}  // namespace vantorial::app
