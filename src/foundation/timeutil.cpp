/*
 * Splits a time point into local calendar fields and a millisecond part, from which the formatters
 * build their texts. The calendar fields follow the host's time zone through localtime_r.
 * GetTimestamp skips the split and counts straight from the epoch.
 */
#include "foundation/timeutil.h"

#include <cstdio>
#include <ctime>

namespace manless {
namespace {

struct LocalParts {
  std::tm tm{};
  int millis = 0;
};

LocalParts split(SysTime t) {
  LocalParts p;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  p.millis = static_cast<int>(ms % 1000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 ms
  // splits into 0 s and -1, corrected here to second -1 and 999 ms.
  if (p.millis < 0) {
    p.millis += 1000;
    --secs;
  }
  localtime_r(&secs, &p.tm);
  return p;
}

}  // namespace

std::string FormatLocalTime(SysTime t, bool withMillis) {
  LocalParts p = split(t);
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.tm.tm_year + 1900,
                        p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  if (withMillis) std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ".%03d", p.millis);
  return buf;
}

std::string FormatLocalDate(SysTime t) {
  LocalParts p = split(t);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday);
  return buf;
}

std::string FormatTimeStr(SysTime t) {
  // With millis there is a point to stop the loop, so zeros of the seconds survive: "10.120"
  // becomes "10.12", "10.000" becomes "10.".
  std::string s = FormatLocalTime(t, true);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

std::string GetTimeStr() { return FormatTimeStr(std::chrono::system_clock::now()); }

int64_t GetTimestamp() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace manless
