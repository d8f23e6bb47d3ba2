// Turns a text into the 8-byte HID boot-keyboard reports a USB QR scanner
// sends for it (US layout): for each character a key press (modifier in byte
// 0, key code in byte 2) followed by a release report of zeros.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace manless::bench {

using HidReport = std::array<uint8_t, 8>;

struct HidScan {
  std::vector<HidReport> reports;
  std::string error;  // the first character no key of the layout types; no reports then
};

// With `enter`, the scan ends with the Enter key as real scanners send it.
HidScan HidReportsFor(const std::string& text, bool enter = true);

}  // namespace manless::bench
