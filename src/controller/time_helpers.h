// Time texts of the vehicle records: reading "YYYY-MM-DD hh:mm:ss[.fff...]"
// (no zone; only differences are taken) and the parking duration shown on the
// exit screen and the receipt.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "foundation/error.h"
#include "foundation/logger.h"

namespace manless {

// A wall-clock reading without zone, counted as if it were UTC.
using NaiveTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// "YYYY-MM-DD hh:mm:ss", optionally followed by a point and a fraction of a
// second of any length (digits past the ninth are dropped), in the years
// kMinDateYear to kMaxDateYear. Error: "error parsing time string: <text>".
std::pair<NaiveTime, Error> parseTime(const std::string& timeStr);

// "%d hari %d jam %d menit %d.%03d detik" (days > 0), "%d jam %d menit
// %d.%03d detik" (hours > 0) or "%d menit %d.%03d detik". An unreadable time
// gives empty text and logs "Fail to parse time IN" / "Fail to parse time OUT"
// on `log` when one is given.
std::string getDuration(const std::string& inDate, const std::string& outDate, LoggerSync* log = nullptr);

// The local time now as "YYYY-MM-DD hh:mm:ss", without fraction.
std::string getTimeStr();

}  // namespace manless
