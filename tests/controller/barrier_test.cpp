#include <gtest/gtest.h>

#include <thread>

#include "controller_fixture.h"
#include "peripherals/audio/prompts.h"

namespace manless::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(ControllerTest, ArmThatNeverOpensRaisesExactlyOneRequest) {
  Controller& ctl = Build();
  ctl.barrierMoveLimit = 300ms;
  ctl.transaction.LicensePlate = "B1234CD";
  ctl.transaction.TransactionId = "TRX-1";
  bench->SetInput(kLimitDown, false);
  PulseRecorder relay1(*bench, kRelay1);

  ctl.openGate();
  EXPECT_EQ(ctl.flag.GetGatePosition(), "opening");
  EXPECT_TRUE(relay1.WaitPulses(1, 2s));
  ASSERT_TRUE(cloud.WaitForRequests(kAskHelp, 1, 3s));
  std::this_thread::sleep_for(1s);  // three more limits pass: still one request
  const auto help = HelpRequests("emergency_failgateopen");
  ASSERT_EQ(help.size(), 1u);
  EXPECT_EQ(cloud.RequestsTo(kAskHelp).size(), 1u);
  EXPECT_EQ(help[0].FormValue("title"), "Sistem gagal membuka barrier di Gate A Lot X");
  EXPECT_EQ(help[0].FormValue("message"), "Segera menuju ke Gate A Lot X");
  EXPECT_EQ(help[0].FormValue("lpr_data"), "B1234CD");
  EXPECT_EQ(help[0].FormValue("transaction_id"), "TRX-1");
  EXPECT_EQ(ctlLog.Count("fail to open gate"), 1);
  EXPECT_TRUE(ctlLog.Has("Help sent. ask type: emergency_failgateopen status: success"));

  // The watch goes on until the arm arrives.
  bench->SetInput(kLimitUp, true);
  EXPECT_TRUE(ctlLog.WaitFor("gate opened"));
}

TEST_F(ControllerTest, ArmThatNeverClosesRaisesExactlyOneRequest) {
  Controller& ctl = Build();
  ctl.barrierMoveLimit = 300ms;
  bench->SetInput(kLimitDown, false);
  PulseRecorder relay2(*bench, kRelay2);

  ctl.closeGate();
  EXPECT_EQ(ctl.flag.GetGatePosition(), "closing");
  EXPECT_TRUE(relay2.WaitPulses(1, 2s));
  ASSERT_TRUE(cloud.WaitForRequests(kAskHelp, 1, 3s));
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(HelpRequests("emergency_failclosegate").size(), 1u);
  EXPECT_EQ(ctlLog.Count("fail to close gate"), 1);
  bench->SetInput(kLimitDown, true);
  EXPECT_TRUE(ctlLog.WaitFor("gate closed"));
}

TEST_F(ControllerTest, VehicleOnLoop2WhileClosingOpensAgain) {
  Controller& ctl = Build();
  StartPolling(false);
  bench->SetInput(kLimitDown, false);
  PulseRecorder relay1(*bench, kRelay1);
  ctl.closeGate();
  SetLoop2(true);
  EXPECT_TRUE(ctlLog.WaitFor("loop 2 redetected while closing gate"));
  EXPECT_TRUE(relay1.WaitPulses(1, 2s));
  EXPECT_TRUE(WaitUntil([&] { return ctl.flag.GetGatePosition() == "opening"; }));
  bench->SetInputs({{kLimitUp, true}, {kLimitDown, true}});
}

TEST_F(ControllerTest, ArmLiftedByHandSoundsTheAlarmAndCallsAnOperator) {
  Controller& ctl = Build();
  ctl.flag.SetGatePosition("closed");
  ctl.limitDownRiseHandler();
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
  ctl.flag.SetGatePosition("opening");
  ctl.limitDownRiseHandler();
  Settle();
  EXPECT_TRUE(cloud.RequestsTo(kAskHelp).empty());
  EXPECT_EQ(Played().size(), 1u);
}

