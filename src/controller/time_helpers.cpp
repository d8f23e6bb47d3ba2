/*
 * Turns two date texts without zone into nanosecond time points and writes the gap between them in
 * Indonesian units. getDuration runs parseTime on the entry text first and then on the exit text,
 * and gives up at the first one that fails. parseTime checks the layout, then the fraction, then
 * the calendar and clock ranges, and builds a time point after all three have passed.
 */
#include "controller/time_helpers.h"

#include <cctype>

#include "foundation/format.h"
#include "foundation/timeutil.h"

namespace manless {

namespace {

// Reads exactly `n` digits at `pos`.
bool readNumber(const std::string& s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::pair<NaiveTime, Error> parseTime(const std::string& timeStr) {
  using namespace std::chrono;
  const Error fail = Err(Sprintf("error parsing time string: %s", timeStr));
  int year, month, day, hour, minute, second;
  const std::string& s = timeStr;
  // The order of the conditions matters: the size test has to come before the fixed indexes s[4]
  // to s[16], which would otherwise read past a short text.
  if (!readNumber(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !readNumber(s, 5, 2, month) || s[7] != '-' ||
      !readNumber(s, 8, 2, day) || s[10] != ' ' || !readNumber(s, 11, 2, hour) || s[13] != ':' ||
      !readNumber(s, 14, 2, minute) || s[16] != ':' || !readNumber(s, 17, 2, second)) {
    return {NaiveTime{}, fail};
  }
  int64_t nanos = 0;
  if (s.size() > 19) {
    if (s[19] != '.' || s.size() == 20) return {NaiveTime{}, fail};
    // The first digit is worth 100,000,000 ns and the next a tenth of that, so ".25" gives
    // 200,000,000 + 50,000,000. After nine digits the scale is 0: later characters must still be
    // digits but add nothing.
    int64_t scale = 100000000;
    for (size_t i = 20; i < s.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return {NaiveTime{}, fail};
      nanos += (s[i] - '0') * scale;
      scale /= 10;
    }
  }
  const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  // A year outside the range would overflow the nanosecond count here and in
  // the duration below; it is as unreadable as a malformed text.
  if (!date.ok() || !DateYearInRange(year) || hour > 23 || minute > 59 || second > 59) return {NaiveTime{}, fail};
  NaiveTime t = sys_days{date} + hours{hour} + minutes{minute} + seconds{second} + nanoseconds{nanos};
  return {t, std::nullopt};
}

std::string getDuration(const std::string& inDate, const std::string& outDate, LoggerSync* log) {
  using namespace std::chrono;
  auto [in, inErr] = parseTime(inDate);
  if (inErr) {
    if (log) log->Error("Fail to parse time IN");
    return "";
  }
  auto [out, outErr] = parseTime(outDate);
  if (outErr) {
    if (log) log->Error("Fail to parse time OUT");
    return "";
  }
  const nanoseconds d = out - in;
  // Each smaller unit is cut from the remainder of the next larger one: 93,784.005 seconds become
  // 1 day, 2 hours, 3 minutes, 4 seconds and 5 ms.
  const int64_t days = d / hours(24);
  const int64_t h = (d % hours(24)) / hours(1);
  const int64_t m = (d % hours(1)) / minutes(1);
  const int64_t s = (d % minutes(1)) / seconds(1);
  const int64_t ms = (d % seconds(1)) / milliseconds(1);
  if (days > 0) return Sprintf("%d hari %d jam %d menit %d.%03d detik", days, h, m, s, ms);
  if (h > 0) return Sprintf("%d jam %d menit %d.%03d detik", h, m, s, ms);
  return Sprintf("%d menit %d.%03d detik", m, s, ms);
}

std::string getTimeStr() { return FormatLocalTime(std::chrono::system_clock::now(), false); }

}  // namespace manless
