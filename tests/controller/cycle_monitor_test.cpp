#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <sys/resource.h>

#include "controller/cycle_monitor.h"
#include "controller_fixture.h"

namespace manless::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class CycleMonitorTest : public ::testing::Test {
 protected:
  std::unique_ptr<CycleMonitor> Make(int64_t timeoutSeconds) {
    return std::make_unique<CycleMonitor>(
        log.log(), [this] { return loop1.load(); }, [this](int64_t t) {
          alarmTimeout = t;
          ++alarms;
        },
        timeoutSeconds);
  }

  LogCapture log{"CONTROL"};
  std::atomic<bool> loop1{true};
  std::atomic<int> alarms{0};
  std::atomic<int64_t> alarmTimeout{0};
};

TEST_F(CycleMonitorTest, StopsWithinMillisecondsOfLoop1Freed) {
  auto m = Make(60);
  m->Start();
  ASSERT_TRUE(log.WaitFor("generate cycle monitor"));
  ASSERT_TRUE(m->IsRunning());

  loop1 = false;
  const auto t0 = Clock::now();
  m->Notify();
  ASSERT_TRUE(WaitUntil([&] { return !m->IsRunning(); }, 2s));
  const auto notified = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  EXPECT_TRUE(log.WaitFor("cycle monitor stopped because loop 1 no vehicle"));

  // Without a notification the monitor's own look at loop 1 catches it.
  loop1 = true;
  m->Start();
  ASSERT_TRUE(log.WaitFor("generate cycle monitor", 2));
  loop1 = false;
  const auto t1 = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return !m->IsRunning(); }, 2s));
  const auto unnotified = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();

  std::printf("cycle monitor stop after loop 1 freed: %.2f ms notified, %.2f ms by its own look\n", notified,
              unnotified);
  EXPECT_LT(notified, 100.0);
  EXPECT_LT(unnotified, 500.0);
  EXPECT_EQ(alarms, 0);
}

TEST_F(CycleMonitorTest, RaisesOneAlarmPastTimeoutAndKeepsRunning) {
  auto m = Make(1);
  m->Start();
  ASSERT_TRUE(WaitUntil([&] { return alarms.load() == 1; }, 3s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(alarms, 1);
  EXPECT_EQ(alarmTimeout, 1);
  EXPECT_TRUE(m->IsRunning());

  m->Stop("finish");
  ASSERT_TRUE(WaitUntil([&] { return !m->IsRunning(); }, 2s));
  EXPECT_TRUE(log.WaitFor("stopping cycle monitor with: finish"));
  EXPECT_TRUE(log.WaitFor("cycle monitor stopped because finish"));
}

TEST_F(CycleMonitorTest, NewStartStopsTheRunningMonitorWithRegenerate) {
  auto m = Make(1);
  m->Start();
  ASSERT_TRUE(log.WaitFor("generate cycle monitor"));
  std::this_thread::sleep_for(600ms);
  m->Start();
  EXPECT_TRUE(log.WaitFor("cycle monitor stopped because regenerate"));
  ASSERT_TRUE(log.WaitFor("generate cycle monitor", 2));
  EXPECT_TRUE(m->IsRunning());
  // The new monitor has its own full time-out: no alarm from the first one's.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(alarms, 0);
  ASSERT_TRUE(WaitUntil([&] { return alarms.load() == 1; }, 2s));
}

TEST_F(CycleMonitorTest, StopWithoutMonitorOnlyWarns) {
  auto m = Make(60);
  m->Stop("reset");
  EXPECT_TRUE(log.Has("try to stop monitor, but there is no cycle monitor running"));
  EXPECT_FALSE(m->IsRunning());
  // The new timeout applies to the next monitor.
  m->SetTimeout(1);
  m->Start();
  ASSERT_TRUE(WaitUntil([&] { return alarms.load() == 1; }, 3s));
}

TEST_F(CycleMonitorTest, CpuOfAMonitorWatchingAWaitingVehicle) {
  auto cpu = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
  };
  auto m = Make(60);
  m->Start();
  ASSERT_TRUE(log.WaitFor("generate cycle monitor"));
  const double before = cpu();
  std::this_thread::sleep_for(3s);
  const double used = cpu() - before;
  std::printf("cycle monitor alone while a vehicle waits: %.4f s CPU in 3 s = %.3f %%\n", used, 100.0 * used / 3);
  EXPECT_TRUE(m->IsRunning());
}

TEST_F(CycleMonitorTest, ShutdownEndsTheRunningMonitor) {
  auto m = Make(60);
  m->Start();
  ASSERT_TRUE(log.WaitFor("generate cycle monitor"));
  const auto t0 = Clock::now();
  m->Shutdown();
  EXPECT_FALSE(m->IsRunning());
  EXPECT_LT(Clock::now() - t0, 1s);
  m->Start();  // refused once shut down
  EXPECT_FALSE(m->IsRunning());
}

}  // namespace
}  // namespace manless::testing
