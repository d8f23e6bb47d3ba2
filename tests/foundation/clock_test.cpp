#include "foundation/clock.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace manless {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, SleepEndsOnlyWhenTheClockPassesItsDeadline) {
  ManualClock clock;
  auto done = std::async(std::launch::async, [&] { clock.SleepFor(10s); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(9s);
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  clock.Advance(1s);
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST(ManualClockTest, StopEndsASleepAtOnce) {
  ManualClock clock;
  std::stop_source stop;
  auto slept = std::async(std::launch::async, [&] { return clock.SleepFor(stop.get_token(), 1h); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  stop.request_stop();
  ASSERT_EQ(slept.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(slept.get());
}

TEST(ManualClockTest, PredicateWakesAWaiterBeforeItsDeadline) {
  ManualClock clock;
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  auto got = std::async(std::launch::async, [&] {
    std::unique_lock<std::mutex> l(mu);
    return clock.WaitFor(l, cv, {}, 1h, [&] { return ready; });
  });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  {
    std::lock_guard<std::mutex> l(mu);
    ready = true;
  }
  cv.notify_all();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(got.get());
}

TEST(ManualClockTest, WallTimeMovesWithTheSteadyTime) {
  ManualClock clock;
  const auto wall = clock.WallNow();
  const auto steady = clock.Now();
  clock.Advance(90min);
  EXPECT_EQ(clock.WallNow() - wall, 90min);
  EXPECT_EQ(clock.Now() - steady, 90min);
}

}  // namespace
}  // namespace manless
