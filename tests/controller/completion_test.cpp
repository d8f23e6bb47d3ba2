#include <gtest/gtest.h>

#include "controller_fixture.h"
#include "peripherals/audio/prompts.h"
#include "peripherals/audio/recording_sink.h"

namespace manless::testing {
namespace {

using namespace std::chrono_literals;

class ExitCompletionTest : public ControllerTest {
 protected:
  // The paid stay, in the vehicle's record or in a card payment kept aside.
  static void PaidStay(Transaction& t) {
    t.LicensePlate = "B1234CD";
    t.InDate = "2025-01-01 10:00:00";
    t.OutDate = "2025-01-01 11:02:03.5";
    t.Price = 4000;
    t.Fine = 1500;
  }
  Controller& ExitPaid() {
    Controller& ctl = Build({.type = "out"});
    SetTransaction([](Transaction& t) {
      PaidStay(t);
      t.TransactionId = "TRX-OUT";
    });
    return ctl;
  }
  nlohmann::json ExitScreen() {
    EXPECT_TRUE(WaitPlayed(prompts::kSelamatJalan));
    Settle();
    auto screens = display.RequestsTo("/gate_out");
    EXPECT_EQ(screens.size(), 1u);
    return screens.empty() ? nlohmann::json() : nlohmann::json::parse(screens[0].body);
  }
};

TEST_F(ExitCompletionTest, CardPaymentKeptAsideIsShownAndKeptForTheReceipt) {
  ExitPaid();
  state().Update(GateState::Record::CardPayment, [&](Transaction& temp) {
    PaidStay(temp);
    temp.TransactionId = "TRX-CARD";
    temp.CardType = "FLAZZ";
    temp.PaymentMethod = "Prepaid Card";
    temp.CardBalance = 125000;
  });
  bench->SetInput(kLimitUp, true);
  EXPECT_TRUE(flows().completion.transactionSuccess(state().CurrentCycle()));

  auto screen = ExitScreen();
  EXPECT_EQ(screen["message"], "Selamat Jalan");
  EXPECT_EQ(screen["prepaid_balance"], "Rp 125.000");
  EXPECT_EQ(screen["price"], "Rp 4000");
  EXPECT_EQ(screen["total_price"], "Rp 5.500");
  EXPECT_EQ(screen["duration"], "1 jam 2 menit 3.500 detik");
  EXPECT_TRUE(ctlLog.Has("temp transaction success TRX-CARD"));
  EXPECT_EQ(state().Snapshot(GateState::Record::Receipt).CardType, "FLAZZ");
  EXPECT_EQ(state().Snapshot(GateState::Record::CardPayment).CardType, "");
  EXPECT_TRUE(flag().GetTransactionStatus());
}

TEST_F(ExitCompletionTest, CashExitShowsNoCardBalance) {
  ExitPaid();
  bench->SetInput(kLimitUp, true);
  EXPECT_TRUE(flows().completion.transactionSuccess(state().CurrentCycle()));
  auto screen = ExitScreen();
  EXPECT_EQ(screen["prepaid_balance"], "");
  EXPECT_EQ(screen["total_price"], "Rp 5.500");
  EXPECT_TRUE(ctlLog.Has("transaction success TRX-OUT"));
  EXPECT_TRUE(ctlLog.Has("transaction:  | B1234CD | 2025-01-01 10:00:00 | 2025-01-01 11:02:03.5 | Rp 4000"));
  EXPECT_EQ(state().Snapshot(GateState::Record::Receipt).TransactionId, "");
}

// Plate, dates and transaction id come from the operator's API or the cloud:
// a line break in them must not forge a log line of its own.
TEST_F(ExitCompletionTest, OutsideTextInTheRecordStaysOnItsLogLine) {
  Build({.type = "out"});
  SetTransaction([](Transaction& t) {
    PaidStay(t);
    t.LicensePlate = "B1234CD\n[ERROR] forged plate";
    t.InDate = "2025-01-01 10:00:00\r\n[INFO] forged date";
    t.TransactionId = "TRX-OUT\n[ERROR] forged id";
  });
  bench->SetInput(kLimitUp, true);
  EXPECT_TRUE(flows().completion.transactionSuccess(state().CurrentCycle()));
  (void)ExitScreen();
  EXPECT_TRUE(ctlLog.Has("transaction success TRX-OUT\\n[ERROR] forged id"));
  EXPECT_TRUE(ctlLog.Has("transaction:  | B1234CD\\n[ERROR] forged plate | 2025-01-01 10:00:00\\r\\n[INFO] forged date"
                         " | 2025-01-01 11:02:03.5 | Rp 4000"));
  // A forged line of its own would start with "[ERROR] forged ...", with no
  // escaped line break before it.
  for (const std::string& line : ctlLog.Lines()) {
    if (line.find("forged") != std::string::npos) {
      EXPECT_NE(line.find("\\n["), std::string::npos) << line;
    }
  }
}

TEST_F(ControllerTest, SpeakerThatCannotStartCallsAnOperator) {
  Controller& ctl = Build();
  // Start-up's stages run again on a speaker that cannot be opened.
  auto failing = [&] {
    ctl.parts().audio = std::make_shared<PromptPlayer>(
        std::make_unique<RecordingSink>(std::chrono::milliseconds(100), Err("no such device")), audioLog.log());
    ctl.parts().runAudio = nullptr;
  };

  failing();
  EXPECT_TRUE(ctl.Assemble());
  const auto help = HelpRequests("emergency_speakerdisconnected");
  ASSERT_EQ(help.size(), 1u);
  EXPECT_EQ(help[0].FormValue("title"), "Speaker tidak terhubung pada Gate A Lot X");
  EXPECT_EQ(help[0].FormValue("message"), "Segera lakukan pengecekan pada Gate A Lot X");
  EXPECT_TRUE(ctlLog.Has("Help sent. ask type: emergency_speakerdisconnected success"));
  EXPECT_EQ(LastAlert().value_or(nlohmann::json())["custom_code"], "716");
  // Prompts are skipped from now on.
  ctl.parts().runAudio("./media/v2/selamat_datang.mp3");
  EXPECT_TRUE(Played().empty());

  // When the operator cannot be reached either, start-up stops.
  cloud.On("POST", kAskHelp, Reply{200, R"({"code":500,"status":0,"message":"busy"})"});
  failing();
  EXPECT_FALSE(ctl.Assemble());
  EXPECT_TRUE(ctlLog.Has("Help sent. ask type: emergency_speakerdisconnected"));

  // With the speaker switched off nothing is opened and nobody is called.
  cloud.ClearRequests();
  failing();
  flag().SetSpeakerState(false);
  EXPECT_TRUE(ctl.Assemble());
  EXPECT_TRUE(cloud.Requests().empty());
}

}  // namespace
}  // namespace manless::testing
