// A vehicle's entry through the real controller on the bench: plate check,
// ticket button, entry registration, printed ticket, barrier, prompts,
// milestones and reset; and the faults that need an operator.
#include <gtest/gtest.h>

#include <fstream>

#include "bench_fixture.h"

namespace manless::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using namespace bench;

class Entry : public BenchGate {
 protected:
  void SetUp() override {
    BenchGate::SetUp();
    WireGpio();
    MakeCloud();
    cloud->SetCode(FakeCloud::kCheckLprIn, 111);
  }
  void StartGate() {
    Start();
    ASSERT_TRUE(WaitApi()) << proc->Dump();
    // The first poll pass sees the arm down and drops that start-up edge;
    // no edge is taken in the loop's first second.
    ASSERT_GE(WaitLine("limit down bouncing", 10s), 0) << proc->Dump();
    LetStartupEdgesPass();
  }
  // Arrival and a recognised plate asking for card or ticket.
  void ArriveAndCheck() {
    ASSERT_GE(Hold(kLoop1, true).line, 0);
    ASSERT_TRUE(cloud->peer().WaitForRequests(FakeCloud::kCheckLprIn, 1, 10s)) << proc->Dump();
    ASSERT_TRUE(display->WaitForRequests("/alert", 1, 10s));
  }
  // The plate is spelled out in real time (about half a second a character)
  // before the spoken instruction.
  void WaitReadOut() {
    ASSERT_GE(WaitLine("Playing ./media/v2/silahkan_tap_kartu_atau_tekan_tombol_tiket.mp3", 20s), 0)
        << proc->Dump();
  }
};

