/*
 * Checks the helpers that read and write gate times and turn two of them into an Indonesian
 * duration text. getDuration depends on parseTime for both ends, so the limits on what can be read
 * also decide when a duration comes out empty.
 */
#include <gtest/gtest.h>

#include "controller/time_helpers.h"
#include "test_files.h"

namespace manless {
namespace {

// Days and hours appear only when the stay is long enough, minutes and seconds with three decimals
// in each case. From 08:00:00 to 10:01:00 is 121 minutes, hence "2 jam 1 menit 0.000 detik". The
// 2024 case is 26 hours because 29 February lies between, hence "1 hari 2 jam".
TEST(GetDuration, FormatsByLargestUnit) {
  struct Case {
    const char* in;
    const char* out;
    const char* want;
  } cases[] = {
      {"2025-01-01 10:00:00", "2025-01-01 10:05:03.250", "5 menit 3.250 detik"},
      {"2025-01-01 08:00:00", "2025-01-01 10:01:00", "2 jam 1 menit 0.000 detik"},
      {"2025-01-01 08:00:00", "2025-01-03 11:00:00", "2 hari 3 jam 0 menit 0.000 detik"},
      {"2025-01-01 10:00:00.5", "2025-01-01 10:00:01", "0 menit 0.500 detik"},
      {"2025-01-01 10:00:00.0041", "2025-01-01 10:00:00.0091", "0 menit 0.005 detik"},
      // Across a month end and a leap day.
      {"2024-02-28 23:00:00", "2024-03-01 01:00:00", "1 hari 2 jam 0 menit 0.000 detik"},
  };
  for (const Case& c : cases) EXPECT_EQ(getDuration(c.in, c.out), c.want) << c.in << " -> " << c.out;
}

TEST(GetDuration, UnreadableTimeGivesEmptyText) {
  // No logger is passed here: the argument is optional, and the result is empty text either way.
  EXPECT_EQ(getDuration("", "2025-01-01 10:00:00"), "");
  EXPECT_EQ(getDuration("2025-01-01 10:00:00", "yesterday"), "");
}

// Dates outside the range the nanosecond clock holds are unreadable, so no
// duration is computed from them; inside it the widest stay still fits.
TEST(GetDuration, DatesOutsideTheRangeAreUnreadable) {
  testing::LogCapture log("TIME");
  EXPECT_EQ(getDuration("0001-01-01 00:00:00", "2025-01-01 10:00:00", log.log().get()), "");
  EXPECT_EQ(getDuration("2025-01-01 10:00:00", "9999-12-31 23:59:59", log.log().get()), "");
  EXPECT_EQ(getDuration("1969-12-31 23:59:59", "2025-01-01 10:00:00"), "");
  EXPECT_EQ(getDuration("2025-01-01 10:00:00", "2201-01-01 00:00:00"), "");
  EXPECT_TRUE(log.Has("Fail to parse time IN"));
  EXPECT_TRUE(log.Has("Fail to parse time OUT"));
  // The range runs over 231 years: 231 * 365 + 56 leap days = 84371 days, less the final
  // millisecond, which leaves 84370 full days.
  EXPECT_EQ(getDuration("1970-01-01 00:00:00", "2200-12-31 23:59:59.999"),
            "84370 hari 23 jam 59 menit 59.999 detik");
}

TEST(ParseTime, ReadsFractionsOfAnyLength) {
  auto [a, errA] = parseTime("2025-01-01 10:00:00.123456789123");
  auto [b, errB] = parseTime("2025-01-01 10:00:00");
  ASSERT_FALSE(errA);
  ASSERT_FALSE(errB);
  // Twelve digits go in and nine count: the difference is 123456789 ns, and the last three digits
  // have no effect.
  EXPECT_EQ((a - b).count(), 123456789);
}

TEST(ParseTime, RefusesMalformedText) {
  for (const char* bad : {"", "2025-01-01", "2025-01-01T10:00:00", "2025-13-01 10:00:00", "2025-02-30 10:00:00",
                          "2025-01-01 24:00:00", "2025-01-01 10:00:00.", "2025-01-01 10:00:00.5x",
                          "2025-01-01 10:00:00 ", "25-01-01 10:00:00"}) {
    auto [t, err] = parseTime(bad);
    ASSERT_TRUE(err) << bad;
    // The message quotes the input unchanged, even when it is empty.
    EXPECT_EQ(*err, std::string("error parsing time string: ") + bad);
  }
}

TEST(GetTimeStr, HasNoFraction) {
  const std::string now = getTimeStr();
  // "2025-01-01 10:00:00" has 19 characters; a fraction would make the text longer. The next check
  // reads it back with parseTime.
  ASSERT_EQ(now.size(), 19u) << now;
  EXPECT_FALSE(parseTime(now).second);
}

}  // namespace
}  // namespace manless
