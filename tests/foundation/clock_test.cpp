/*
 * Checks a clock whose time the test moves with Advance. Apart from the wall time test, each test
 * lets a second thread wait on the clock, has AwaitWait confirm that the named wait is listed, and
 * only then advances, stops or notifies. Advancing sooner would move the start of a relative wait
 * and with it the deadline. The limits given to futures, and the 20ms ones given to AwaitWait, are
 * real time.
 */
#include "foundation/clock.h"

#include "manual_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <utility>
#include <thread>

namespace manless {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, SleepEndsOnlyWhenTheClockPassesItsDeadline) {
  ManualClock clock;
  auto done = std::async(std::launch::async, [&] { clock.SleepFor("test.sleep", 10s); });
  ASSERT_TRUE(clock.AwaitWait("test.sleep"));
  clock.Advance(9s);
  // 9 s of the 10 s have passed; the real 50ms gives a sleep that ends too early time to show
  // itself.
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  clock.Advance(1s);
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST(ManualClockTest, StopEndsASleepAtOnce) {
  ManualClock clock;
  std::stop_source stop;
  auto slept = std::async(std::launch::async, [&] { return clock.SleepFor("test.sleep", stop.get_token(), 1h); });
  ASSERT_TRUE(clock.AwaitWait("test.sleep"));
  stop.request_stop();
  ASSERT_EQ(slept.wait_for(5s), std::future_status::ready);
  // False means the stop ended the sleep and not the deadline, which is still an hour away.
  EXPECT_FALSE(slept.get());
  EXPECT_TRUE(clock.Idle());
}

TEST(ManualClockTest, PredicateWakesAWaiterBeforeItsDeadline) {
  ManualClock clock;
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  auto got = std::async(std::launch::async, [&] {
    std::unique_lock<std::mutex> l(mu);
    // The empty token can never be stopped and the clock is not advanced, so only the predicate
    // can end this wait.
    return clock.WaitFor("test.wait", l, cv, {}, 1h, [&] { return ready; });
  });
  ASSERT_TRUE(clock.AwaitWait("test.wait"));
  {
    // Holding mu keeps the change from falling between the waiter's check of ready and its going
    // to sleep, where the notification would be lost.
    std::lock_guard<std::mutex> l(mu);
    ready = true;
  }
  cv.notify_all();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(got.get());
}

// A test finds the wait it means by its name (and, where it matters, its
// deadline), whatever else waits on the clock.
TEST(ManualClockTest, WaitsAreFoundByNameAndDeadline) {
  ManualClock clock;
  EXPECT_TRUE(clock.Idle());
  const auto start = clock.Now();
  std::jthread other([&](std::stop_token stop) { (void)clock.SleepFor("test.other", stop, 1h); });
  ASSERT_TRUE(clock.AwaitWait("test.other"));
  EXPECT_FALSE(clock.Waiting("test.mine"));
  EXPECT_FALSE(clock.AwaitWait("test.mine", 20ms)) << "another name matched";
  // The wait ends at start + 1h, so asking for start + 2h must time out although the name fits.
  EXPECT_FALSE(clock.AwaitWait("test.other", start + 2h, 20ms)) << "another deadline matched";
  EXPECT_TRUE(clock.AwaitWait("test.other", start + 1h));
  EXPECT_FALSE(clock.Idle());
  EXPECT_EQ(clock.Waits(), "test.other (+3600000 ms)");

  std::jthread mine([&](std::stop_token stop) { (void)clock.SleepFor("test.mine", stop, 1h); });
  EXPECT_TRUE(clock.AwaitWait("test.mine"));
  other.request_stop();
  // The sleeping thread takes its own wait off the clock, so it must have ended before the list is
  // checked.
  other.join();
  EXPECT_FALSE(clock.Waiting("test.other"));
  EXPECT_TRUE(clock.Waiting("test.mine"));
  mine.request_stop();
  mine.join();
  EXPECT_TRUE(clock.Idle());
  EXPECT_EQ(clock.Waits(), "no wait");
}

// A wait whose deadline the clock has passed is on its way out: it is not
// the wait a test advancing the clock again is looking for.
TEST(ManualClockTest, WaitPastItsDeadlineIsNotWaitingAnyMore) {
  ManualClock clock;
  const auto deadline = clock.Now() + 1s;
  std::promise<void> lookingSignal;
  std::future<void> looking = lookingSignal.get_future();
  std::atomic<bool> release{false};
  std::jthread task([&](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> l(mu);
    bool signalled = false;
    // Keeps the wait listed once its deadline has passed, until released.
    (void)clock.WaitUntil("test.round", l, cv, stop, deadline, [&] {
      if (clock.Now() < deadline) return false;
      // The exchange lets only the first look past the deadline set the promise; a second
      // set_value would throw.
      if (!std::exchange(signalled, true)) lookingSignal.set_value();
      release.wait(false);
      return false;
    });
  });
  // Declared after task and so destroyed before it: the flag is set before the jthread joins, even
  // when an ASSERT leaves the test early. Otherwise the join would hang, since the blocked
  // predicate does not look at the stop token.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() {
      flag = true;
      flag.notify_all();
    }
  } releaseAtTheEnd{release};
  ASSERT_TRUE(clock.AwaitWait("test.round"));
  clock.Advance(1s);
  ASSERT_EQ(looking.wait_for(5s), std::future_status::ready) << "the wait never saw its deadline pass";
  EXPECT_FALSE(clock.Idle()) << "the wait is still listed";
  EXPECT_FALSE(clock.Waiting("test.round"));
  EXPECT_FALSE(clock.AwaitWait("test.round", 20ms));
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
