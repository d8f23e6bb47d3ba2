// Numbers and times as the backend writes them inside "data".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace manless {

// A backend time: a wall-clock time without a zone, microsecond resolution.
using CloudTime = std::chrono::local_time<std::chrono::microseconds>;

// The zero time, 0001-01-01 00:00:00, given for a time that cannot be read.
CloudTime ZeroCloudTime();
bool IsZeroCloudTime(CloudTime t);

// Reads "YYYY-MM-DD hh:mm:ss" with an optional point and a fraction of a
// second of any length (digits beyond microseconds are dropped). False for
// anything else, including impossible dates and years outside
// kMinDateYear..kMaxDateYear.
bool ParseCloudTime(std::string_view text, CloudTime& out);
// The time, or the zero time when the text cannot be read.
CloudTime CloudTimeOrZero(std::string_view text);

// "YYYY-MM-DD hh:mm:ss" and up to three fractional-second digits, trailing
// zeros dropped and the point dropped when no digit remains (display dates);
// the zero time gives "0001-01-01 00:00:00".
std::string FormatCloudTime(CloudTime t);

// Whole rupiah of an amount text such as "5000" or "7500.75": the integer
// part, the fraction dropped (not rounded); 0 for a text that is no number.
int64_t ParseAmount(std::string_view text);

// A signed decimal integer ("+" or "-" allowed, nothing else); false when the
// text is not one or does not fit in 64 bits.
bool ParseDecimal(std::string_view text, int64_t& out);
// A decimal floating-point number; false when the text is not one.
bool ParseReal(std::string_view text, double& out);

}  // namespace manless