TEST_F(ControllerTest, LockedGateStaysOpenAndCallsForClosingAfterTheLimit) {
  Controller& ctl = Build({.maxOpenedGate = 1});
  ctl.flag.SetGateLockState("lock");
  {
    std::lock_guard<std::mutex> l(ctl.transaction.mu);
    ctl.transaction.LprData = R"({"confidence":0.8})";
    ctl.transaction.TicketId = "TCK-1";
    ctl.transaction.TransactionId = "TRX-1";
    ctl.transaction.InDateLocal = "2025-01-01 09:59:58";
  }
  bench->SetInputs({{kLimitDown, false}, {kLimitUp, true}});
  PulseRecorder relay2(*bench, kRelay2);

  const auto t0 = std::chrono::steady_clock::now();
  ctl.limitTopFallHandler();
  EXPECT_EQ(ctl.flag.GetGatePosition(), "opened");
  ctl.loop2RiseHandler();  // the vehicle has passed
  EXPECT_TRUE(ctlLog.Has("gate in lock state"));

  ASSERT_TRUE(cloud.WaitForRequests(kAskHelp, 1, 4s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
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
}

TEST_F(ControllerTest, ArmDownWithinTheLimitCallsNobody) {
  Controller& ctl = Build({.maxOpenedGate = 1});
  bench->SetInputs({{kLimitDown, false}, {kLimitUp, true}});
  ctl.limitTopFallHandler();
  std::this_thread::sleep_for(300ms);
  bench->SetInputs({{kLimitDown, true}, {kLimitUp, false}});
  Settle();  // the watch has ended
  EXPECT_TRUE(HelpRequests("emergency_closegate").empty());
}

TEST_F(ControllerTest, InvalidLockStateLeavesTheBarrierOpen) {
  Controller& ctl = Build();
  ctl.flag.SetGateLockState("half");
  PulseRecorder relay2(*bench, kRelay2);
  ctl.loop2RiseHandler();
  Settle();
  EXPECT_TRUE(ctlLog.Has("half is invalid gate lock state"));
  EXPECT_TRUE(relay2.Pulses().empty());
}

TEST_F(ControllerTest, MemberVehicleTriggersTheMemberLockWhenTheBarrierCloses) {
  Controller& ctl = Build();
  {
    std::lock_guard<std::mutex> l(ctl.transaction.mu);
    ctl.transaction.IsMember = true;
    ctl.transaction.IsMembership = true;
    ctl.transaction.TicketId = "TCK-7";
    ctl.transaction.InDateLocal = "2025-01-01 08:00:00";
  }
  ctl.limitDownFallHandler();
  ASSERT_TRUE(cloud.WaitForRequests(kMemberLock, 1, 3s));
  Settle();
  const auto sent = cloud.RequestsTo(kMemberLock).at(0);
  EXPECT_EQ(sent.FormValue("transaction_id"), "TCK-7");
  EXPECT_EQ(sent.FormValue("date"), "2025-01-01 08:00:00");
  EXPECT_EQ(sent.FormValue("gate_id"), "G1");
  EXPECT_TRUE(ctlLog.Has("member lock trigger"));
  EXPECT_EQ(ctl.flag.GetGatePosition(), "closed");
  // Not completed: the vehicle is still the current one.
  EXPECT_FALSE(ctlLog.Has("reset control."));
  EXPECT_EQ(ctl.transaction.Snapshot().TicketId, "TCK-7");
}

TEST_F(ControllerTest, Loop1ArrivalGuards) {
  Controller& ctl = Build({.checkLprDelay = 300, .ho = true});
  StartPolling(false);
  cloud.On("POST", kCheckLprIn, Reply{200, LprBody({.code = 200})});

  // HO gate: an arrival while the arm is not down is ignored.
  bench->SetInput(kLimitDown, false);
  SetLoop1(true);
  ctl.loop1FallHandler();
  EXPECT_TRUE(ctlLog.Has("barier not closed"));
  bench->SetInput(kLimitDown, true);

  // The vehicle left within the delay.
  std::jthread fall([&] { ctl.loop1FallHandler(); });
  SetLoop1(false);
  fall.join();
  EXPECT_TRUE(ctlLog.Has("loop 1 bouncing detected"));

  // Already checked for this vehicle.
  SetLoop1(true);
  ctl.flag.SetLPRCheckedStatus(true);
  ctl.loop1FallHandler();
  EXPECT_TRUE(ctlLog.Has("LPR has been checked, reset gate to retry the transaction"));

  EXPECT_TRUE(cloud.RequestsTo(kCheckLprIn).empty());
  EXPECT_FALSE(ctl.cycleMonitor->IsRunning());
  EXPECT_EQ(ctl.flag.GetLoop1FallState(), StateDone);
}

TEST_F(ControllerTest, VehicleStayingTooLongCallsAnOperatorOnce) {
  Controller& ctl = Build({.maxLifeCycle = 1});
  StartPolling(false);
  SetLoop1(true);
  cloud.On("POST", kCheckLprIn, Reply{200, LprBody({.code = 200})});
  ctl.loop1FallHandler();
  ASSERT_EQ(cloud.RequestsTo(kCheckLprIn).size(), 1u);
  EXPECT_TRUE(ctl.cycleMonitor->IsRunning());

  ASSERT_TRUE(WaitUntil([&] { return HelpRequests("emergency_cyclemonitor").size() == 1; }, 3s));
  std::this_thread::sleep_for(1500ms);
  const auto help = HelpRequests("emergency_cyclemonitor");
  ASSERT_EQ(help.size(), 1u);
  EXPECT_EQ(help[0].FormValue("title"), "Kendaraan berada di Gate A Lot X terlalu lama");
  EXPECT_EQ(help[0].FormValue("message"), "Segera menuju ke Gate A Lot X");
  EXPECT_EQ(help[0].FormValue("lpr_data"), "B1234CD");
  EXPECT_EQ(help[0].FormValue("transaction_id"), "TRX-1");
  EXPECT_TRUE(ctlLog.Has("maximum cycle count monitor 1s reached. "));
  EXPECT_TRUE(ctlLog.Has("Help sent. ask type: emergency_cyclemonitor status: success"));
  EXPECT_TRUE(ctl.cycleMonitor->IsRunning());

  // The vehicle backs away: monitor ends, the cycle is reset.
  SetLoop1(false);
  ctl.loop1RiseHandler();
  EXPECT_TRUE(ctlLog.WaitFor("cycle monitor stopped because loop 1 no vehicle"));
  EXPECT_TRUE(ctlLog.Has("reset control."));
  EXPECT_FALSE(ctl.flag.GetLPRCheckedStatus());
  EXPECT_EQ(ctl.transaction.Snapshot().TransactionId, "");
}

TEST_F(ControllerTest, ResetStopsTheMonitorOnlyWhileAVehicleWaits) {
  Controller& ctl = Build();
  StartPolling(false);
  ctl.flag.SetGateLockState("lock");
  ctl.flag.SetGatePosition("opened");

  // Loop 1 free: the monitor is not touched.
  ctl.resetControl();
  EXPECT_FALSE(ctlLog.Has("try to stop monitor, but there is no cycle monitor running"));

  SetLoop1(true);
  ctl.cycleMonitor->Start();
  ASSERT_TRUE(ctlLog.WaitFor("generate cycle monitor"));
  ctl.resetControl();
  EXPECT_TRUE(ctlLog.WaitFor("cycle monitor stopped because reset"));
  EXPECT_EQ(ctlLog.Count("reset control."), 2);
  EXPECT_EQ(ctl.flag.GetGateLockState(), "lock");
  EXPECT_EQ(ctl.flag.GetGatePosition(), "opened");
  EXPECT_EQ(display.RequestsTo("/standby").size(), 2u);
}

TEST_F(ControllerTest, CompletedVehicleLeavingLoop1ReportsThePassage) {
  Controller& ctl = Build();
  ctl.transaction.TicketId = "TCK-3";
  ctl.flag.SetTransactionStatus(true);
  ctl.loop1RiseHandler();
  const auto sent = cloud.RequestsTo("/api/v2/gate/in/response");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].FormValue("id"), "TCK-3");
  EXPECT_FALSE(ctlLog.Has("reset control."));
}

}  // namespace
}  // namespace manless::testing
