/*
 * Checks an executor that runs jobs on a pool, on a blocking lane that grows up to a limit, on
 * timers and on named threads, and a serial lane that sits on top of it. Jobs run on other threads
 * and report through latches, promises and atomics captured by reference. Tests that move time use
 * a ManualClock and advance it only after the timer's named wait is listed. Jobs receive a stop
 * token that Close stops; from then on the executor takes no new work.
 */
#include "foundation/executor.h"

#include "manual_clock.h"
#include "test_files.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace manless {
namespace {

using namespace std::chrono_literals;

// Blocks jobs until the test lets them go.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock<std::mutex> l(mu);
    // The predicate also covers a job that arrives after Open: it finds open set and passes
    // without sleeping.
    cv.wait(l, [&] { return open; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> l(mu);
      open = true;
    }
    cv.notify_all();
  }
};

std::string ThreadName() {
  // Linux thread names take at most 16 bytes with the closing zero, so this buffer holds any of
  // them.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(ExecutorTest, PoolReusesItsThreadsForManyJobs) {
  Executor ex(SystemClock(), {.pool = 2});
  std::latch done(200);
  std::mutex mu;
  std::set<std::thread::id> seen;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(ex.Post([&](std::stop_token) {
      {
        std::lock_guard<std::mutex> l(mu);
        seen.insert(std::this_thread::get_id());
      }
      done.count_down();
    }));
  }
  done.wait();
  // Each job stored its id before counting down, so after the wait the set is complete and can be
  // read without the lock.
  EXPECT_LE(seen.size(), 2u);
  EXPECT_LE(ex.ThreadsStarted(), 2);
}

TEST(ExecutorTest, BlockingLaneGrowsForBlockedJobsAndReusesIdleThreads) {
  Executor ex(SystemClock(), {.pool = 1, .blockingMax = 4});
  Latch gate;
  std::latch running(4);
  std::latch ended(4);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(ex.PostBlocking([&](std::stop_token) {
      // Each job counts down and then blocks on the gate, so the latch reaches zero only when four
      // threads are inside at once. A lane with fewer threads would leave the test waiting below.
      running.count_down();
      gate.Wait();
      ended.count_down();
    }));
  }
  // All four block at once: none waits behind another.
  running.wait();
  gate.Open();
  ended.wait();
  const int started = ex.ThreadsStarted();
  EXPECT_EQ(started, 4);
  std::latch more(20);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(ex.PostBlocking([&](std::stop_token) { more.count_down(); }));
  more.wait();
  // The 20 short jobs must be served by the four threads that are idle by now; a thread started
  // for any of them would raise the count.
  EXPECT_EQ(ex.ThreadsStarted(), started);
}

TEST(ExecutorTest, BlockingLaneQueuesBeyondItsLimit) {
  Executor ex(SystemClock(), {.pool = 1, .blockingMax = 2});
  Latch gate;
  std::latch running(2);
  std::atomic<bool> third{false};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(ex.PostBlocking([&](std::stop_token) {
      running.count_down();
      gate.Wait();
    }));
  }
  std::promise<void> thirdRan;
  ASSERT_TRUE(ex.PostBlocking([&](std::stop_token) { thirdRan.set_value(); }));
  running.wait();
  auto f = thirdRan.get_future();
  // Both threads of the lane are held at the gate, so the third job can only be queued; the 50ms
  // let a wrongly started third thread show itself.
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(ex.ThreadsStarted(), 2);
  gate.Open();
  EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
}

TEST(ExecutorTest, IdleBlockingThreadsEnd) {
  // The idle limit runs on the system clock, so the 20ms are real and the test polls for the end
  // of the thread.
  Executor ex(SystemClock(), {.pool = 1, .blockingMax = 4, .blockingIdle = 20ms});
  std::promise<void> ran;
  ASSERT_TRUE(ex.PostBlocking([&](std::stop_token) { ran.set_value(); }));
  ran.get_future().wait();
  EXPECT_TRUE(testing::WaitUntil([&] { return ex.ThreadsAlive() == 0; })) << ex.ThreadsAlive() << " still alive";
  // The lane still works after its last thread went.
  std::promise<void> again;
  ASSERT_TRUE(ex.PostBlocking([&](std::stop_token) { again.set_value(); }));
  EXPECT_EQ(again.get_future().wait_for(5s), std::future_status::ready);
}

