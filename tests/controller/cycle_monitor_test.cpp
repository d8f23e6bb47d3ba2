#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "controller/cycle_monitor.h"
#include "controller_fixture.h"
#include "manual_clock.h"

namespace manless::testing {
namespace {

using namespace std::chrono_literals;

class CycleMonitorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (monitor) monitor->Shutdown();
  }

  CycleMonitor& Make(int64_t timeoutSeconds) {
    monitor = std::make_unique<CycleMonitor>(
        log.log(), [this] { return loop1.load(); },
        [this](int64_t t) {
          alarmTimeout = t;
          ++alarms;
        },
        timeoutSeconds, clock);
    return *monitor;
  }
  // Moves the clock once the monitor waits on it.
  void Advance(std::chrono::milliseconds d) {
    ASSERT_TRUE(clock.AwaitWait("cycle.monitor")) << "the monitor does not wait on the clock: " << clock.Waits();
    clock.Advance(d);
  }

  ManualClock clock;
  LogCapture log{"CONTROL"};
  std::atomic<bool> loop1{true};
  std::atomic<int> alarms{0};
  std::atomic<int64_t> alarmTimeout{0};
  std::unique_ptr<CycleMonitor> monitor;
};

TEST_F(CycleMonitorTest, StopsWhenLoop1IsFreed) {
  CycleMonitor& m = Make(60);
  m.Start();
  ASSERT_TRUE(log.WaitFor("generate cycle monitor"));
  ASSERT_TRUE(m.IsRunning());

  // A notification ends it at once: the clock has not moved.
  loop1 = false;
  m.Notify();
  ASSERT_TRUE(WaitUntil([&] { return !m.IsRunning(); }));
  EXPECT_TRUE(log.WaitFor("cycle monitor stopped because loop 1 no vehicle"));

  // Without a notification the monitor's own look at loop 1, one recheck
  // period later, catches it.
  loop1 = true;
  m.Start();
  ASSERT_TRUE(log.WaitFor("generate cycle monitor", 2));
  loop1 = false;
  Advance(CycleMonitor::kDefaultRecheck - 1ms);
  EXPECT_TRUE(m.IsRunning());
  clock.Advance(1ms);
  ASSERT_TRUE(WaitUntil([&] { return !m.IsRunning(); }));
  EXPECT_TRUE(log.WaitFor("cycle monitor stopped because loop 1 no vehicle", 2));
  EXPECT_EQ(alarms, 0);
}

TEST_F(CycleMonitorTest, RaisesOneAlarmPastTimeoutAndKeepsRunning) {
  CycleMonitor& m = Make(1);
  m.Start();
  Advance(999ms);
  EXPECT_EQ(alarms, 0);
  clock.Advance(1ms);
  ASSERT_TRUE(WaitUntil([&] { return alarms.load() == 1; }));
  for (int i = 0; i < 3; ++i) Advance(500ms);
  EXPECT_EQ(alarms, 1);
  EXPECT_EQ(alarmTimeout, 1);
  EXPECT_TRUE(m.IsRunning());

  m.Stop("finish");
  ASSERT_TRUE(WaitUntil([&] { return !m.IsRunning(); }));
  EXPECT_TRUE(log.WaitFor("stopping cycle monitor with: finish"));
  EXPECT_TRUE(log.WaitFor("cycle monitor stopped because finish"));
}

TEST_F(CycleMonitorTest, NewStartStopsTheRunningMonitorWithRegenerate) {
  CycleMonitor& m = Make(1);
  m.Start();
  ASSERT_TRUE(log.WaitFor("generate cycle monitor"));
  Advance(600ms);
  m.Start();
  EXPECT_TRUE(log.WaitFor("cycle monitor stopped because regenerate"));
  ASSERT_TRUE(log.WaitFor("generate cycle monitor", 2));
  EXPECT_TRUE(m.IsRunning());
  // The new monitor has its own full time-out: the first one's passes
  // without an alarm, the new one's raises it.
  Advance(999ms);
  EXPECT_EQ(alarms, 0);
  clock.Advance(1ms);
  ASSERT_TRUE(WaitUntil([&] { return alarms.load() == 1; }));
}

TEST_F(CycleMonitorTest, StopWithoutMonitorOnlyWarns) {
  CycleMonitor& m = Make(60);
  m.Stop("reset");
  EXPECT_TRUE(log.Has("try to stop monitor, but there is no cycle monitor running"));
  EXPECT_FALSE(m.IsRunning());
  // The new timeout applies to the next monitor.
  m.SetTimeout(1);
  m.Start();
  Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return alarms.load() == 1; }));
  EXPECT_EQ(alarmTimeout, 1);
}

TEST_F(CycleMonitorTest, ShutdownEndsTheRunningMonitor) {
  CycleMonitor& m = Make(60);
  m.Start();
  ASSERT_TRUE(log.WaitFor("generate cycle monitor"));
  // Returns without the clock moving: the monitor is woken, not waited out.
  m.Shutdown();
  EXPECT_FALSE(m.IsRunning());
  EXPECT_TRUE(log.Has("cycle monitor stopped because shutdown"));
  m.Start();  // refused once shut down
  EXPECT_FALSE(m.IsRunning());
}

}  // namespace
}  // namespace manless::testing
