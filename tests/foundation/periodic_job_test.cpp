/*
 * Runs PeriodicJob callbacks on an Executor whose time is a ManualClock, so a period of ten
 * seconds or a day passes only when a test advances the clock. Most tests first wait until the
 * job's timer shows up on the clock under "test.round", then advance or stop, and read the outcome
 * from a Rounds counter that the callback bumps. Checks that no round came wait 50 ms of real
 * time. The stop tests cover a job that is waiting, one that is inside a round and one that stops
 * itself.
 */
#include "foundation/periodic_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "manual_clock.h"
#include "test_files.h"

namespace manless {
namespace {

using namespace std::chrono_literals;

// Counts callbacks across threads. Tests declare it before the job, so it is destroyed after the
// job whose callback refers to it.
struct Rounds {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void Hit() {
    {
      std::lock_guard<std::mutex> l(mu);
      ++n;
    }
    cv.notify_all();
  }
  // Waits in real time, not on the ManualClock, and is satisfied by `want` or more rounds.
  bool WaitFor(int want, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, timeout, [&] { return n >= want; });
  }
  int Count() {
    std::lock_guard<std::mutex> l(mu);
    return n;
  }
};

TEST(PeriodicJobTest, EachRoundComesOnePeriodAfterTheLastOnTheClock) {
  ManualClock clock;
  Executor ex(clock);
  Rounds rounds;
  PeriodicJob job(ex, "test.round", 10s, [&](std::stop_token) { rounds.Hit(); });
  ASSERT_TRUE(clock.AwaitWait("test.round"));
  // One second short of the 10 s period; the next Advance(1s) makes it due.
  clock.Advance(9s);
  EXPECT_FALSE(rounds.WaitFor(1, 50ms)) << "a round before its period";
  clock.Advance(1s);
  ASSERT_TRUE(rounds.WaitFor(1));
  ASSERT_TRUE(clock.AwaitWait("test.round")) << "no next round set";
  clock.Advance(10s);
  ASSERT_TRUE(rounds.WaitFor(2));
  // The counter can reach 2 while the second round is still returning, so the job's own count is
  // polled.
  EXPECT_TRUE(testing::WaitUntil([&] { return job.Rounds() == 2; }));
}

TEST(PeriodicJobTest, RunAtOnceStartsWithoutWaiting) {
  ManualClock clock;
  Executor ex(clock);
  Rounds rounds;
  // The clock is never advanced here, so a hit cannot come from the 24 h timer.
  PeriodicJob job(ex, "test.round", 24h, [&](std::stop_token) { rounds.Hit(); }, {.runAtOnce = true});
  EXPECT_TRUE(rounds.WaitFor(1));
  ASSERT_TRUE(clock.AwaitWait("test.round"));
  EXPECT_EQ(rounds.Count(), 1);
}

TEST(PeriodicJobTest, StopBeforeTheFirstRoundTakesItsTimerBack) {
  ManualClock clock;
  Executor ex(clock);
  Rounds rounds;
  PeriodicJob job(ex, "test.round", 10s, [&](std::stop_token) { rounds.Hit(); });
  ASSERT_TRUE(clock.AwaitWait("test.round"));
  job.Stop();
  EXPECT_TRUE(testing::WaitUntil([&] { return !clock.Waiting("test.round"); })) << "the timer still waits";
  clock.Advance(1h);
  EXPECT_FALSE(rounds.WaitFor(1, 50ms));
}

// Stop on the test's thread while a round runs on the executor's: the round
// sees its token stopped, Stop returns only after it ended, and no round
// follows.
TEST(PeriodicJobTest, StopWaitsForTheRoundUnderWay) {
  ManualClock clock;
  Executor ex(clock);
  std::promise<void> inRound;
  std::atomic<bool> roundEnded{false};
  std::atomic<int> started{0};
  auto job = std::make_unique<PeriodicJob>(
      ex, "test.round", 1s,
      [&](std::stop_token stop) {
        // Only the first round may set the promise, since a second set_value would throw.
        if (++started == 1) inRound.set_value();
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock<std::mutex> l(mu);
        // The predicate is never true, so only the stop request ends this wait.
        cv.wait(l, stop, [] { return false; });
        std::this_thread::sleep_for(20ms);  // still running when the stop is seen
        roundEnded = true;
      },
      PeriodicJob::Options{.runAtOnce = true});
  // Without this wait, Stop could come before the round began and prove nothing.
  ASSERT_EQ(inRound.get_future().wait_for(5s), std::future_status::ready);
  job->Stop();
  EXPECT_TRUE(roundEnded.load()) << "Stop returned while the round ran";
  clock.Advance(1h);
  job.reset();
  ex.Close();
  EXPECT_EQ(started.load(), 1);
}

TEST(PeriodicJobTest, StopFromInsideItsRoundEndsTheJobWithoutWaitingForItself) {
  ManualClock clock;
  Executor ex(clock);
  Rounds rounds;
  std::unique_ptr<PeriodicJob> job;
  std::promise<void> created;
  auto ready = created.get_future().share();
  job = std::make_unique<PeriodicJob>(
      ex, "test.round", 1s,
      [&, ready](std::stop_token) {
        // With runAtOnce the round may start before make_unique's result is stored in job, so it
        // waits for the assignment.
        ready.wait();
        job->Stop();
        // Reached only if Stop returned on the round's own thread.
        rounds.Hit();
      },
      PeriodicJob::Options{.runAtOnce = true});
  created.set_value();
  ASSERT_TRUE(rounds.WaitFor(1));
  clock.Advance(1h);
  EXPECT_FALSE(rounds.WaitFor(2, 50ms));
  job.reset();
}

TEST(PeriodicJobTest, OutlivingItsExecutorIsHarmless) {
  ManualClock clock;
  auto ex = std::make_unique<Executor>(clock);
  Rounds rounds;
  PeriodicJob job(*ex, "test.round", 10s, [&](std::stop_token) { rounds.Hit(); });
  ASSERT_TRUE(clock.AwaitWait("test.round"));
  ex->Close();  // the pending timer runs with its token stopped: no round
  EXPECT_EQ(rounds.Count(), 0);
  job.Stop();  // returns: nothing runs any more
}

}  // namespace
}  // namespace manless
