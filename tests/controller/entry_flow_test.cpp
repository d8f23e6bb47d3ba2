// Whole passages driven through the GPIO bench, as the gate sees them.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <thread>

#include "controller_fixture.h"
#include "peripherals/audio/prompts.h"

namespace manless::testing {
namespace {

using namespace std::chrono_literals;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

TEST_F(ControllerTest, CompleteEntryByTicketButton) {
  Controller& ctl = Build();
  AttachPrinter();
  cloud.On("POST", kCheckLprIn, Reply{200, LprBody({.code = 111})});
  cloud.On("POST", kGateIn, Reply{200, GateInBody(200, "TCK-1")});
  PulseRecorder relay1(*bench, kRelay1);
  PulseRecorder relay2(*bench, kRelay2);
  StartPolling(true);

  // The vehicle arrives: plate check, then the driver is asked for a card or the button.
  bench->SetInput(kLoop1, true);
  ASSERT_TRUE(WaitForAlertCode("111")) << ::testing::PrintToString(Screens());
  EXPECT_EQ(LastAlert()->value("message", ""), "Silahkan tempelkan kartu atau tekan tombol tiket\nB1234CD");
  ASSERT_TRUE(WaitPlayed(prompts::kTapKartuAtauTombolTiket));
  EXPECT_TRUE(ctl.cycleMonitor->IsRunning());

  // Ticket button: registered, printed, barrier opened, driver greeted.
  Press(kTicket);
  ASSERT_TRUE(WaitUntil([&] { return PrintJobs().size() == 1; }));
  EXPECT_NE(PrintJobs()[0].find("ID           : TCK-1"), std::string::npos);
  ASSERT_TRUE(relay1.WaitPulses(1, 3s));
  ASSERT_TRUE(WaitPlayed(prompts::kSelamatDatang));
  ASSERT_TRUE(WaitUntil([&] { return !display.RequestsTo("/gate_in").empty(); }));
  EXPECT_EQ(nlohmann::json::parse(display.RequestsTo("/gate_in")[0].body)["message"], "Selamat Datang");
  EXPECT_TRUE(ctlLog.WaitFor("cycle monitor stopped because finish"));
  EXPECT_EQ(cloud.RequestsTo(kGateIn).at(0).FormValue("transaction_id"), "TRX-1");

  // The arm leaves the lower switch and, a moment later, reaches the upper one.
  bench->SetInput(kLimitDown, false);
  ASSERT_TRUE(ctlLog.WaitFor("limit down rise, last gate position: opening"));
  bench->SetInput(kLimitUp, true);
  ASSERT_TRUE(ctlLog.WaitFor("gate opened"));
  EXPECT_TRUE(WaitUntil([&] { return ctl.flag.GetGatePosition() == "opened"; }));

  // The vehicle leaves loop 1: the passage is reported.
  bench->SetInput(kLoop1, false);
  ASSERT_TRUE(cloud.WaitForRequests("/api/v2/gate/in/response", 1, 3s));
  EXPECT_EQ(cloud.RequestsTo("/api/v2/gate/in/response")[0].FormValue("id"), "TRX-1");

  // Over loop 2 and off it: the barrier closes behind the vehicle.
  bench->SetInput(kLoop2, true);
  ASSERT_TRUE(WaitUntil([&] { return TrackingOrders().size() >= 4; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(relay2.Pulses().empty());
  bench->SetInput(kLoop2, false);
  ASSERT_TRUE(relay2.WaitPulses(1, 3s));
  EXPECT_EQ(ctl.flag.GetGatePosition(), "closing");

  // The next vehicle is already waiting when the arm comes down.
  cloud.On("POST", kCheckLprIn, Reply{200, LprBody({.code = 200, .plate = "D5678EF", .trx = "TRX-2"})});
  std::this_thread::sleep_for(1100ms);  // the poll loop takes one loop-1 arrival a second
  bench->SetInput(kLoop1, true);
  ASSERT_TRUE(ctlLog.WaitFor("LPR has been checked, reset gate to retry the transaction"));
  const size_t standbys = display.RequestsTo("/standby").size();
  bench->SetInputs({{kLimitUp, false}});
  std::this_thread::sleep_for(700ms);  // past the switch's bounce window
  bench->SetInputs({{kLimitDown, true}});
  ASSERT_TRUE(ctlLog.WaitFor("reset control."));
  EXPECT_EQ(ctl.flag.GetGatePosition(), "closed");
  EXPECT_GT(display.RequestsTo("/standby").size(), standbys);
  ASSERT_TRUE(cloud.WaitForRequests(kCheckLprIn, 2, 3s));
  ASSERT_TRUE(WaitUntil([&] { return ctl.transaction.Snapshot().TransactionId == "TRX-2"; }));
  EXPECT_TRUE(ctl.cycleMonitor->IsRunning());

  // Milestones 1 to 5 of the first passage, in order and under one code; then
  // milestone 1 of the next vehicle under a new one.
  ASSERT_TRUE(WaitUntil([&] { return TrackingOrders().size() >= 6; }));
  const auto tracking = cloud.RequestsTo(kTracking);
  const std::vector<std::string> want = {"1", "2", "3", "4", "5", "1"};
  EXPECT_EQ(TrackingOrders(), want);
  for (size_t i = 1; i < 5; ++i)
    EXPECT_EQ(tracking[i].FormValue("tracking_code"), tracking[0].FormValue("tracking_code"));
  EXPECT_NE(tracking[5].FormValue("tracking_code"), tracking[0].FormValue("tracking_code"));
  EXPECT_EQ(tracking[4].FormValue("description").rfind("duration: ", 0), 0u);
  EXPECT_NE(tracking[4].FormValue("description").find("anomaly: false"), std::string::npos);

  // No alarm and no operator call in a normal passage.
  EXPECT_TRUE(cloud.RequestsTo(kAskHelp).empty());
  EXPECT_TRUE(HelpRequests("emergency_gateforcedopen").empty());
  bench->SetInput(kLoop1, false);
}

// The figure asked of a waiting vehicle: the whole process with its GPIO poll
// loop and a running cycle monitor, then the same without the monitor. No
// cloud or display traffic happens here, so no HTTP keep-alive (the fake
// peers poll their idle connections for a few seconds) clouds the figure.
TEST_F(ControllerTest, CpuWhileAVehicleWaitsOnLoop1) {
  Controller& ctl = Build();
  StartPolling(false);
  SetLoop1(true);
  ctl.cycleMonitor->Start();
  ASSERT_TRUE(ctlLog.WaitFor("generate cycle monitor"));

  auto measure = [](std::chrono::seconds span) {
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = CpuSeconds();
    std::this_thread::sleep_for(span);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    return std::make_pair(CpuSeconds() - cpu0, wall);
  };
  auto [cpu, wall] = measure(5s);
  std::printf("CPU while a vehicle waits on loop 1 (GPIO poll loop + cycle monitor): %.4f s in %.1f s = %.3f %%\n",
              cpu, wall, 100.0 * cpu / wall);
  EXPECT_TRUE(ctl.cycleMonitor->IsRunning());

  ctl.cycleMonitor->Stop("finish");
  ASSERT_TRUE(ctlLog.WaitFor("cycle monitor stopped because finish"));
  auto [baseCpu, baseWall] = measure(5s);
  std::printf("CPU while a vehicle waits on loop 1 without a monitor (GPIO poll loop only): %.4f s in %.1f s = %.3f %%\n",
              baseCpu, baseWall, 100.0 * baseCpu / baseWall);
}

}  // namespace
}  // namespace manless::testing
