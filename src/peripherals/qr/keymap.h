// The QR scanner types its codes as a USB keyboard: HID boot-keyboard reports
// (byte 0 the modifier bits, bytes 2 to 7 the pressed keys as HID usage ids).
// These are the US-layout key maps and the decoding of one report.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>

namespace manless {

inline constexpr uint8_t kHidLeftShift = 0x02;
inline constexpr uint8_t kHidRightShift = 0x20;
inline constexpr uint8_t kHidKeyEnter = 40;
// The boot-keyboard report is 8 bytes; byte 2 holds the first pressed key.
inline constexpr size_t kHidReportSize = 8;
// Reads take room for a whole full-speed packet, so a device that sends more
// than a boot report is told apart instead of failing the read.
inline constexpr size_t kHidReadSize = 64;

// Key code to text without Shift (4 to 56; letters as capitals, lowered by
// keyFromScanCode) and with Shift (4 to 39 and 45 to 56).
const std::map<uint8_t, std::string>& ScanCodeMap();
const std::map<uint8_t, std::string>& ShiftScanCodeMap();

// The text of a key: the Shift map when a Shift bit is set and it has the key,
// else the plain map, letters in lower case there. Other modifiers and Caps
// Lock are not considered. Second: whether the key is in a map.
std::pair<std::string, bool> keyFromScanCode(uint8_t scanCode, uint8_t modifier);

// What one report means for the scan in progress.
struct KeyReport {
  enum class Kind {
    Empty,     // nothing was read
    TooShort,  // 1 or 2 bytes: no key code
    TooLong,   // more than 8 bytes: not the boot layout, bytes 0 and 2 mean something else
    NoKey,     // key released (code 0) or Enter, which ends nothing by itself
    Key,       // `text` is appended to the scan
    Unknown,   // `scanCode` is in neither map
  };
  Kind kind = Kind::Empty;
  std::string text;
  uint8_t scanCode = 0;
};

KeyReport DecodeKeyReport(std::span<const uint8_t> report);

}  // namespace manless
