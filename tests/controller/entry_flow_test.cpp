// Whole passages driven through the GPIO bench, as the gate sees them: every
// input change reaches the controller through a poll pass of the GPIO handler.
#include <gtest/gtest.h>

#include "controller_fixture.h"
#include "peripherals/audio/prompts.h"

namespace manless::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(ControllerTest, CompleteEntryByTicketButton) {
  Build();
  AttachPrinter();
  cloud.On("POST", kCheckLprIn, Reply{200, LprBody({.code = 111})});
  cloud.On("POST", kGateIn, Reply{200, GateInBody(200, "TCK-1")});
  PulseRecorder relay2(*bench, kRelay2);
  StartPolling(true);

  // The vehicle arrives: plate check, then the driver is asked for a card or the button.
  SetLoop1(true);
  ASSERT_TRUE(WaitForAlertCode("111")) << ::testing::PrintToString(Screens());
  EXPECT_EQ(LastAlert()->value("message", ""), "Silahkan tempelkan kartu atau tekan tombol tiket\nB1234CD");
  ASSERT_TRUE(WaitPlayed(prompts::kTapKartuAtauTombolTiket));
  EXPECT_TRUE(flows().barrier.cycleMonitor()->IsRunning());

  // Ticket button: registered, printed, barrier opened, driver greeted.
  Press(kTicket);
  ASSERT_TRUE(WaitUntil([&] { return PrintJobs().size() == 1; }));
  EXPECT_NE(PrintJobs()[0].find("ID           : TCK-1"), std::string::npos);
  ASSERT_TRUE(WaitPulse(kRelay1, 60ms));
  ASSERT_TRUE(WaitPlayed(prompts::kSelamatDatang));
  ASSERT_TRUE(WaitUntil([&] { return !display.RequestsTo("/gate_in").empty(); }));
  EXPECT_EQ(nlohmann::json::parse(display.RequestsTo("/gate_in")[0].body)["message"], "Selamat Datang");
  EXPECT_TRUE(ctlLog.WaitFor("cycle monitor stopped because finish"));
  EXPECT_EQ(cloud.RequestsTo(kGateIn).at(0).FormValue("transaction_id"), "TRX-1");

  // The arm leaves the lower switch and, a moment later, reaches the upper one.
  bench->SetInput(kLimitDown, false);
  Poll();
  ASSERT_TRUE(ctlLog.WaitFor("limit down rise, last gate position: opening"));
  bench->SetInput(kLimitUp, true);
  Poll();
  ASSERT_TRUE(ctlLog.WaitFor("gate opened"));
  EXPECT_TRUE(WaitUntil([&] { return flag().GetGatePosition() == GatePosition::Opened; }));

  // The vehicle leaves loop 1: the passage is reported.
  SetLoop1(false);
  ASSERT_TRUE(cloud.WaitForRequests("/api/v2/gate/in/response", 1, 5s));
  EXPECT_EQ(cloud.RequestsTo("/api/v2/gate/in/response")[0].FormValue("id"), "TRX-1");

  // Over loop 2 and off it: the barrier closes behind the vehicle, not before.
  SetLoop2(true);
  ASSERT_TRUE(WaitUntil([&] { return TrackingOrders().size() >= 4; }));
  EXPECT_TRUE(relay2.Pulses().empty());
  EXPECT_FALSE(bench->Output(kRelay2));
  SetLoop2(false);
  ASSERT_TRUE(WaitPulse(kRelay2, 60ms));
  EXPECT_EQ(flag().GetGatePosition(), GatePosition::Closing);

  // The next vehicle is already waiting when the arm comes down.
  cloud.On("POST", kCheckLprIn, Reply{200, LprBody({.code = 200, .plate = "D5678EF", .trx = "TRX-2"})});
  Advance(1100ms);  // the poll loop takes one loop-1 arrival a second
  SetLoop1(true);
  ASSERT_TRUE(ctlLog.WaitFor("LPR has been checked, reset gate to retry the transaction"));
  const size_t standbys = display.RequestsTo("/standby").size();
  bench->SetInput(kLimitUp, false);
  Poll();
  Advance(700ms);  // past the switch's bounce window
  bench->SetInput(kLimitDown, true);
  Poll();
  ASSERT_TRUE(ctlLog.WaitFor("reset control."));
  EXPECT_EQ(flag().GetGatePosition(), GatePosition::Closed);
  EXPECT_GT(display.RequestsTo("/standby").size(), standbys);
  ASSERT_TRUE(cloud.WaitForRequests(kCheckLprIn, 2, 5s));
  ASSERT_TRUE(WaitUntil([&] { return transaction().TransactionId == "TRX-2"; }));
  EXPECT_TRUE(flows().barrier.cycleMonitor()->IsRunning());
  EXPECT_TRUE(ctlLog.WaitFor("gate closed"));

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
  SetLoop1(false);
}

}  // namespace
}  // namespace manless::testing
