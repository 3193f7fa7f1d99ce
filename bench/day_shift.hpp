// A day text ("yyyy-mm-dd") moved by whole days, for the benchmarks' date ranges.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vantorial::bench {

inline std::string ShiftDay(const std::string& d, int days) {
    using namespace std::chrono;
    const year_month_day ymd{year{std::atoi(d.substr(0, 4).c_str())},
                             month{static_cast<unsigned>(std::atoi(d.substr(5, 2).c_str()))},
                             std::chrono::day{static_cast<unsigned>(std::atoi(d.substr(8, 2).c_str()))}};
    const year_month_day moved{sys_days{ymd} + std::chrono::days{days}};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(moved.year()),
                  static_cast<unsigned>(moved.month()), static_cast<unsigned>(moved.day()));
    return buf;
}

}  // namespace vantorial::bench
