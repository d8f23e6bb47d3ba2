// A call's task on the blocking lane, waited for like a joined thread.
#include "intercom/blocking_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "test_files.h"

namespace manless::testing {
namespace {

using namespace std::chrono_literals;

TEST(BlockingJob, WaitReturnsOnceTheJobHasRun) {
  Executor executor;
  std::atomic<bool> release{false}, ran{false};
  auto job = BlockingJob::Post(executor, [&](std::stop_token) {
    release.wait(false);
    ran = true;
  });
  ASSERT_NE(job, nullptr);
  auto waited = std::async(std::launch::async, [&] { job->Wait(); });
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  release = true;
  release.notify_all();
  EXPECT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(ran);
}

// A job still queued when the executor closes never runs; its waiter is not
// left waiting for it.
TEST(BlockingJob, AJobDroppedByTheClosingExecutorReleasesItsWaiter) {
  Executor executor(SystemClock(), ExecutorLimits{.pool = 1, .blockingMax = 1});
  std::atomic<bool> busy{false};
  auto first = BlockingJob::Post(executor, [&](std::stop_token stop) {
    busy = true;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, stop, [] { return false; });
    // Close marks the lane closed just after it stops the jobs: this lane's
    // only thread must not come back for the queued job before that.
    std::this_thread::sleep_for(200ms);
  });
  ASSERT_TRUE(WaitUntil([&] { return busy.load(); }));
  std::atomic<bool> ran{false};
  auto queued = BlockingJob::Post(executor, [&](std::stop_token) { ran = true; });
  ASSERT_NE(queued, nullptr);
  auto waited = std::async(std::launch::async, [&] { queued->Wait(); });
  executor.Close();
  EXPECT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(ran);
  EXPECT_EQ(BlockingJob::Post(executor, [](std::stop_token) {}), nullptr);
}

}  // namespace
}  // namespace manless::testing
