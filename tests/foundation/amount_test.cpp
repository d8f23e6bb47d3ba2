/*
 * Checks the parsing of amount texts and the adding of two amounts, using direct calls with fixed
 * inputs and no shared state. A refused text gives false, a refused sum nullopt, and a refused
 * formatted sum an empty string.
 */
#include <gtest/gtest.h>

#include <limits>

#include "foundation/amount.h"

namespace manless {
namespace {

TEST(AmountText, WholeNonNegativeBoundedAmountsOnly) {
  struct Case {
    const char* text;
    bool ok;
    int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"5000", true, 5000},
      {"7500.75", true, 7500},
      {"5000.00", true, 5000},
      {"7500.", true, 7500},
      {"999999999999", true, kMaxAmount},
      {"1000000000000", false, 0},
      {"9223372036854775807", false, 0},
      {"99999999999999999999999", false, 0},
      {"", false, 0},
      {".5", false, 0},
      {"-5000", false, 0},
      {"+5000", false, 0},
      {"5000,00", false, 0},
      {"NaN", false, 0},
      {"1e20", false, 0},
      {"12a", false, 0},
      {"5000.5x", false, 0},
      {" 5000", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No row wants -1, so an accepted text whose value was never stored fails the comparison
    // below.
    int64_t v = -1;
    EXPECT_EQ(ParseAmountText(c.text, v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.want);
    }
  }
}

TEST(AmountTotal, NoNegativeTotalAndNoOverflow) {
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(AmountTotal(7500, 2000), 9500);
  EXPECT_EQ(AmountTotal(0, 0), 0);
  EXPECT_EQ(AmountTotal(kMaxAmount, kMaxAmount), 2 * kMaxAmount);
  // One past the largest int64_t, so the overflow has to be noticed without relying on a wrapped
  // sum.
  EXPECT_EQ(AmountTotal(max, 1), std::nullopt);
  // The sum would be 4000, yet one negative part is enough to refuse it.
  EXPECT_EQ(AmountTotal(5000, -1000), std::nullopt);
  EXPECT_EQ(AmountTotal(-5000, 0), std::nullopt);
  EXPECT_EQ(AmountTotal(std::numeric_limits<int64_t>::min(), -1), std::nullopt);
  EXPECT_EQ(AmountTotalRupiah(7500, 2000), "Rp 9.500");
  EXPECT_EQ(AmountTotalRupiah(max, 1), "");
  EXPECT_EQ(AmountTotalDecimal(7500, 2000), "9500");
  EXPECT_EQ(AmountTotalDecimal(-5000, 0), "");
}

}  // namespace
}  // namespace manless
