// Time texts of the gate: local time for the cloud and records, epoch
// milliseconds for latencies.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace manless {

using SysTime = std::chrono::system_clock::time_point;

// The years a date from outside (cloud answers, operator commands, gate
// parameters) may name. The clock counts nanoseconds in 64 bits, which holds
// only about 1678 to 2261; inside this range the difference of any two dates
// also fits, so durations cannot overflow. A date outside it is unreadable.
inline constexpr int kMinDateYear = 1970;
inline constexpr int kMaxDateYear = 2200;
constexpr bool DateYearInRange(int year) { return year >= kMinDateYear && year <= kMaxDateYear; }

// Local time "YYYY-MM-DD hh:mm:ss" followed by up to three fraction digits,
// trailing zeros dropped, the point dropped when no digit remains.
std::string GetTimeStr();
std::string FormatTimeStr(SysTime t);

// Current time in whole milliseconds since 1970-01-01 UTC.
int64_t GetTimestamp();

// Local time "YYYY-MM-DD hh:mm:ss", with ".mmm" always when withMillis.
std::string FormatLocalTime(SysTime t, bool withMillis);
// Local date "YYYY-MM-DD".
std::string FormatLocalDate(SysTime t);

}  // namespace manless
