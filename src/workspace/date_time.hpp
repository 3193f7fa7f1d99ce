// Date-times as the workspace keeps them: 64-bit floats counting days since
// 1899-12-30, the fraction being the time of day.
#pragma once

#include <string>

namespace vantorial::workspace {

//! A calendar day.
struct CivilDate {
    int year = 1899;
    int month = 12;
    int day = 30;
    friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

bool IsValidDate(int year, int month, int day);
//! Midnight of the day as a date-time; the day must be valid.
double EncodeDate(const CivilDate& date);
//! The day of a date-time (its whole part; the time of day is dropped).
CivilDate DecodeDate(double dateTime);
//! Midnight of the date-time's day.
double DateOf(double dateTime);
//! The current local moment as a date-time.
double NowDateTime();

//! The calendar day of a date-time as "yyyy" sep "mm" sep "dd" (the day part only).
std::string DayText(double dateTime, char separator);

}  // namespace vantorial::workspace
