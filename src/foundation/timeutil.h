// Time texts of the gate: local time for the cloud and records, epoch
// milliseconds for latencies.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace manless {

using SysTime = std::chrono::system_clock::time_point;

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