TEST(ExecutorTest, TimerRunsWhenTheClockPassesItsDelay) {
  ManualClock clock;
  Executor ex(clock);
  std::promise<void> fired;
  ASSERT_TRUE(ex.After("test.timer", 10s, [&](std::stop_token stop) {
    EXPECT_FALSE(stop.stop_requested());
    fired.set_value();
  }));
  auto f = fired.get_future();
  ASSERT_TRUE(clock.AwaitWait("test.timer"));
  clock.Advance(9s);
  // 9 s of the 10 s have passed, so the timer must still be pending.
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  clock.Advance(1s);
  EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
}

TEST(ExecutorTest, EarlierTimerAddedLaterRunsFirst) {
  ManualClock clock;
  Executor ex(clock);
  std::promise<void> late, early;
  ASSERT_TRUE(ex.After("test.late", 10s, [&](std::stop_token) { late.set_value(); }));
  ASSERT_TRUE(clock.AwaitWait("test.late"));
  // The timer thread is already waiting for the 10 s deadline. The nearer timer has to wake it,
  // which shows in its wait changing to the name test.early.
  ASSERT_TRUE(ex.After("test.early", 2s, [&](std::stop_token) { early.set_value(); }));
  ASSERT_TRUE(clock.AwaitWait("test.early"));
  clock.Advance(2s);
  EXPECT_EQ(early.get_future().wait_for(5s), std::future_status::ready);
  auto l = late.get_future();
  ASSERT_TRUE(clock.AwaitWait("test.late"));
  EXPECT_EQ(l.wait_for(20ms), std::future_status::timeout);
  // 2 s + 8 s reach the 10 s of the late timer, counted from when it was added.
  clock.Advance(8s);
  EXPECT_EQ(l.wait_for(5s), std::future_status::ready);
}

TEST(ExecutorTest, CancelledTimerNeverRunsAndTheWaitMovesOn) {
  ManualClock clock;
  Executor ex(clock);
  std::atomic<bool> cancelledRan{false};
  std::promise<void> kept;
  // Unlike After, Schedule gives back an id that Cancel can use; 0 is the id of no timer.
  const Executor::TimerId early = ex.Schedule("test.early", 1s, [&](std::stop_token) { cancelledRan = true; });
  ASSERT_NE(early, 0u);
  ASSERT_TRUE(ex.After("test.late", 5s, [&](std::stop_token) { kept.set_value(); }));
  ASSERT_TRUE(clock.AwaitWait("test.early"));
  EXPECT_TRUE(ex.Cancel(early));
  EXPECT_FALSE(ex.Cancel(early)) << "cancelled twice";
  // The timer thread now waits for the one left.
  ASSERT_TRUE(clock.AwaitWait("test.late"));
  // 5 s also passes the 1 s of the cancelled timer, so it would have run by now had it stayed in
  // the queue.
  clock.Advance(5s);
  EXPECT_EQ(kept.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(cancelledRan.load());
}

TEST(ExecutorTest, CancelAfterTheTimerFiredIsRefused) {
  ManualClock clock;
  Executor ex(clock);
  std::promise<void> fired;
  const Executor::TimerId id = ex.Schedule("test.timer", 1s, [&](std::stop_token) { fired.set_value(); });
  ASSERT_TRUE(clock.AwaitWait("test.timer"));
  clock.Advance(1s);
  ASSERT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
  // The promise is set from inside the job, so the job may still be running here. It is no longer
  // pending either way, and Cancel must not claim to have prevented it.
  EXPECT_FALSE(ex.Cancel(id));
}

TEST(ExecutorTest, NamedThreadsThatEndedAreJoinedBeforeClose) {
  Executor ex;
  for (int i = 0; i < 20; ++i) {
    auto t = ex.StartThread("short", [](std::stop_token) {});
    ASSERT_NE(t, nullptr);
    // Each thread has finished before the next start, which gives that start something to join.
    // Only the last one has no later start, hence at most one is held below.
    t->StopAndWait();
  }
  // Each start joined the ones that had ended before it (an ended thread
  // that is never joined keeps its stack).
  EXPECT_LE(ex.NamedThreadsHeld(), 1);
  EXPECT_EQ(ex.ThreadsStarted(), 20);
}

TEST(ExecutorTest, CloseRunsPendingTimersWithTheirTokenStopped) {
  ManualClock clock;
  Executor ex(clock);
  std::atomic<int> stoppedRuns{0};
  ASSERT_TRUE(ex.After("test.timer", 1h, [&](std::stop_token stop) {
    // Close does not drop a pending timer but runs its job early; the stopped token is how the job
    // tells this from a real expiry.
    if (stop.stop_requested()) ++stoppedRuns;
  }));
  ASSERT_TRUE(clock.AwaitWait("test.timer"));
  ex.Close();
  // Read straight after Close with no further waiting, so Close must have waited for the timer's
  // job.
  EXPECT_EQ(stoppedRuns.load(), 1);
  EXPECT_FALSE(ex.After("test.timer", 1s, [](std::stop_token) {}));
}

TEST(ExecutorTest, CloseStopsNamedThreadsAndJoinsEverything) {
  Executor ex;
  std::promise<std::string> name;
  std::atomic<bool> ended{false};
  auto handle = ex.StartThread("test-loop", [&](std::stop_token stop) {
    name.set_value(ThreadName());
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> l(mu);
    // The predicate is never true, so only the stop token can end this wait.
    cv.wait(l, stop, [] { return false; });
    ended = true;
  });
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(name.get_future().get(), "test-loop");
  // A running blocking job sees the stop and is waited for.
  std::latch inJob(1);
  std::atomic<bool> jobEnded{false};
  ASSERT_TRUE(ex.PostBlocking([&](std::stop_token stop) {
    inJob.count_down();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, stop, [] { return false; });
    jobEnded = true;
  }));
  // The job has to be running before Close, because a job still in the queue would never run and
  // jobEnded would stay false.
  inJob.wait();
  ex.Close();
  // Both flags are set as the last step of their threads and read here without waiting, which
  // works only if Close returns after those threads have ended.
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(jobEnded.load());
  EXPECT_TRUE(handle->Done());
  EXPECT_EQ(ex.ThreadsAlive(), 0);
  EXPECT_FALSE(ex.Post([](std::stop_token) {}));
  EXPECT_FALSE(ex.PostBlocking([](std::stop_token) {}));
  EXPECT_EQ(ex.StartThread("late", [](std::stop_token) {}), nullptr);
}