TEST_F(Entry, CompleteEntryFromArrivalToStandby) {
  StartGate();
  const int begun = Mark();
  ArriveAndCheck();
  WaitReadOut();
  auto alert = nlohmann::json::parse(display->RequestsTo("/alert").at(0).body);
  EXPECT_EQ(alert["custom_code"], "111") << alert.dump();
  EXPECT_EQ(alert["message"], "Silahkan tempelkan kartu atau tekan tombol tiket\nB1234CD") << alert.dump();
  // The plate is read out before the instruction.
  EXPECT_LT(proc->FindLine("Playing ./media/lpr-characters/B.mp3"),
            proc->FindLine("Playing ./media/v2/silahkan_tap_kartu_atau_tekan_tombol_tiket.mp3"));

  Press(kTicket);
  ASSERT_TRUE(openPulses->WaitPulses(1, 10s)) << proc->Dump();
  auto gateIn = cloud->peer().RequestsTo(FakeCloud::kGateIn);
  ASSERT_EQ(gateIn.size(), 1u);
  EXPECT_EQ(gateIn[0].FormValue("credentials_type"), "ticket");
  EXPECT_EQ(gateIn[0].FormValue("transaction_id"), "TRX-0001");
  EXPECT_EQ(gateIn[0].FormValue("plate_number"), "B1234CD");
  // One ticket job holding the ticket number, printed before the barrier opened.
  auto job = proc->UsbDir() / kPrinterDir / "ep01-0001.bin";
  ASSERT_TRUE(fs::exists(job));
  std::ifstream in(job, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(bytes.find("TICKET-0001"), std::string::npos);
  EXPECT_FALSE(fs::exists(proc->UsbDir() / kPrinterDir / "ep01-0002.bin"));
  ASSERT_TRUE(display->WaitForRequests("/gate_in", 1, 5s));
  EXPECT_NE(display->RequestsTo("/gate_in")[0].body.find("Selamat Datang"), std::string::npos);
  EXPECT_GE(WaitLine("Playing ./media/v2/selamat_datang.mp3", 5s), 0) << proc->Dump();

  // The arm goes up, the car drives through.
  int from = Mark();
  gpio->SetInput(kLimitDown, false);
  ASSERT_GE(WaitLine("limit down rise, last gate position: opening", 5s, from), 0) << proc->Dump();
  gpio->SetInput(kLimitUp, true);
  const Seen opened = See("barier opened", from, 5s);
  ASSERT_GE(opened.line, 0) << proc->Dump();
  ASSERT_GE(WaitLine("gate opened", 10s, from), 0) << proc->Dump();
  const Seen released = Hold(kLoop1, false);
  ASSERT_TRUE(cloud->peer().WaitForRequests(FakeCloud::kGateResponseIn, 1, 5s)) << proc->Dump();
  EXPECT_EQ(cloud->peer().RequestsTo(FakeCloud::kGateResponseIn)[0].FormValue("id"), "TRX-0001");
  from = Mark();
  gpio->SetInput(kLoop2, true);
  const Seen onLoop2 = See("loop 2 detected", from, 5s);
  ASSERT_GE(onLoop2.line, 0) << proc->Dump();
  ASSERT_GE(WaitLine("sending life cycle tracking, order: 4", 5s, from), 0) << proc->Dump();
  EXPECT_EQ(closePulses->Pulses().size(), 0u);
  EXPECT_EQ(gpio->Outputs() & (1u << kRelay2), 0u);
  // Off loop 2 once the loop's debouncing time (200 ms on the bench) has passed.
  PastWindow(onLoop2, 200ms);
  gpio->SetInput(kLoop2, false);
  ASSERT_TRUE(closePulses->WaitPulses(1, 5s)) << proc->Dump();

  // A second car already waits when the arm comes down: checked at once.
  cloud->peer().ClearRequests();
  PastWindow(opened, 500ms);
  from = Mark();
  gpio->SetInput(kLimitUp, false);
  ASSERT_GE(WaitLine("barier closing", 5s, from), 0) << proc->Dump();
  LetLoop1Rearm(released.line);
  gpio->SetInput(kLoop1, true);
  ASSERT_GE(WaitLine("LPR has been checked, reset gate to retry the transaction", 5s, from), 0) << proc->Dump();
  display->ClearRequests();
  gpio->SetInput(kLimitDown, true);
  ASSERT_GE(WaitLine("reset control.", 5s, from), 0) << proc->Dump();
  ASSERT_TRUE(display->WaitForRequests("/standby", 1, 5s));
  ASSERT_TRUE(cloud->peer().WaitForRequests(FakeCloud::kCheckLprIn, 1, 5s)) << proc->Dump();
  // Every edge of the passage reached the controller.
  EXPECT_EQ(proc->FindLine("bouncing", begun), -1) << proc->Dump();
  EXPECT_EQ(proc->FindLine("too many", begun), -1) << proc->Dump();

  // Milestones of the first car, in order.
  ASSERT_GE(WaitLine("sending life cycle tracking, order: 5", 5s), 0);
  for (int i = 1; i <= 5; ++i)
    EXPECT_GE(proc->FindLine("sending life cycle tracking, order: " + std::to_string(i)), 0) << i;
  EXPECT_LT(proc->FindLine("order: 1"), proc->FindLine("order: 2"));
  EXPECT_LT(proc->FindLine("order: 2"), proc->FindLine("order: 3"));
  EXPECT_LT(proc->FindLine("order: 3"), proc->FindLine("order: 4"));
  EXPECT_LT(proc->FindLine("order: 4"), proc->FindLine("order: 5"));
}

TEST_F(Entry, PressBeforeAnyPlateIsRefused) {
  cloud->SetCode(FakeCloud::kCheckLprIn, 311);
  cloud->SetData(FakeCloud::kCheckLprIn, "lpr_detected", 0);
  StartGate();
  gpio->SetInput(kLoop1, true);
  ASSERT_TRUE(display->WaitForRequests("/alert", 1, 10s)) << proc->Dump();
  Press(kTicket);
  ASSERT_GE(WaitLine("LPR not detected", 5s), 0) << proc->Dump();
  EXPECT_TRUE(cloud->peer().RequestsTo(FakeCloud::kGateIn).empty());
  EXPECT_TRUE(openPulses->Pulses().empty());
}

// A printer that is gone is found by the health check at the first indicator
// report, before any driver meets it: the operator is called (alert 714) and,
// once the call was accepted, the controller ends itself so the service
// manager starts it again with a fresh USB connection.
struct MissingPrinterCase {
  const char* name;
  int helpCode;  // the backend's answer to the help request
  bool restarts;
};

class MissingPrinter : public Entry, public ::testing::WithParamInterface<MissingPrinterCase> {};

TEST_P(MissingPrinter, CallsAnOperatorAndRestartsOnlyOnceHeard) {
  const MissingPrinterCase& c = GetParam();
  fs::remove_all(proc->UsbDir() / kPrinterDir);
  cloud->SetCode(FakeCloud::kAskHelp, c.helpCode);
  Start();
  ASSERT_TRUE(cloud->peer().WaitForRequests(FakeCloud::kAskHelp, 1, 20s)) << proc->Dump();
  EXPECT_EQ(HelpRequests("emergency_printerdisconnected").size(), 1u);
  ASSERT_TRUE(display->WaitForRequests("/alert", 1, 10s));
  EXPECT_EQ(nlohmann::json::parse(display->RequestsTo("/alert")[0].body)["custom_code"], "714");
  if (c.restarts) {
    EXPECT_EQ(proc->WaitExit(10s), 1) << proc->Dump();
  } else {
    ASSERT_GE(WaitLine("Help sent. ask type: emergency_printerdisconnected", 10s), 0) << proc->Dump();
    EXPECT_TRUE(WaitApi()) << proc->Dump();
    EXPECT_EQ(proc->FindLine("Help sent. ask type: emergency_printerdisconnected success"), -1);
    EXPECT_TRUE(proc->Running());
  }
}

INSTANTIATE_TEST_SUITE_P(Health, MissingPrinter,
                         ::testing::Values(MissingPrinterCase{"HelpAccepted", 200, true},
                                           MissingPrinterCase{"HelpRefused", 400, false}),
                         [](const ::testing::TestParamInfo<MissingPrinterCase>& p) { return p.param.name; });

TEST_F(Entry, SlowPrinterTakesTheFailurePath) {
  std::ofstream(proc->UsbDir() / kPrinterDir / "latency_ms") << "3000";
  StartGate();
  ArriveAndCheck();
  Press(kTicket);
  ASSERT_TRUE(cloud->peer().WaitForRequests(FakeCloud::kCancelGateIn, 1, 10s)) << proc->Dump();
  EXPECT_GE(proc->FindLine("print operation timed out"), 0);
  EXPECT_TRUE(openPulses->Pulses().empty());
}

TEST_F(Entry, ArmThatNeverOpensRaisesExactlyOneRequest) {
  StartGate();
  ArriveAndCheck();
  Press(kTicket);
  ASSERT_TRUE(openPulses->WaitPulses(1, 10s));
  const auto opening = std::chrono::steady_clock::now();
  // The arm never reaches the upper switch: one request once the 10 s move
  // limit has passed; the watch then waits on for the switch.
  ASSERT_GE(WaitLine("fail to open gate", 20s), 0) << proc->Dump();
  EXPECT_GE(std::chrono::steady_clock::now() - opening, 9s);
  ASSERT_GE(WaitLine("Help sent. ask type: emergency_failgateopen status: success", 10s), 0) << proc->Dump();
  EXPECT_EQ(HelpRequests("emergency_failgateopen").size(), 1u);
  EXPECT_EQ(cloud->peer().RequestsTo(FakeCloud::kAskHelp).size(), 1u);
}

TEST_F(Entry, ArmLiftedByHandPlaysAlarmAndCallsAnOperator) {
  StartGate();
  // A completed close earlier leaves the position "closed": simulate the arm
  // closing, then lift it without an open command.
  const int from = Mark();
  gpio->SetInput(kLimitDown, false);
  const Seen rise = See("barier opening", from, 5s);
  ASSERT_GE(rise.line, 0) << proc->Dump();
  PastWindow(rise, 500ms);
  gpio->SetInput(kLimitDown, true);
  const Seen fall = See("barier closed", from, 5s);
  ASSERT_GE(fall.line, 0) << proc->Dump();
  PastWindow(fall, 500ms);
  PastWindow(rise, 1s);
  gpio->SetInput(kLimitDown, false);
  ASSERT_GE(WaitLine("thief detected from limit top fall event", 5s, from), 0) << proc->Dump();
  ASSERT_GE(WaitLine("Playing ./media/v2/alarm.mp3", 5s, from), 0);
  ASSERT_TRUE(cloud->peer().WaitForRequests(FakeCloud::kAskHelp, 1, 5s));
  EXPECT_EQ(HelpRequests("emergency_gateforcedopen").size(), 1u);
}

TEST_F(Entry, LockedGateStaysOpenAndAsksToCloseAfterTheLimit) {
  cloud->SetProperty("gate_lock_state", "lock");
  cloud->SetProperty("max_opened_gate_duration", "2");
  StartGate();
  // Opened at start; the arm reaches the top.
  ASSERT_TRUE(openPulses->WaitPulses(1, 5s));
  const int from = Mark();
  gpio->SetInput(kLimitDown, false);
  ASSERT_GE(WaitLine("barier opening", 5s, from), 0) << proc->Dump();
  gpio->SetInput(kLimitUp, true);
  ASSERT_GE(WaitLine("barier opened", 5s, from), 0) << proc->Dump();
  // A car passes over loop 2: the barrier stays open.
  gpio->SetInput(kLoop2, true);
  const Seen onLoop2 = See("loop 2 detected", from, 5s);
  ASSERT_GE(onLoop2.line, 0) << proc->Dump();
  PastWindow(onLoop2, 200ms);  // past the loop's debouncing time
  gpio->SetInput(kLoop2, false);
  ASSERT_GE(WaitLine("gate in lock state", 5s, from), 0) << proc->Dump();
  ASSERT_TRUE(cloud->peer().WaitForRequests(FakeCloud::kAskHelp, 1, 10s)) << proc->Dump();
  EXPECT_EQ(HelpRequests("emergency_closegate").size(), 1u);
  EXPECT_TRUE(closePulses->Pulses().empty());
}

TEST_F(Entry, HelpButtonCallsAnOperatorAndShowsTheOutcome) {
  StartGate();
  ArriveAndCheck();
  display->ClearRequests();
  const Seen firstPress = Press(kEmergency);
  ASSERT_TRUE(cloud->peer().WaitForRequests(FakeCloud::kAskHelp, 1, 10s)) << proc->Dump();
  // A plate was recognised: the type is "help".
  EXPECT_EQ(HelpRequests("help").size(), 1u);
  ASSERT_TRUE(display->WaitForRequests("/alert", 2, 5s));
  auto alerts = display->RequestsTo("/alert");
  EXPECT_EQ(nlohmann::json::parse(alerts[0].body)["message"], "Sedang memanggil petugas. Mohon tunggu...");
  EXPECT_EQ(nlohmann::json::parse(alerts[1].body)["message"], "Berhasil memanggil petugas. Mohon tunggu...");

  // The cloud refuses the next request: the failure screen with code 913.
  cloud->SetCode(FakeCloud::kAskHelp, 500);
  display->ClearRequests();
  PastWindow(firstPress, 1s);  // one press a second
  Press(kEmergency);
  ASSERT_TRUE(display->WaitForRequests("/alert", 2, 10s)) << proc->Dump();
  auto failed = nlohmann::json::parse(display->RequestsTo("/alert")[1].body);
  EXPECT_EQ(failed["message"], "Gagal memanggil Petugas");
  EXPECT_EQ(failed["custom_code"], "913");
}

}  // namespace
}  // namespace manless::testing
