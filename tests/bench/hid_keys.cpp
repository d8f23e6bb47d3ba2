/*
 * Looks up a key for each character of a text and emits a press and an empty report for it.
 * Letters and digits are computed from runs of consecutive codes, and other characters are
 * searched in two small tables. The result is whole or nothing: one character without a key leaves
 * an error and no reports.
 */
#include "hid_keys.h"

#include <cstring>

namespace manless::bench {

namespace {

constexpr uint8_t kShift = 0x02;  // left Shift
constexpr uint8_t kEnter = 40;

// Key code and Shift for one printable ASCII character; false when the US
// layout has no key for it.
bool keyFor(char c, uint8_t& code, uint8_t& mod) {
  mod = 0;
  if (c >= 'a' && c <= 'z') {
    // Letters run in order from 4, so 'c' gives 4 + 2 = 6.
    code = static_cast<uint8_t>(4 + (c - 'a'));
    return true;
  }
  if (c >= 'A' && c <= 'Z') {
    code = static_cast<uint8_t>(4 + (c - 'A'));
    mod = kShift;
    return true;
  }
  if (c >= '1' && c <= '9') {
    code = static_cast<uint8_t>(30 + (c - '1'));
    return true;
  }
  if (c == '0') {
    code = 39;
    return true;
  }
  // Unshifted and shifted characters of the keys 30..39 and 44..56.
  static const char* kShiftedDigits = "!@#$%^&*()";
  // strchr also matches the terminating zero, hence the test of c. '@' at index 1 gives 31, the
  // key of '2'.
  if (const char* p = std::strchr(kShiftedDigits, c); p && c) {
    code = static_cast<uint8_t>(30 + (p - kShiftedDigits));
    mod = kShift;
    return true;
  }
  struct Key {
    char plain, shifted;
    uint8_t code;
  };
  static const Key kKeys[] = {{' ', 0, 44},   {'-', '_', 45}, {'=', '+', 46}, {'[', '{', 47},
                              {']', '}', 48}, {'\\', '|', 49}, {';', ':', 51}, {'\'', '"', 52},
                              {'`', '~', 53}, {',', '<', 54}, {'.', '>', 55}, {'/', '?', 56}};
  for (const Key& k : kKeys) {
    if (c == k.plain) {
      code = k.code;
      return true;
    }
    if (k.shifted && c == k.shifted) {
      code = k.code;
      mod = kShift;
      return true;
    }
  }
  return false;
}

}  // namespace

HidScan HidReportsFor(const std::string& text, bool enter) {
  HidScan scan;
  const HidReport release{};
  for (char c : text) {
    uint8_t code = 0, mod = 0;
    if (!keyFor(c, code, mod)) {
      scan.reports.clear();
      scan.error = std::string("no key types the character '") + c + "'";
      return scan;
    }
    scan.reports.push_back(HidReport{mod, 0, code, 0, 0, 0, 0, 0});
    // The release makes the second letter of "aa" a new press rather than a key still held.
    scan.reports.push_back(release);
  }
  if (enter) {
    scan.reports.push_back(HidReport{0, 0, kEnter, 0, 0, 0, 0, 0});
    scan.reports.push_back(release);
  }
  return scan;
}

}  // namespace manless::bench
