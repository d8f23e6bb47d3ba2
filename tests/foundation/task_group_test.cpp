#include "foundation/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "foundation/executor.h"
#include "test_files.h"

namespace manless {
namespace {

using namespace std::chrono_literals;

// The owner's destructor runs on one thread while its task is still working
// on another: the destructor must return only after the task has returned.
TEST(TaskGroupTest, DestructionWaitsForARunningTask) {
  Executor executor;
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> stopSeen{false};
  std::atomic<bool> taskReturned{false};
  auto group = std::make_unique<TaskGroup>(executor);
  ASSERT_TRUE(group->Spawn([&](std::stop_token stop) {
    started.set_value();
    released.wait();
    stopSeen = stop.stop_requested();
    taskReturned = true;
  }));
  started.get_future().wait();

  std::promise<int> ownerTid;
  std::atomic<bool> destroyed{false};
  std::thread owner([&] {
    ownerTid.set_value(testing::CurrentThreadId());
    group.reset();
    destroyed = true;
  });
  const int tid = ownerTid.get_future().get();
  // The destructor is blocked in its wait (a destructor that did not wait
  // would have returned and ended the thread instead).
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::ThreadBlocked(tid); }));
  EXPECT_FALSE(destroyed);
  EXPECT_FALSE(taskReturned);
  release.set_value();
  owner.join();
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(taskReturned);
  EXPECT_TRUE(stopSeen);  // the destructor asked the task to stop first
  executor.Close();
}

TEST(TaskGroupTest, RefusesTasksOnceStoppedAndWaitIdleSeesTheEnd) {
  Executor executor;
  TaskGroup group(executor);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(group.Spawn([released](std::stop_token) { released.wait(); }));
  EXPECT_FALSE(group.WaitIdle(50ms));
  EXPECT_FALSE(group.Idle());
  release.set_value();
  EXPECT_TRUE(group.WaitIdle(5s));

  group.StopAndWait();
  std::atomic<bool> ran{false};
  EXPECT_FALSE(group.Spawn([&](std::stop_token) { ran = true; }));
  executor.Close();
  EXPECT_FALSE(ran);
}

// A group whose executor closed before the task ran: the dropped task no
// longer counts, so the owner's wait ends.
TEST(TaskGroupTest, TaskDroppedByAClosedExecutorLeavesTheGroupIdle) {
  Executor executor;
  executor.Close();
  TaskGroup group(executor);
  EXPECT_FALSE(group.Spawn([](std::stop_token) {}));
  EXPECT_TRUE(group.WaitIdle(5s));
}

}  // namespace
}  // namespace manless
