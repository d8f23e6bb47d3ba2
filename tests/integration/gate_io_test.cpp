// Gate I/O and the display through the real controller on the bench: relay
// pulses and the lamp as seen in the mirrored output word, start-up edges,
// and the display's configuration and standby screen.
#include <gtest/gtest.h>

#include "bench_fixture.h"

namespace manless::testing {
namespace {

using namespace std::chrono_literals;

using namespace bench;

TEST_F(BenchGate, LockedGateOpensAtStartWithOnePulseOfConfiguredLength) {
  MakeCloud();
  cloud->SetProperty("gate_lock_state", "lock");
  cloud->SetProperty("relay_open_duration", "300");
  BenchGpio board(proc->Root().string());
  PulseRecorder relay1(board, kRelay1);
  Start();
  ASSERT_TRUE(WaitApi()) << proc->Dump();
  ASSERT_TRUE(relay1.WaitPulses(1, 5s));
  // The pulse is 300 ms as configured, not the default 200 ms.
  EXPECT_GE(relay1.Pulses().at(0).longest, 300ms);
  EXPECT_LT(relay1.Pulses().at(0).shortest, 1s);
  int lock = proc->FindLine("[CONTROL]: Gate Lock State: lock");
  int open = proc->FindLine("[GPIO   ]: Open gate.");
  int listen = proc->FindLine("Web server listen on");
  EXPECT_GE(lock, 0);
  EXPECT_GT(open, 0);
  EXPECT_GT(listen, 0);
}

TEST_F(BenchGate, UnlockedGateLeavesRelaysLowAndLampFollowsTheArm) {
  BenchGpio board(proc->Root().string());
  // The arm is down at start: that start edge is dropped as bouncing.
  board.SetInput(kLimitDown, true);
  Start();
  ASSERT_TRUE(WaitApi()) << proc->Dump();
  const Seen start = See("limit down bouncing", 0, 5s);
  ASSERT_GE(start.line, 0) << proc->Dump();
  EXPECT_EQ(board.Outputs() & (1u << kRelay1), 0u);

  // Arm leaves the closed position and reaches the top: lamp turns green.
  LetStartupEdgesPass();
  const int moving = Mark();
  board.SetInput(kLimitDown, false);
  ASSERT_GE(See("barier opening", moving, 5s).line, 0);
  board.SetInput(kLimitUp, true);
  ASSERT_TRUE(board.WaitOutput(kRelay4, true, 5s));
  const Seen opened = See("barier opened", moving, 5s);
  ASSERT_GE(opened.line, 0);
  // Leaves the top and closes: lamp red again.
  PastWindow(opened, 500ms);
  board.SetInput(kLimitUp, false);
  ASSERT_GE(See("barier closing", moving, 5s).line, 0);
  board.SetInput(kLimitDown, true);
  ASSERT_TRUE(board.WaitOutput(kRelay4, false, 5s));
  ASSERT_GE(See("barier closed", moving, 5s).line, 0);
  // Every one of these edges reached the controller.
  EXPECT_EQ(proc->FindLine("bouncing", moving), -1) << proc->Dump();
  EXPECT_EQ(proc->FindLine("too many", moving), -1) << proc->Dump();
}

TEST_F(BenchGate, OccupiedLoopAtStartIsDroppedLaterEdgesAreSeen) {
  BenchGpio board(proc->Root().string());
  board.SetInput(kLoop1, true);
  Start();
  ASSERT_TRUE(WaitApi()) << proc->Dump();
  const Seen start = See("too many loop 1 fall detection", 0, 5s);
  ASSERT_GE(start.line, 0) << proc->Dump();
  LetStartupEdgesPass();
  const int leaving = Mark();
  board.SetInput(kLoop1, false);
  EXPECT_GE(WaitLine("loop 1 released", 5s, leaving), 0) << proc->Dump();
  // Accepted: the vehicle left without completing, the gate resets.
  EXPECT_GE(WaitLine("reset control.", 5s, leaving), 0) << proc->Dump();
  EXPECT_EQ(proc->FindLine("too many loop 1 rise detection"), -1);
}

TEST_F(BenchGate, DisplayGetsConfigurationAndStandby) {
  Start();
  ASSERT_TRUE(WaitApi()) << proc->Dump();
  ASSERT_TRUE(display->WaitForRequests("/standby", 1, 10s));
  auto configs = display->RequestsTo("/config");
  ASSERT_FALSE(configs.empty());
  auto body = nlohmann::json::parse(configs[0].body);
  EXPECT_EQ(body["mode"].is_string(), true) << configs[0].body;
  EXPECT_TRUE(body["ads_source"].is_array()) << configs[0].body;
}

TEST_F(BenchGate, DisplayThatComesUpLateStillGetsItsScreens) {
  display = std::make_unique<FakeDisplay>(/*up=*/false);
  Start();
  ASSERT_TRUE(WaitApi()) << proc->Dump();
  ASSERT_GE(WaitLine("UI Standby failed: ", 10s), 0) << proc->Dump();
  ASSERT_TRUE(display->Up());
  // The standby task retries every 30 s.
  ASSERT_TRUE(display->WaitForRequests("/standby", 1, 45s)) << proc->Dump();
  EXPECT_FALSE(display->RequestsTo("/config").empty());
}

TEST_F(BenchGate, MonitorSwitchedOffSendsNothingToTheDisplay) {
  MakeCloud();
  cloud->SetFeature("MONITOR", true, false);
  Start();
  ASSERT_TRUE(WaitApi()) << proc->Dump();
  // The last screen of start-up is the standby screen.
  ASSERT_GE(WaitLine("Monitor is disabled. skip standby request", 10s), 0) << proc->Dump();
  EXPECT_TRUE(display->Requests().empty()) << FakeDisplay::Render(display->Requests().front());
}

}  // namespace
}  // namespace manless::testing
