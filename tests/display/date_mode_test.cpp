/*
 * Checks the display's date text, its dark and light mode by time of day, the advertising window,
 * and the watcher that keeps the mode current. The pure functions are tested with tables, using
 * times placed on today's local date. The advertising tests pass a Gate through RefreshAdsConfig
 * and ask the display client which ads apply at a moment. The watcher tests run its thread against
 * a clock the test controls: a changed mode must send a configuration and then redraw the last
 * screen.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <mutex>

#include "display/date_text.h"
#include "display/mode_ads.h"
#include "fake_display.h"
#include "test_util.h"

namespace manless {
namespace {

using namespace std::chrono_literals;

// A local time today at hh:mm:ss.
SysTime todayAt(int h, int m, int s) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  // Lets mktime work out whether daylight saving applies at that time, instead of trusting the
  // flag for the current moment.
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

// A fraction is dropped without rounding up the second, and a one-digit hour is accepted and
// padded: "7:05:00" becomes "07:05:00".
TEST(FormatDateToMonthName, ReadsGateTimesIntoIndonesianText) {
  struct Case {
    const char* input;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"2025-03-05 07:15:02.5", "05 Maret 2025 | 07:15:02"},
           {"2025-12-31 23:59:59", "31 Desember 2025 | 23:59:59"},
           {"2025-01-01 00:00:00", "01 Januari 2025 | 00:00:00"},
           {"2024-02-29 12:00:00.123", "29 Februari 2024 | 12:00:00"},
           {"2025-04-30 01:02:03", "30 April 2025 | 01:02:03"},
           {"2025-05-09 10:00:00", "09 Mei 2025 | 10:00:00"},
           {"2025-06-09 10:00:00", "09 Juni 2025 | 10:00:00"},
           {"2025-07-09 10:00:00", "09 Juli 2025 | 10:00:00"},
           {"2025-08-17 10:00:00", "17 Agustus 2025 | 10:00:00"},
           {"2025-09-09 10:00:00", "09 September 2025 | 10:00:00"},
           {"2025-10-09 10:00:00", "09 Oktober 2025 | 10:00:00"},
           {"2025-11-09 10:00:00", "09 November 2025 | 10:00:00"},
           {"2025-11-09 7:05:00", "09 November 2025 | 07:05:00"},
       }) {
    SCOPED_TRACE(c.input);
    auto [text, err] = FormatDateToMonthName(c.input);
    EXPECT_EQ(err, std::nullopt);
    EXPECT_EQ(text, c.want);
  }
}

// Days are checked against the real calendar: 29 February is refused for 2025 although the test
// above accepts it for 2024. A failure also leaves the text empty.
TEST(FormatDateToMonthName, RejectsWhatIsNotAGateTime) {
  for (const char* input : {"", "not a date", "2025-13-01 00:00:00", "2025-00-10 00:00:00", "2025-02-29 00:00:00",
                            "2025-04-31 00:00:00", "2025-03-05T07:15:02", "2025-03-05 07:15:02 WIB",
                            "2025-03-05 24:00:00", "2025-03-05 07:60:00", "2025-03-05 07:15", "25-03-05 07:15:02",
                            "05-03-2025 07:15:02", "2025-03-05 07:15:02."}) {
    SCOPED_TRACE(input);
    auto [text, err] = FormatDateToMonthName(input);
    EXPECT_TRUE(err);
    EXPECT_EQ(text, "");
  }
}

TEST(ModeRange, ParseTimeRangePlacesBothTimesOnToday) {
  auto [r, err] = parseTimeRange("18:00:00 - 04:59:59");
  ASSERT_EQ(err, std::nullopt);
  EXPECT_EQ(r.start, todayAt(18, 0, 0));
  // The end is not moved to the next day, so here it lies before the start. That order is what
  // marks a range across midnight.
  EXPECT_EQ(r.end, todayAt(4, 59, 59));
}

// The separator is a hyphen with a space on both sides and must occur exactly once. A well-split
// range with an unreadable time fails too, but only the presence of an error is checked for it.
TEST(ModeRange, ParseTimeRangeRefusesOtherForms) {
  struct Case {
    const char* range;
    const char* error;  // exact text, or empty for any error
  };
  for (const Case& c : std::vector<Case>{{"", "invalid range format"},
                                         {"18:00:00", "invalid range format"},
                                         {"18:00:00-04:59:59", "invalid range format"},
                                         {"18:00:00 - 04:59:59 - 06:00:00", "invalid range format"},
                                         {"18:00 - 04:59:59", ""},
                                         {"18:00:00 - late", ""},
                                         {"25:00:00 - 04:59:59", ""}}) {
    SCOPED_TRACE(c.range);
    auto [r, err] = parseTimeRange(c.range);
    ASSERT_TRUE(err);
    // An empty expected text means that any error will do.
    if (*c.error) {
      EXPECT_EQ(*err, c.error);
    }
  }
}

// Both ends belong to the dark period: with "18:00:00 - 04:59:59", 04:59:59 is dark and 05:00:00
// is light. A range that cannot be read gives "light" at whatever time is asked.
TEST(ModeRange, CurrentModeByTimeOfDay) {
  struct Case {
    const char* range;
    int h, m, s;
    const char* mode;
  };
  for (const Case& c : std::vector<Case>{
           {"18:00:00 - 04:59:59", 4, 59, 59, "dark"},
           {"18:00:00 - 04:59:59", 5, 0, 0, "light"},
           {"18:00:00 - 04:59:59", 17, 59, 59, "light"},
           {"18:00:00 - 04:59:59", 18, 0, 0, "dark"},
           {"18:00:00 - 04:59:59", 23, 59, 59, "dark"},
           {"18:00:00 - 04:59:59", 0, 0, 0, "dark"},
           {"18:00:00 - 04:59:59", 12, 0, 0, "light"},
           {"08:00:00 - 17:00:00", 12, 0, 0, "dark"},
           {"08:00:00 - 17:00:00", 8, 0, 0, "dark"},
           {"08:00:00 - 17:00:00", 17, 0, 0, "dark"},
           {"08:00:00 - 17:00:00", 7, 59, 59, "light"},
           {"08:00:00 - 17:00:00", 17, 0, 1, "light"},
           {"08:00:00 - 17:00:00", 23, 0, 0, "light"},
           {"garbage", 12, 0, 0, "light"},
           {"garbage", 23, 0, 0, "light"},
           {"", 2, 0, 0, "light"},
       }) {
    SCOPED_TRACE(std::string(c.range) + " at " + std::to_string(c.h) + ":" + std::to_string(c.m) + ":" +
                 std::to_string(c.s));
    EXPECT_EQ(GetCurrentMode(c.range, todayAt(c.h, c.m, c.s)), c.mode);
  }
}

TEST(ModeRange, IsNowInRangeAcrossMidnight) {
  // All the times share one date, so 01:00 lies before the start at 22:00. It is still in range
  // because it is not later than the end at 02:00.
  SysTime start = todayAt(22, 0, 0), end = todayAt(2, 0, 0);
  EXPECT_TRUE(isNowInRange(todayAt(22, 0, 0), start, end));
  EXPECT_TRUE(isNowInRange(todayAt(1, 0, 0), start, end));
  EXPECT_FALSE(isNowInRange(todayAt(2, 0, 1), start, end));
  EXPECT_FALSE(isNowInRange(todayAt(21, 59, 59), start, end));
  // Equal ends count as a range across midnight: always in.
  EXPECT_TRUE(isNowInRange(todayAt(9, 0, 0), todayAt(6, 0, 0), todayAt(6, 0, 0)));
}

TEST(Ads, DatesReadAsUtc) {
  auto [t, err] = parseAdsDate("01-01-2025 01:00:00");
  ASSERT_EQ(err, std::nullopt);
  // Midnight UTC on 1 January 2025 is 1735689600, and one hour adds 3600. A local reading would
  // differ wherever the zone is not UTC.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(t), 1735693200);
  for (const char* bad : {"2025-01-01 01:00:00", "31-02-2025 00:00:00", "", "01-01-2025",
                          // years the clock cannot hold
                          "31-12-9999 23:59:59", "01-01-0001 00:00:00"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(parseAdsDate(bad).err);
  }
}

class AdsConfigTest : public testing::DisplayClientTest {};

TEST_F(AdsConfigTest, LoadsDefaultAndTimedAdsWithTheirWindow) {
  Gate gate;
  gate.AdsStartDate = "01-01-2025 01:00:00";
  gate.AdsStopDate = "31-12-2025 23:59:59";
  gate.DefaultAdsUrl = "http://cloud/ads-banner/default_ads.jpg";
  gate.TimedAdsUrl = {"http://cloud/ads-banner/a.jpg"};
  RefreshAdsConfig(ui, gate, logs.log());
  // The day comes first in these dates, so this is 15 June, well within the window; the next one
  // lies just past its end.
  SysTime inside = parseAdsDate("15-06-2025 00:00:00").value;
  SysTime after = parseAdsDate("01-01-2026 00:00:00").value;
  EXPECT_EQ(ui.GetCurrentAds(inside), std::vector<std::string>{"http://cloud/ads-banner/a.jpg"});
  EXPECT_EQ(ui.GetCurrentAds(after), std::vector<std::string>{"http://cloud/ads-banner/default_ads.jpg"});
  // A configuration that reads without errors logs nothing.
  EXPECT_TRUE(logs.Messages().empty());
}

TEST_F(AdsConfigTest, EmptyGateValuesLeaveTheCurrentAds) {
  SysTime now = std::chrono::system_clock::now();
  ui.SetDefaultAds("http://old/default.jpg");
  // The window reaches one hour either side of now, so the two lookups below fall inside it and
  // outside it.
  ui.SetAdsSource({"http://old/a.jpg"}, now - 1h, now + 1h);
  Gate gate;
  // These dates are readable, but the gate names no timed ads. The old window must stay: had the
  // new one been taken, the lookup at now would give the default.
  gate.AdsStartDate = "01-01-2025 01:00:00";
  gate.AdsStopDate = "01-01-2025 02:00:00";
  RefreshAdsConfig(ui, gate, logs.log());
  EXPECT_EQ(ui.GetCurrentAds(now), std::vector<std::string>{"http://old/a.jpg"});
  EXPECT_EQ(ui.GetCurrentAds(now + 2h), std::vector<std::string>{"http://old/default.jpg"});
}

TEST_F(AdsConfigTest, UnreadableBoundsAreLoggedAndBecomeZeroTime) {
  Gate gate;
  gate.AdsStartDate = "bad";
  // Far enough ahead that the window is open at the real current time, which GetCurrentAds uses
  // when given none.
  gate.AdsStopDate = "31-12-2099 23:59:59";
  gate.TimedAdsUrl = {"http://cloud/ads-banner/a.jpg"};
  RefreshAdsConfig(ui, gate, logs.log());
  // A zero start opens the window from the beginning of time.
  EXPECT_EQ(ui.GetCurrentAds(), std::vector<std::string>{"http://cloud/ads-banner/a.jpg"});
  EXPECT_TRUE(logs.HasPrefix("ads_start_date invalid:parsing time"));

  gate.AdsStartDate = "01-01-2025 01:00:00";
  gate.AdsStopDate = "soon";
  RefreshAdsConfig(ui, gate, logs.log());
  // A zero end closes it: the default ad (none here) is shown.
  EXPECT_EQ(ui.GetCurrentAds(), std::vector<std::string>{""});
  EXPECT_TRUE(logs.HasPrefix("ads_stop_date invalid:parsing time"));
}

// A clock the test moves, which also counts the watcher's rounds.
class TestClock {
 public:
  explicit TestClock(SysTime t) : t_(t) {}
  // Called from the watcher's thread. Counting and waking under the lock means that WaitRounds
  // cannot miss a read.
  SysTime Now() {
    std::lock_guard<std::mutex> l(mu_);
    ++reads_;
    cv_.notify_all();
    return t_;
  }
  // Does not count as a read, so moving the clock does not pass for a watcher round.
  void Set(SysTime t) {
    std::lock_guard<std::mutex> l(mu_);
    t_ = t;
  }
  // Waits until the clock was read `n` more times than now.
  bool WaitRounds(int n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(mu_);
    // Taken relative to the current count, so that reads made before the call do not satisfy the
    // wait.
    int target = reads_ + n;
    return cv_.wait_for(l, timeout, [&] { return reads_ >= target; });
  }

 private:
  // Guards t_ and reads_, which the test and the watcher's thread both use.
  std::mutex mu_;
  std::condition_variable cv_;
  SysTime t_;
  int reads_ = 0;
};

class ModeWatcherTest : public AdsConfigTest {};

TEST_F(ModeWatcherTest, SendsConfigAndRedrawsOnEveryModeChangeOnly) {
  TestClock clock(todayAt(20, 0, 0));
  // Guards range, because the watcher calls darkRange from its own thread while the test changes
  // it.
  std::mutex rangeMu;
  std::string range = "18:00:00 - 04:59:59";
  auto darkRange = [&] {
    std::lock_guard<std::mutex> l(rangeMu);
    return range;
  };
  (void)ui.GateOut(testing::FullGateOut());
  // The first screen, kept so that each redraw can be compared with it byte for byte.
  std::string shown = display.RequestsTo("/gate_out").at(0).body;

  auto watcher = StartModeWatcher(ui, darkRange,
                                  {.interval = 20ms, .now = [&] { return clock.Now(); }, .log = logs.log()});
  // The mode is set before StartModeWatcher returns; the requests follow from the first round.
  EXPECT_EQ(ui.GetMode(), "dark");
  ASSERT_TRUE(display.WaitForRequests("/gate_out", 2, 5s));
  auto configs = display.RequestsTo("/config");
  // The configuration has already arrived when the redraw does, so the screen is drawn again under
  // the new mode.
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_NE(configs[0].body.find(R"("mode":"dark")"), std::string::npos);
  EXPECT_EQ(display.RequestsTo("/gate_out").at(1).body, shown);
  EXPECT_EQ(ui.GetMode(), "dark");
  EXPECT_TRUE(logs.Has("UI mode updated to:dark"));

  // Same mode for several rounds: nothing more is sent.
  ASSERT_TRUE(clock.WaitRounds(5, 5s));
  EXPECT_EQ(display.RequestsTo("/config").size(), 1u);

  // 09:00 lies outside "18:00:00 - 04:59:59", so the mode turns to light.
  clock.Set(todayAt(9, 0, 0));
  ASSERT_TRUE(display.WaitForRequests("/config", 2, 5s));
  ASSERT_TRUE(display.WaitForRequests("/gate_out", 3, 5s));
  EXPECT_NE(display.RequestsTo("/config").at(1).body.find(R"("mode":"light")"), std::string::npos);
  EXPECT_EQ(display.RequestsTo("/gate_out").at(2).body, shown);

  // The range is read again every round: a new dark period applies at once.
  {
    std::lock_guard<std::mutex> l(rangeMu);
    // The clock stays at 09:00, which the new range includes. Only the changed range can turn the
    // mode back to dark.
    range = "08:00:00 - 17:00:00";
  }
  ASSERT_TRUE(display.WaitForRequests("/config", 3, 5s));
  EXPECT_NE(display.RequestsTo("/config").at(2).body.find(R"("mode":"dark")"), std::string::npos);
  // Ends the thread while the clock and the range it reads still exist.
  watcher->Stop();
}

TEST_F(ModeWatcherTest, SetsTheModeAtOnceAndSendsOnlyAfterAnInterval) {
  // Start-up sends its own configuration and standby right after starting the
  // watcher; they already carry the mode, and the watcher does not race them.
  SysTime night = todayAt(20, 0, 0);
  // An interval of 10 s keeps the first round from falling inside this test.
  auto watcher = StartModeWatcher(ui, [] { return std::string("18:00:00 - 04:59:59"); },
                                  {.interval = 10s, .now = [night] { return night; }, .log = logs.log()});
  EXPECT_EQ(ui.GetMode(), "dark");
  (void)ui.Config();
  // The one request is the test's own call; the watcher has sent none.
  ASSERT_EQ(display.RequestsTo("/config").size(), 1u);
  EXPECT_NE(display.RequestsTo("/config")[0].body.find(R"("mode":"dark")"), std::string::npos);
  // Stopping while it waits for its first round ends it at once.
  auto started = std::chrono::steady_clock::now();
  watcher.reset();
  // Well below the 10 s interval, so the stop must have interrupted the wait and not sat it out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(display.RequestsTo("/config").size(), 1u);
  // Setting the mode at the start is not logged as an update.
  EXPECT_FALSE(logs.HasPrefix("UI mode updated to:"));
}

}  // namespace
}  // namespace manless
