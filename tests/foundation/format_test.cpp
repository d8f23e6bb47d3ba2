/*
 * Pins the exact text that the formatting helpers and the log escaper return by comparing each
 * result with a literal. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "foundation/error.h"
#include "foundation/format.h"
#include "foundation/strings.h"

namespace manless {
namespace {

TEST(Format, GoVerbs) {
  EXPECT_EQ(Sprintf("Pin Loop1: %d", 17), "Pin Loop1: 17");
  EXPECT_EQ(Sprintf("Show ads status: %t", true), "Show ads status: true");
  EXPECT_EQ(Sprintf("Minimum LPR confidence value: %f", 0.8), "Minimum LPR confidence value: 0.800000");
  EXPECT_EQ(Sprintf("%s | %s", "a", std::string("b")), "a | b");
  EXPECT_EQ(Sprintf("%v %v %v", 1.5, false, -3), "1.5 false -3");
  EXPECT_EQ(Sprintf("%d.%03d detik", 4, 7), "4.007 detik");
  // A default-built Error counts as no error and prints a nil marker, while one made by Err prints
  // only its text.
  EXPECT_EQ(Sprintf("100%% %v", Error()), "100% <nil>");
  EXPECT_EQ(Sprintf("%v", Err("411")), "411");
  EXPECT_EQ(Sprintf("missing %d"), "missing %!d(MISSING)");
}

TEST(Format, SprintPutsBlanksOnlyBetweenNonTexts) {
  EXPECT_EQ(Sprint("a", "b"), "ab");
  EXPECT_EQ(Sprint(1, 2), "1 2");
  EXPECT_EQ(Sprint("order: ", 3), "order: 3");
  // A text on either side suppresses the blank, so 1 and 2 lose theirs once "x" stands between
  // them.
  EXPECT_EQ(Sprint(1, "x", 2), "1x2");
  EXPECT_EQ(Sprint(true, 0.25), "true 0.25");
}

}  // namespace
}  // namespace manless

namespace manless {
namespace {

TEST(LogSafeTest, EscapesLineBreaksAndControlBytesAndCapsTheLength) {
  struct Case {
    std::string in;
    size_t cap;
    std::string want;
  };
  // The cap limits the kept text, not the result: ten x's with cap 4 keep four and gain the full
  // size.
  const Case cases[] = {
      {"plain text", 100, "plain text"},
      {"a\nFATAL forged\r\n", 100, "a\\nFATAL forged\\r\\n"},
      {std::string("t\tb\x01\x7f", 5), 100, "t\\tb\\x01\\x7f"},
      {std::string(10, 'x'), 4, "xxxx...(10 bytes)"},
      {"", 4, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LogSafe(c.in, c.cap), c.want) << c.in;
}

}  // namespace
}  // namespace manless
