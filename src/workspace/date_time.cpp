#include "workspace/tree_data.hpp"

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

long long DaysFromCivil(int y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

CivilDate CivilFromDays(long long z) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<int>(y + (m <= 2)), static_cast<int>(m), static_cast<int>(d)};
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
    return static_cast<double>(DaysFromCivil(date.year, static_cast<unsigned>(date.month),
                                             static_cast<unsigned>(date.day)) -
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
