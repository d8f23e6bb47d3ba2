/*
 * Turns HID keyboard reports into key texts. DecodeKeyReport checks the length and takes the
 * modifier byte and the first key, then keyFromScanCode looks the key up in the shifted or the
 * plain table. Each table is built on first use, which C++ makes thread-safe for local statics,
 * and is handed out as const.
 */
#include "peripherals/qr/keymap.h"

namespace manless {

namespace {

std::map<uint8_t, std::string> makePlain() {
  std::map<uint8_t, std::string> m;
  // Letters are stored in upper case, code 4 as "A" up to 29 as "Z"; keyFromScanCode lowers them.
  for (uint8_t c = 4; c <= 29; ++c) m[c] = std::string(1, static_cast<char>('A' + (c - 4)));
  const char* digits[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0"};
  // The zero follows the nine, so code 30 is "1" and 39 is "0".
  for (uint8_t i = 0; i < 10; ++i) m[static_cast<uint8_t>(30 + i)] = digits[i];
  m[40] = "Enter";
  m[41] = "Esc";
  m[42] = "BSp";
  m[43] = "Tab";
  m[44] = " ";
  const char* rest[] = {"-", "=", "[", "]", "\\", "#", ";", "'", "`", ",", ".", "/"};
  for (uint8_t i = 0; i < 12; ++i) m[static_cast<uint8_t>(45 + i)] = rest[i];
  return m;
}

// Has no entries for codes 40 to 44, so those keys fall back to the plain table.
std::map<uint8_t, std::string> makeShift() {
  std::map<uint8_t, std::string> m;
  for (uint8_t c = 4; c <= 29; ++c) m[c] = std::string(1, static_cast<char>('A' + (c - 4)));
  const char* digits[] = {"!", "@", "#", "$", "%", "^", "&", "*", "(", ")"};
  for (uint8_t i = 0; i < 10; ++i) m[static_cast<uint8_t>(30 + i)] = digits[i];
  const char* rest[] = {"_", "+", "{", "}", "|", "~", ":", "\"", "~", "<", ">", "?"};
  for (uint8_t i = 0; i < 12; ++i) m[static_cast<uint8_t>(45 + i)] = rest[i];
  return m;
}

}  // namespace

const std::map<uint8_t, std::string>& ScanCodeMap() {
  static const std::map<uint8_t, std::string> m = makePlain();
  return m;
}

const std::map<uint8_t, std::string>& ShiftScanCodeMap() {
  static const std::map<uint8_t, std::string> m = makeShift();
  return m;
}

std::pair<std::string, bool> keyFromScanCode(uint8_t scanCode, uint8_t modifier) {
  if (modifier & (kHidLeftShift | kHidRightShift)) {
    auto it = ShiftScanCodeMap().find(scanCode);
    if (it != ShiftScanCodeMap().end()) return {it->second, true};
  }
  // Also reached with Shift held when the shifted table lacks the code: 44 gives a space either
  // way.
  auto it = ScanCodeMap().find(scanCode);
  if (it == ScanCodeMap().end()) return {"", false};
  // Shifted letters have already returned above, so a letter here is lowered: code 4 turns "A"
  // into "a".
  if (scanCode >= 4 && scanCode <= 29) return {std::string(1, static_cast<char>(it->second[0] - 'A' + 'a')), true};
  return {it->second, true};
}

KeyReport DecodeKeyReport(std::span<const uint8_t> report) {
  KeyReport r;
  if (report.empty()) return r;
  if (report.size() < 3) {
    r.kind = KeyReport::Kind::TooShort;
    return r;
  }
  if (report.size() > kHidReportSize) {
    r.kind = KeyReport::Kind::TooLong;
    return r;
  }
  // Byte 0 holds the modifiers and byte 2 the first key. Later key bytes are not read, so of
  // several keys held down only the first is decoded.
  r.scanCode = report[2];
  // Enter counts as no key and gives no text, but `scanCode` is already set, so a caller can tell
  // it from an empty slot.
  if (r.scanCode == 0 || r.scanCode == kHidKeyEnter) {
    r.kind = KeyReport::Kind::NoKey;
    return r;
  }
  auto [text, found] = keyFromScanCode(r.scanCode, report[0]);
  r.kind = found ? KeyReport::Kind::Key : KeyReport::Kind::Unknown;
  r.text = std::move(text);
  return r;
}

}  // namespace manless
