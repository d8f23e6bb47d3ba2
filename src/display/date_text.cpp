/*
 * Reads clock texts by walking a layout and a position in the text side by side, each layout
 * character consuming its share of the text. Ranges are checked after the whole text has matched,
 * so a wrong shape is reported before a wrong value. FormatDateToMonthName builds on ReadClock and
 * needs its month check to index the table of names.
 */
#include "display/date_text.h"

#include <cctype>

#include "foundation/format.h"

namespace manless {

namespace {

bool isDigit(std::string_view s, size_t i) { return i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); }

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int month, int year) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leapYear(year) ? 29 : days[month - 1];
}

// Reads exactly `min`..`max` digits at `pos`.
bool readNumber(std::string_view s, size_t& pos, size_t min, size_t max, int& out) {
  // Takes as many digits as it finds, up to max. The position moves on success alone, so the error
  // text of ReadClock can quote the input from where the bad field began.
  size_t n = 0;
  int v = 0;
  while (n < max && isDigit(s, pos + n)) v = v * 10 + (s[pos + n++] - '0');
  if (n < min) return false;
  pos += n;
  out = v;
  return true;
}

}  // namespace

Result<ClockReading> ReadClock(std::string_view text, std::string_view layout) {
  auto fail = [&](std::string_view why) {
    return Result<ClockReading>{ClockReading{}, Err("parsing time \"" + std::string(text) + "\": " + std::string(why))};
  };
  ClockReading r;
  // Stays false for a layout such as "h:m:s", whose date fields merely hold their defaults and
  // need no check.
  bool hasDate = false;
  size_t pos = 0;
  for (char f : layout) {
    bool ok = true;
    switch (f) {
      case 'Y': ok = readNumber(text, pos, 4, 4, r.year); hasDate = true; break;
      case 'M': ok = readNumber(text, pos, 2, 2, r.month); hasDate = true; break;
      case 'D': ok = readNumber(text, pos, 2, 2, r.day); hasDate = true; break;
      case 'h': ok = readNumber(text, pos, 1, 2, r.hour); break;
      case 'm': ok = readNumber(text, pos, 2, 2, r.minute); break;
      case 's':
        ok = readNumber(text, pos, 2, 2, r.second);
        // A point or comma starts a fraction only when a digit follows. "07:15:02." therefore
        // stops before the point and, with the layout at its end, fails below as extra text.
        if (ok && pos < text.size() && (text[pos] == '.' || text[pos] == ',') && isDigit(text, pos + 1)) {
          pos += 1;
          while (isDigit(text, pos)) ++pos;
        }
        break;
      default: ok = pos < text.size() && text[pos] == f; if (ok) ++pos; break;
    }
    if (!ok) return fail("cannot parse " + std::string(text.substr(std::min(pos, text.size()))));
  }
  if (pos != text.size()) return fail("extra text " + std::string(text.substr(pos)));
  if (hasDate) {
    if (r.month < 1 || r.month > 12) return fail("month out of range");
    // Has to follow the month test, because daysIn indexes its table with month - 1.
    if (r.day < 1 || r.day > daysIn(r.month, r.year)) return fail("day out of range");
  }
  if (r.hour > 23) return fail("hour out of range");
  if (r.minute > 59) return fail("minute out of range");
  if (r.second > 59) return fail("second out of range");
  return {r, std::nullopt};
}

Result<std::string> FormatDateToMonthName(std::string_view input) {
  static const char* const months[] = {"Januari", "Februari", "Maret",     "April",   "Mei",      "Juni",
                                       "Juli",    "Agustus",  "September", "Oktober", "November", "Desember"};
  auto [t, err] = ReadClock(input, "Y-M-D h:m:s");
  if (err) return {"", err};
  return {Sprintf("%02d %s %d | %02d:%02d:%02d", t.day, months[t.month - 1], t.year, t.hour, t.minute, t.second),
          std::nullopt};
}

}  // namespace manless
