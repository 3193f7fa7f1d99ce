#include "workspace/date_time.hpp"

#include "logs/civil_date.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace vantorial::workspace {
namespace {

// Days from 1970-01-01 to 1899-12-30.
constexpr long long kEpochOffset = -25569;
// Beyond year 9999 a date-time names no day the calendar helpers handle.
constexpr double kMaxDays = 2958465.0;

CivilDate CivilFromDays(long long days) {
    std::int64_t y;
    unsigned m, d;
    logs::civilFromDays(days, y, m, d);
    return {static_cast<int>(y), static_cast<int>(m), static_cast<int>(d)};
}

}  // namespace

bool IsValidDate(int year, int month, int day) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int last = month == 2 && leap ? 29 : kDays[month - 1];
    return day <= last;
}

double EncodeDate(const CivilDate& date) {
    return static_cast<double>(
        logs::daysFromCivil(date.year, static_cast<unsigned>(date.month), static_cast<unsigned>(date.day)) -
        kEpochOffset);
}

CivilDate DecodeDate(double dateTime) {
    if (!std::isfinite(dateTime)) return {};
    const double whole = std::trunc(std::fmax(-kMaxDays, std::fmin(kMaxDays, dateTime)));
    return CivilFromDays(static_cast<long long>(whole) + kEpochOffset);
}

double DateOf(double dateTime) { return EncodeDate(DecodeDate(dateTime)); }

double NowDateTime() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    const double day = EncodeDate({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday});
    const double seconds = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec;
    return day + seconds / 86400.0;
}

std::string DayText(double dateTime, char separator) {
    const std::int64_t days = static_cast<std::int64_t>(std::floor(dateTime)) - 25569;  // to days since 1970-01-01
    std::int64_t y;
    unsigned m, d;
    logs::civilFromDays(days, y, m, d);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04lld%c%02u%c%02u", static_cast<long long>(y), separator, m, separator, d);
    return buf;
}

}  // namespace vantorial::workspace
