/*
 * Checks the tables that turn keyboard scan codes into text, and the decoder that picks the key
 * out of a raw report. The tests go from single lookups, through the extent of the two maps, to
 * whole reports. Tabled cases run in a loop under SCOPED_TRACE, so a failure names its row.
 */
#include "peripherals/qr/keymap.h"

#include <gtest/gtest.h>

#include <vector>

namespace manless {
namespace {

// The modifier is a bit mask in which 0x02 or 0x20 selects the shifted form. A key without one
// falls back to its plain text, as 41 with 0x02 still gives "Esc".
TEST(QrKeymap, KeyFromScanCode) {
  struct Case {
    // Kept as int so the trace prints numbers; a uint8_t would be streamed as a character.
    int code, modifier;
    std::string text;
    bool found;
  };
  const Case cases[] = {
      {4, 0x00, "a", true},       // letters come lower case without Shift
      {29, 0x00, "z", true},
      {4, 0x02, "A", true},       // left Shift
      {29, 0x20, "Z", true},      // right Shift
      {4, 0x22, "A", true},       // both
      {4, 0x01, "a", true},       // Ctrl is not Shift
      {4, 0x40, "a", true},       // nor is right Alt
      {30, 0x00, "1", true},
      {38, 0x00, "9", true},
      {39, 0x00, "0", true},
      {30, 0x02, "!", true},
      {35, 0x02, "^", true},
      {39, 0x20, ")", true},
      {41, 0x00, "Esc", true},    // appended as the word
      {42, 0x00, "BSp", true},
      {43, 0x00, "Tab", true},
      {41, 0x02, "Esc", true},    // no shifted form: the plain one
      {44, 0x00, " ", true},
      {44, 0x02, " ", true},
      {45, 0x00, "-", true},
      {45, 0x02, "_", true},
      {46, 0x02, "+", true},
      {47, 0x00, "[", true},
      {48, 0x02, "}", true},
      {49, 0x00, "\\", true},
      {49, 0x02, "|", true},
      {50, 0x00, "#", true},
      {50, 0x02, "~", true},
      {51, 0x02, ":", true},
      {52, 0x00, "'", true},
      {52, 0x02, "\"", true},
      {53, 0x00, "`", true},
      {53, 0x02, "~", true},
      {54, 0x02, "<", true},
      {55, 0x00, ".", true},
      {56, 0x00, "/", true},
      {56, 0x02, "?", true},
      {0, 0x00, "", false},
      {3, 0x02, "", false},
      {57, 0x00, "", false},      // Caps Lock
      {0x64, 0x02, "", false},    // the non-US backslash key
      {255, 0x00, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "code " << c.code << " modifier " << c.modifier);
    auto [text, found] = keyFromScanCode(static_cast<uint8_t>(c.code), static_cast<uint8_t>(c.modifier));
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(text, c.text);
  }
}

TEST(QrKeymap, MapsCoverTheirRanges) {
  for (int c = 4; c <= 56; ++c) EXPECT_TRUE(ScanCodeMap().count(static_cast<uint8_t>(c))) << c;
  // 4 to 56 inclusive is 53 codes, so together with the loop this rules out extra entries.
  EXPECT_EQ(ScanCodeMap().size(), 53u);
  // Tests absence as well as presence: codes 40 to 44 must have no shifted entry.
  for (int c = 4; c <= 56; ++c) EXPECT_EQ(ShiftScanCodeMap().count(static_cast<uint8_t>(c)) == 1, c <= 39 || c >= 45) << c;
}

TEST(QrKeymap, DecodeKeyReport) {
  using Kind = KeyReport::Kind;
  struct Case {
    const char* name;
    std::vector<uint8_t> report;
    Kind kind;
    std::string text;
  };
  // Enter is 0x28, or 40, which the plain map does contain, so the decoder has to single it out
  // itself. The nine-byte row has a valid key code at index 3 and must still be rejected for its
  // length.
  const Case cases[] = {
      {"key a", {0x00, 0x00, 0x04, 0, 0, 0, 0, 0}, Kind::Key, "a"},
      {"key B with Shift", {0x02, 0x00, 0x05, 0, 0, 0, 0, 0}, Kind::Key, "B"},
      {"only byte 2 counts", {0x00, 0x00, 0x1E, 0x1F, 0x20, 0, 0, 0}, Kind::Key, "1"},
      {"release", {0x02, 0x00, 0x00, 0, 0, 0, 0, 0}, Kind::NoKey, ""},
      {"Enter", {0x00, 0x00, 0x28, 0, 0, 0, 0, 0}, Kind::NoKey, ""},
      {"unknown key", {0x00, 0x00, 0x64, 0, 0, 0, 0, 0}, Kind::Unknown, ""},
      {"three bytes are enough", {0x20, 0x00, 0x06}, Kind::Key, "C"},
      {"two bytes carry no key", {0x00, 0x00}, Kind::TooShort, ""},
      {"nine bytes are another layout", {0x01, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0}, Kind::TooLong, ""},
      {"nothing read", {}, Kind::Empty, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyReport r = DecodeKeyReport(c.report);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.text, c.text);
  }
  // An unknown key still hands back its code, so the caller can tell which one it was.
  EXPECT_EQ(DecodeKeyReport(std::vector<uint8_t>{0, 0, 0x64}).scanCode, 0x64);
}

}  // namespace
}  // namespace manless
