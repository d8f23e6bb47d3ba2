// Reading the gate's clock texts and the Indonesian date text of the screens.
#pragma once

#include <string>
#include <string_view>

#include "foundation/error.h"

namespace manless {

// Fields of a clock text as read, without any time zone.
struct ClockReading {
  int year = 0, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
};

// Reads `text` by a layout of the letters Y (four-digit year), M (month), D
// (day), h (hour, one or two digits), m (minute), s (second, optionally
// followed by "." or "," and fraction digits, which are dropped), every other
// layout character standing for itself. Fields must be in range, the day
// within its month, and nothing may follow.
Result<ClockReading> ReadClock(std::string_view text, std::string_view layout);

// "YYYY-MM-DD hh:mm:ss[.fff]" as "05 Maret 2025 | 07:15:02".
Result<std::string> FormatDateToMonthName(std::string_view input);

}  // namespace manless
