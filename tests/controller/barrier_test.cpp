#include <gtest/gtest.h>

#include "controller_fixture.h"
#include "peripherals/audio/prompts.h"

namespace manless::testing {
namespace {

using namespace std::chrono_literals;

// One barrier move: its command, the relay it pulses and the waits it
// starts on the clock, the switch that ends it and what it reports.
struct MoveCase {
  const char* name;
  bool open;
  int relay;
  const char* pulse;       // wait of the relay pulse
  const char* watch;       // wait of the watch on the limit switch
  const char* otherWatch;  // the move's other watch, nullptr for none
  GatePosition position;   // gate position once commanded
  int limitSwitch;
  const char* reached;
  const char* failed;
  const char* helpType;
  const char* helpTitle;
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

const MoveCase kMoves[] = {
    {"open", true, kRelay1, "gpio.open_pulse", "barrier.open_watch", nullptr, GatePosition::Opening, kLimitUp,
     "gate opened", "fail to open gate", "emergency_failgateopen", "Sistem gagal membuka barrier di Gate A Lot X"},
    {"close", false, kRelay2, "gpio.close_pulse", "barrier.close_watch", "barrier.loop2_watch", GatePosition::Closing,
     kLimitDown, "gate closed", "fail to close gate", "emergency_failclosegate",
     "Sistem gagal menutup barrier di Gate A Lot X"},
};

class BarrierMoveTest : public ControllerTest, public ::testing::WithParamInterface<MoveCase> {
 protected:
  // The barrier between its switches, not polled by a loop of its own.
  Controller& BuildBetweenSwitches() {
    Controller& ctl = Build();
    bench->SetInputs({{kLimitDown, false}, {kLimitUp, false}});
    StartPolling(false);
    flows().barrier.setBarrierMoveLimit(300ms);
    return ctl;
  }
  void Command() {
    if (GetParam().open) flows().barrier.openGate();
    else flows().barrier.closeGate();
  }
  // The pulse and the move's watches wait on the clock.
  void AwaitMoveWaits() {
    const MoveCase& c = GetParam();
    for (const char* wait : {c.pulse, c.watch, c.otherWatch}) {
      if (wait) {
        ASSERT_TRUE(clock.AwaitWait(wait)) << wait << "; blocked: " << clock.Waits();
      }
    }
  }
};

TEST_P(BarrierMoveTest, ArmThatNeverArrivesRaisesExactlyOneRequest) {
  const MoveCase& c = GetParam();
  BuildBetweenSwitches();
  SetTransaction([](Transaction& t) {
    t.LicensePlate = "B1234CD";
    t.TransactionId = "TRX-1";
  });

  Command();
  EXPECT_EQ(flag().GetGatePosition(), c.position);
  ASSERT_TRUE(bench->WaitOutput(c.relay, true, 5s));
  ASSERT_NO_FATAL_FAILURE(AwaitMoveWaits());
  Advance(60ms);
  ASSERT_TRUE(bench->WaitOutput(c.relay, false, 5s)) << "the pulse did not end";

  // Nobody is called before the move limit has passed, one request once it has.
  Advance(239ms);
  EXPECT_TRUE(cloud.RequestsTo(kAskHelp).empty());
  EXPECT_FALSE(ctlLog.Has(c.failed));
  Advance(1ms);
  ASSERT_TRUE(cloud.WaitForRequests(kAskHelp, 1, 5s));
  const auto help = HelpRequests(c.helpType);
  ASSERT_EQ(help.size(), 1u);
  EXPECT_EQ(help[0].FormValue("title"), c.helpTitle);
  EXPECT_EQ(help[0].FormValue("message"), "Segera menuju ke Gate A Lot X");
  EXPECT_EQ(help[0].FormValue("lpr_data"), "B1234CD");
  EXPECT_EQ(help[0].FormValue("transaction_id"), "TRX-1");
  ASSERT_TRUE(ctlLog.WaitFor("Help sent. ask type: " + std::string(c.helpType) + " status: success"));

  // Three more limits pass: still one request.
  for (int i = 0; i < 3; ++i) Advance(300ms, c.watch);
  EXPECT_EQ(ctlLog.Count(c.failed), 1);
  EXPECT_EQ(cloud.RequestsTo(kAskHelp).size(), 1u);

  // A second command while the arm is still stuck: its watch replaces the
  // first and fails as well, but the operator has already been called.
  Command();
  ASSERT_TRUE(AdvanceUntil([&] { return ctlLog.Count(c.failed) == 2; }, 100ms));
  ASSERT_TRUE(bench->WaitOutput(c.relay, false, 5s));
  // Back in its wait: a request it were to make has been made.
  ASSERT_TRUE(clock.AwaitWait(c.watch)) << clock.Waits();
  EXPECT_EQ(HelpRequests(c.helpType).size(), 1u);
  EXPECT_EQ(cloud.RequestsTo(kAskHelp).size(), 1u);

  // The watch goes on until the arm arrives; the first one has ended.
  bench->SetInput(c.limitSwitch, true);
  Poll();
  EXPECT_TRUE(ctlLog.WaitFor(c.reached));
  Settle();  // every watch has ended
  EXPECT_EQ(ctlLog.Count(c.reached), 1);
  EXPECT_FALSE(ctlLog.Has("loop 2 redetected while closing gate"));
}

// The watches sleep until a poll pass reports an input change: the pass that
// sees the switch ends them long before their limit.
TEST_P(BarrierMoveTest, WatchEndsWhenThePollPassSeesTheSwitch) {
  const MoveCase& c = GetParam();
  BuildBetweenSwitches();

  Command();
  ASSERT_TRUE(bench->WaitOutput(c.relay, true, 5s));
  ASSERT_NO_FATAL_FAILURE(AwaitMoveWaits());
  bench->SetInput(c.limitSwitch, true);
  Poll();  // 100 ms on the clock, well within the limit
  ASSERT_TRUE(ctlLog.WaitFor(c.reached));
  ASSERT_TRUE(bench->WaitOutput(c.relay, false, 5s));
  Settle();  // no watch is left
  for (const char* wait : {c.pulse, c.watch, c.otherWatch}) {
    if (wait) {
      EXPECT_FALSE(clock.Waiting(wait)) << wait;
    }
  }

  Advance(1s);
  EXPECT_TRUE(cloud.RequestsTo(kAskHelp).empty());
  EXPECT_FALSE(ctlLog.Has("fail to open gate"));
  EXPECT_FALSE(ctlLog.Has("fail to close gate"));
  EXPECT_FALSE(ctlLog.Has("loop 2 redetected while closing gate"));
}

INSTANTIATE_TEST_SUITE_P(Moves, BarrierMoveTest, ::testing::ValuesIn(kMoves),
                         [](const ::testing::TestParamInfo<MoveCase>& c) { return c.param.name; });

TEST_F(ControllerTest, OpenCommandWithinTheLimitStartsTheWatchAgain) {
  Build();
  flows().barrier.setBarrierMoveLimit(300ms);
  bench->SetInput(kLimitDown, false);

  flows().barrier.openGate();
  ASSERT_TRUE(bench->WaitOutput(kRelay1, true, 5s));
  ASSERT_TRUE(clock.AwaitWait("gpio.open_pulse"));
  Advance(200ms, "barrier.open_watch");
  ASSERT_TRUE(bench->WaitOutput(kRelay1, false, 5s));

  // The newer watch ends the older one, whose limit would pass 100 ms later:
  // the first failure comes at the newer watch's limit.
  const auto again = clock.Now();
  flows().barrier.openGate();
  ASSERT_TRUE(AdvanceUntil([&] { return ctlLog.Has("fail to open gate"); }, 100ms));
  EXPECT_GE(clock.Now() - again, 300ms);
  ASSERT_TRUE(cloud.WaitForRequests(kAskHelp, 1, 5s));
  ASSERT_TRUE(bench->WaitOutput(kRelay1, false, 5s));
  // The newer watch waits for the switch again.
  ASSERT_TRUE(clock.AwaitWait("barrier.open_watch")) << clock.Waits();
  EXPECT_EQ(ctlLog.Count("fail to open gate"), 1);
  EXPECT_EQ(HelpRequests("emergency_failgateopen").size(), 1u);
}

TEST_F(ControllerTest, VehicleOnLoop2WhileClosingOpensAgain) {
  Build();
  bench->SetInput(kLimitDown, false);
  StartPolling(false);
  flows().barrier.closeGate();
  SetLoop2(true);
  EXPECT_TRUE(ctlLog.WaitFor("loop 2 redetected while closing gate"));
  EXPECT_TRUE(WaitPulse(kRelay1, 60ms));
  EXPECT_TRUE(WaitUntil([&] { return flag().GetGatePosition() == GatePosition::Opening; }));
  bench->SetInputs({{kLimitUp, true}, {kLimitDown, true}});
  Poll();
  EXPECT_TRUE(ctlLog.WaitFor("gate opened"));
}

TEST_F(ControllerTest, ArmLiftedByHandSoundsTheAlarmAndCallsAnOperator) {
  Build();
  flag().SetGatePosition(GatePosition::Closed);
  flows().barrier.limitDownRiseHandler();
  ASSERT_TRUE(WaitPlayed(prompts::kAlarm));
  Settle();
  EXPECT_TRUE(ctlLog.Has("limit down rise, last gate position: closed"));
  EXPECT_TRUE(ctlLog.Has("thief detected from limit top fall event"));
  const auto help = HelpRequests("emergency_gateforcedopen");
  ASSERT_EQ(help.size(), 1u);
  EXPECT_EQ(help[0].FormValue("title"), "Barrier di Gate A Lot X dibuka secara paksa");
  EXPECT_EQ(help[0].FormValue("message"), "Segera menuju ke Gate A Lot X");
  EXPECT_EQ(help[0].FormValue("lpr_data"), "");
  EXPECT_EQ(help[0].FormValue("transaction_id"), "");
  EXPECT_TRUE(ctlLog.Has("Help sent. ask type: emergency_gateforcedopen status: success"));

  // Opening by command is no forced opening.
  cloud.ClearRequests();
  flag().SetGatePosition(GatePosition::Opening);
  flows().barrier.limitDownRiseHandler();
  Settle();
  EXPECT_TRUE(cloud.RequestsTo(kAskHelp).empty());
  EXPECT_EQ(Played().size(), 1u);
}

TEST_F(ControllerTest, LockedGateStaysOpenAndCallsForClosingAfterTheLimit) {
  Build({.maxOpenedGate = 1});
  flag().SetGateLockState(GateLock::Lock);
  SetTransaction([](Transaction& t) {
    t.LprData = R"({"confidence":0.8})";
    t.TicketId = "TCK-1";
    t.TransactionId = "TRX-1";
    t.InDateLocal = "2025-01-01 09:59:58";
  });
  bench->SetInputs({{kLimitDown, false}, {kLimitUp, true}});
  PulseRecorder relay2(*bench, kRelay2);

  flows().barrier.limitTopFallHandler();
  EXPECT_EQ(flag().GetGatePosition(), GatePosition::Opened);
  flows().barrier.loop2RiseHandler();  // the vehicle has passed
  EXPECT_TRUE(ctlLog.Has("gate in lock state"));

  Advance(999ms, "barrier.open_too_long");
  EXPECT_TRUE(cloud.RequestsTo(kAskHelp).empty());
  Advance(1ms);
  ASSERT_TRUE(cloud.WaitForRequests(kAskHelp, 1, 5s));
  const auto help = HelpRequests("emergency_closegate");
  ASSERT_EQ(help.size(), 1u);
  EXPECT_EQ(help[0].FormValue("title"), "Barrier di Gate A Lot X terbuka terlalu lama");
  EXPECT_EQ(help[0].FormValue("message"), "Segera menutup Gate A Lot X melalui aplikasi");
  EXPECT_EQ(help[0].FormValue("lpr_data"), R"({"confidence":0.8})");
  EXPECT_EQ(help[0].FormValue("ticket_id"), "TCK-1");
  EXPECT_EQ(help[0].FormValue("date"), "2025-01-01 09:59:58");
  EXPECT_TRUE(ctlLog.WaitFor("ask help closing gate success"));
  Settle();
  EXPECT_TRUE(relay2.Pulses().empty());  // never closed
  EXPECT_FALSE(bench->Output(kRelay2));
}

TEST_F(ControllerTest, ArmDownWithinTheLimitCallsNobody) {
  Build({.maxOpenedGate = 1});
  bench->SetInputs({{kLimitDown, false}, {kLimitUp, true}});
  StartPolling(false);
  flows().barrier.limitTopFallHandler();
  Advance(300ms, "barrier.open_too_long");
  bench->SetInputs({{kLimitDown, true}, {kLimitUp, false}});
  Poll();
  Settle();  // the watch has ended
  Advance(2s);
  EXPECT_TRUE(HelpRequests("emergency_closegate").empty());
}

TEST_F(ControllerTest, InvalidLockStateLeavesTheBarrierOpen) {
  Build();
  UpdateGate([](Gate& g) { g.GateLockState = "half"; });
  flag().SetGateLockState(GateLock::Invalid);
  flows().barrier.loop2RiseHandler();
  Settle();
  EXPECT_TRUE(ctlLog.Has("half is invalid gate lock state"));
  EXPECT_FALSE(bench->Output(kRelay2));
  EXPECT_EQ(flag().GetGatePosition(), GatePosition::Opening) << "the barrier was told to close";
}

TEST_F(ControllerTest, MemberVehicleTriggersTheMemberLockWhenTheBarrierCloses) {
  Build();
  SetTransaction([](Transaction& t) {
    t.IsMember = true;
    t.IsMembership = true;
    t.TicketId = "TCK-7";
    t.InDateLocal = "2025-01-01 08:00:00";
  });
  flows().barrier.limitDownFallHandler();
  ASSERT_TRUE(cloud.WaitForRequests(kMemberLock, 1, 3s));
  Settle();
  const auto sent = cloud.RequestsTo(kMemberLock).at(0);
  EXPECT_EQ(sent.FormValue("transaction_id"), "TCK-7");
  EXPECT_EQ(sent.FormValue("date"), "2025-01-01 08:00:00");
  EXPECT_EQ(sent.FormValue("gate_id"), "G1");
  EXPECT_TRUE(ctlLog.Has("member lock trigger"));
  EXPECT_EQ(flag().GetGatePosition(), GatePosition::Closed);
  // Not completed: the vehicle is still the current one.
  EXPECT_FALSE(ctlLog.Has("reset control."));
  EXPECT_EQ(transaction().TicketId, "TCK-7");
}

TEST_F(ControllerTest, Loop1ArrivalGuards) {
  Build({.checkLprDelay = 300, .ho = true});
  StartPolling(false);
  cloud.On("POST", kCheckLprIn, Reply{200, LprBody({.code = 200})});

  // HO gate: an arrival while the arm is not down is ignored.
  bench->SetInput(kLimitDown, false);
  SetLoop1(true);
  flows().barrier.loop1FallHandler();
  EXPECT_TRUE(ctlLog.Has("barier not closed"));
  bench->SetInput(kLimitDown, true);

  // The vehicle left within the delay.
  RunInBackground([&] { flows().barrier.loop1FallHandler(); });
  ASSERT_TRUE(clock.AwaitWait("barrier.lpr_delay"));
  SetLoop1(false);  // 100 ms into the delay
  Advance(200ms);
  ASSERT_TRUE(WaitBackground());
  EXPECT_TRUE(ctlLog.Has("loop 1 bouncing detected"));

  // Already checked for this vehicle.
  SetLoop1(true);
  flag().SetLPRCheckedStatus(true);
  RunInBackground([&] { flows().barrier.loop1FallHandler(); });
  Advance(300ms, "barrier.lpr_delay");
  ASSERT_TRUE(WaitBackground());
  EXPECT_TRUE(ctlLog.Has("LPR has been checked, reset gate to retry the transaction"));

  EXPECT_TRUE(cloud.RequestsTo(kCheckLprIn).empty());
  EXPECT_FALSE(flows().barrier.cycleMonitor()->IsRunning());
  EXPECT_EQ(flag().GetLoop1FallState(), StateDone);
}

TEST_F(ControllerTest, VehicleStayingTooLongCallsAnOperatorOnce) {
  Build({.maxLifeCycle = 1});
  StartPolling(false);
  SetLoop1(true);
  cloud.On("POST", kCheckLprIn, Reply{200, LprBody({.code = 200})});
  flows().barrier.loop1FallHandler();
  ASSERT_EQ(cloud.RequestsTo(kCheckLprIn).size(), 1u);
  CycleMonitor* monitor = flows().barrier.cycleMonitor();
  EXPECT_TRUE(monitor->IsRunning());

  // The monitor's time-out counts from its start.
  Advance(999ms, "cycle.monitor");
  EXPECT_TRUE(HelpRequests("emergency_cyclemonitor").empty());
  Advance(1ms);
  ASSERT_TRUE(WaitUntil([&] { return HelpRequests("emergency_cyclemonitor").size() == 1; }));
  ASSERT_TRUE(ctlLog.WaitFor("Help sent. ask type: emergency_cyclemonitor status: success"));
  for (int i = 0; i < 3; ++i) Advance(500ms, "cycle.monitor");
  const auto help = HelpRequests("emergency_cyclemonitor");
  ASSERT_EQ(help.size(), 1u);
  EXPECT_EQ(help[0].FormValue("title"), "Kendaraan berada di Gate A Lot X terlalu lama");
  EXPECT_EQ(help[0].FormValue("message"), "Segera menuju ke Gate A Lot X");
  EXPECT_EQ(help[0].FormValue("lpr_data"), "B1234CD");
  EXPECT_EQ(help[0].FormValue("transaction_id"), "TRX-1");
  EXPECT_TRUE(ctlLog.Has("maximum cycle count monitor 1s reached. "));
  EXPECT_TRUE(monitor->IsRunning());

  // The vehicle backs away: monitor ends, the cycle is reset.
  SetLoop1(false);
  flows().barrier.loop1RiseHandler();
  EXPECT_TRUE(ctlLog.WaitFor("cycle monitor stopped because loop 1 no vehicle"));
  EXPECT_TRUE(ctlLog.Has("reset control."));
  EXPECT_FALSE(flag().GetLPRCheckedStatus());
  EXPECT_EQ(transaction().TransactionId, "");
}

TEST_F(ControllerTest, ResetStopsTheMonitorOnlyWhileAVehicleWaits) {
  Build();
  StartPolling(false);
  flag().SetGateLockState(GateLock::Lock);
  flag().SetGatePosition(GatePosition::Opened);

  // Loop 1 free: the monitor is not touched.
  flows().completion.resetControl();
  EXPECT_FALSE(ctlLog.Has("try to stop monitor, but there is no cycle monitor running"));

  SetLoop1(true);
  flows().barrier.cycleMonitor()->Start();
  ASSERT_TRUE(ctlLog.WaitFor("generate cycle monitor"));
  flows().completion.resetControl();
  EXPECT_TRUE(ctlLog.WaitFor("cycle monitor stopped because reset"));
  EXPECT_EQ(ctlLog.Count("reset control."), 2);
  EXPECT_EQ(flag().GetGateLockState(), GateLock::Lock);
  EXPECT_EQ(flag().GetGatePosition(), GatePosition::Opened);
  EXPECT_EQ(display.RequestsTo("/standby").size(), 2u);
}

TEST_F(ControllerTest, CompletedVehicleLeavingLoop1ReportsThePassage) {
  Build();
  SetTransaction([](Transaction& t) { t.TicketId = "TCK-3"; });
  flag().SetTransactionStatus(true);
  flows().barrier.loop1RiseHandler();
  const auto sent = cloud.RequestsTo("/api/v2/gate/in/response");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].FormValue("id"), "TCK-3");
  EXPECT_FALSE(ctlLog.Has("reset control."));
}

}  // namespace
}  // namespace manless::testing