TEST(ExecutorTest, QueuedJobsNeverRunAfterClose) {
  Executor ex(SystemClock(), {.pool = 1});
  Latch gate;
  std::latch busy(1);
  std::atomic<bool> queuedRan{false};
  ASSERT_TRUE(ex.Post([&](std::stop_token) {
    busy.count_down();
    gate.Wait();
  }));
  busy.wait();
  // The only pool thread is held at the gate, so this job is sure to be still queued when Close
  // begins.
  ASSERT_TRUE(ex.Post([&](std::stop_token) { queuedRan = true; }));
  // Close waits for the running job, which waits for the gate. Called on this thread, it would
  // never return to open it.
  auto closing = std::async(std::launch::async, [&] { ex.Close(); });
  while (!ex.Closed()) std::this_thread::yield();
  // The gate may open only after Closed() is true; earlier, the freed thread could rightly take
  // the queued job before the close.
  gate.Open();
  closing.get();
  EXPECT_FALSE(queuedRan.load());
}

TEST(ExecutorTest, NamedThreadCanBeStoppedByItsOwner) {
  Executor ex;
  auto handle = ex.StartThread("test-owned", [](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, stop, [] { return false; });
  });
  ASSERT_NE(handle, nullptr);
  handle->StopAndWait();
  EXPECT_TRUE(handle->Done());
  // Stopping one named thread ends that thread alone and leaves the executor open.
  EXPECT_FALSE(ex.Closed());
}

TEST(ExecutorTest, EscapedExceptionLeavesTheThreadWorking) {
  Executor ex(SystemClock(), {.pool = 1});
  // An exception leaving a thread's function would end the whole process, so it has to be caught
  // around the job.
  ASSERT_TRUE(ex.Post([](std::stop_token) { throw std::runtime_error("job failed"); }));
  std::promise<void> next;
  ASSERT_TRUE(ex.Post([&](std::stop_token) { next.set_value(); }));
  EXPECT_EQ(next.get_future().wait_for(5s), std::future_status::ready);
  // Still one start: the same thread took the next job and was not replaced.
  EXPECT_EQ(ex.ThreadsStarted(), 1);
}

TEST(SerialLaneTest, JobsRunOneAtATimeInOrder) {
  Executor ex(SystemClock(), {.pool = 1, .blockingMax = 8});
  SerialLane lane(ex);
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::latch done(100);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(lane.Post([&, i](std::stop_token) {
      // The increment and the test act on one atomic result, so a job that enters before the other
      // has left sees 2.
      if (++inside > 1) overlap = true;
      {
        std::lock_guard<std::mutex> l(mu);
        order.push_back(i);
      }
      --inside;
      done.count_down();
    }));
  }
  done.wait();
  EXPECT_FALSE(overlap.load());
  // Matching indexes prove the order: job i must have been the one that ran at position i. The
  // jobs are all done, so the vector is read without the lock.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

}  // namespace
}  // namespace manless
