/*
 * Converts the backend's time and number texts into CloudTime, int64_t and double, and a CloudTime
 * back into text. The parsers with an out parameter return false on bad text and write the result
 * only at the end, so a failed call leaves the caller's value untouched. CloudTimeOrZero and
 * ParseAmount build on them and give a fixed value instead of a failure.
 */
#include "cloud/cloud_time.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "foundation/timeutil.h"

namespace manless {

using namespace std::chrono;

CloudTime ZeroCloudTime() { return CloudTime(local_days(year{1} / January / 1).time_since_epoch()); }

bool IsZeroCloudTime(CloudTime t) { return t == ZeroCloudTime(); }

namespace {

// Reads exactly n digits from pos. The length check comes first so that the loop stays inside the
// text.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool ParseCloudTime(std::string_view s, CloudTime& out) {
  int y, mo, d, h, mi, se;
  // Each size test stands before the index it protects; the fixed positions hold up to the blank
  // at 10, after which p tracks the place.
  if (!digits(s, 0, 4, y) || s.size() < 5 || s[4] != '-') return false;
  if (!digits(s, 5, 2, mo) || s.size() < 8 || s[7] != '-') return false;
  if (!digits(s, 8, 2, d) || s.size() < 11 || s[10] != ' ') return false;
  // The hour may have one digit; minutes and seconds always have two.
  size_t p = 11;
  // Two digits are tried first. In "2024-05-01 9:05:00" the hour takes one, p becomes 12 and the
  // colon is expected there.
  if (p + 2 <= s.size() && isDigit(s[p]) && isDigit(s[p + 1])) {
    digits(s, p, 2, h);
    p += 2;
  } else if (p < s.size() && isDigit(s[p])) {
    h = s[p] - '0';
    p += 1;
  } else {
    return false;
  }
  if (p >= s.size() || s[p] != ':' || !digits(s, p + 1, 2, mi)) return false;
  p += 3;
  if (p >= s.size() || s[p] != ':' || !digits(s, p + 1, 2, se)) return false;
  p += 3;
  int64_t micros = 0;
  if (p < s.size()) {
    // A comma is accepted like a point, and at least one digit must follow: "12:00:00." is
    // rejected.
    if ((s[p] != '.' && s[p] != ',') || p + 1 >= s.size()) return false;
    ++p;
    int n = 0;
    for (; p < s.size(); ++p, ++n) {
      if (!isDigit(s[p])) return false;
      if (n < 6) micros = micros * 10 + (s[p] - '0');
    }
    // Pads a short fraction to microseconds: ".25" gives 25 after two digits, then 250000.
    for (; n < 6; ++n) micros *= 10;
  }
  // An impossible date such as 2023-02-30 can be built here; ok() below rejects it.
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Outside the gate's date range a time is unreadable: the controller's
  // clock arithmetic could not hold it.
  if (!ymd.ok() || !DateYearInRange(y) || h > 23 || mi > 59 || se > 59) return false;
  out = CloudTime(local_days(ymd).time_since_epoch()) + hours{h} + minutes{mi} + seconds{se} + microseconds{micros};
  return true;
}

CloudTime CloudTimeOrZero(std::string_view text) {
  CloudTime t;
  return ParseCloudTime(text, t) ? t : ZeroCloudTime();
}

std::string FormatCloudTime(CloudTime t) {
  // floor rounds down before 1970 too, so the time of day is never negative: one hour before the
  // epoch is 23:00 of the previous day.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> hms{t - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  // Cut, not rounded, so 999999 microseconds give 999 and never carry into the seconds.
  int millis = static_cast<int>(hms.subseconds().count() / 1000);
  if (millis > 0) {
    char frac[16];  // room for any int, so the compiler sees no truncation
    std::snprintf(frac, sizeof frac, ".%03d", millis);
    // millis is above zero, so a non-zero digit stops the trimming before the point: ".120"
    // becomes ".12".
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    return std::string(buf, static_cast<size_t>(n)) + f;
  }
  return std::string(buf, static_cast<size_t>(n));
}

bool ParseDecimal(std::string_view text, int64_t& out) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  for (char c : s)
    if (!isDigit(c)) return false;
  uint64_t mag = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return false;
  constexpr uint64_t maxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    // The negative range reaches one further. 9223372036854775808 is valid only with a minus and
    // is returned as the minimum directly, because its positive value does not fit in int64_t.
    if (mag > maxPos + 1) return false;
    out = mag == maxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  } else {
    if (mag > maxPos) return false;
    out = static_cast<int64_t>(mag);
  }
  return true;
}

bool ParseReal(std::string_view text, double& out) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A second sign ("+-1") is not a number.
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  double v = 0;
  // from_chars takes no leading plus, hence the stripping above, and ignores the locale, so the
  // decimal separator is a point.
  auto res = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return false;
  out = neg ? -v : v;
  return true;
}

int64_t ParseAmount(std::string_view text) {
  // "[sign]digits[.digits]" keeps every digit of the integer part exactly;
  // other number forms ("1e3") go through a double.
  size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  bool plain = true;
  if (dot != std::string_view::npos)
    for (char c : text.substr(dot + 1))
      if (!isDigit(c)) plain = false;
  int64_t v = 0;
  // "7500.75" returns 7500 here; "1.5e3" is not plain and gives 1500 through the double.
  if (plain && ParseDecimal(whole, v)) return v;
  double d = 0;
  // from_chars also reads "inf" and "nan"; the finite check turns them into 0.
  if (!ParseReal(text, d) || !std::isfinite(d)) return 0;
  // The bounds are 2^63 and -2^63. Only the lower one fits in int64_t, hence >= above and < below;
  // casting a value outside them would be undefined.
  if (d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) return 0;
  return static_cast<int64_t>(d);  // truncation toward zero drops the fraction
}

}  // namespace manless
