#include <gtest/gtest.h>

#include <thread>

#include "controller_fixture.h"

namespace manless::testing {
namespace {

using namespace std::chrono_literals;

class PrintFailureTest : public ControllerTest {
 protected:
  // A registered entry whose ticket is about to be printed.
  Controller& EntryReadyToPrint() {
    Controller& ctl = Build();
    std::lock_guard<std::mutex> l(ctl.transaction.mu);
    ctl.transaction.LprDetected = true;
    ctl.transaction.LicensePlate = "B1234CD";
    ctl.transaction.TransactionId = "TRX-1";
    ctl.transaction.InDateLocal = "2025-01-01 09:59:58";
    cloud.On("POST", kGateIn, Reply{200, GateInBody(200, "TCK-1")});
    return ctl;
  }

  // The failure path: entry cancelled, alert 419, one operator request.
  void ExpectEntryFailurePath(Controller& ctl) {
    const auto cancels = cloud.RequestsTo(kCancelGateIn);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].FormValue("transaction_id"), "TRX-1");
    EXPECT_EQ(cancels[0].FormValue("gate_id"), "G1");

    auto alert = LastAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ((*alert)["message"],
              "Gagal cetak tiket, sedang memanggil petugas.\nMohon tempelkan kartu prepaid jika ada!");
    EXPECT_EQ((*alert)["custom_code"], "419");
    EXPECT_EQ((*alert)["icon_url"], Icon(&IconTable::GagalCetakStrukIn));

    const auto help = HelpRequests("emergency_printer");
    ASSERT_EQ(help.size(), 1u);
    EXPECT_EQ(help[0].FormValue("title"), "Terjadi Error Printer di Gate A Lot X");
    EXPECT_EQ(help[0].FormValue("message"), "Segera menuju ke Gate A Lot X");
    EXPECT_EQ(help[0].FormValue("lpr_data"), "B1234CD");
    EXPECT_EQ(help[0].FormValue("ticket_id"), "TCK-1");
    EXPECT_EQ(help[0].FormValue("transaction_id"), "TRX-1");
    EXPECT_TRUE(ctlLog.Has("ask help sent. ask type: emergency_printerstatus: success"));

    // The button stays refused until the cycle is reset; the barrier stays shut.
    EXPECT_EQ(ctl.flag.GetGateInState(), StateInProcess);
    EXPECT_FALSE(ctl.flag.GetTransactionStatus());
    EXPECT_FALSE(ctl.flag.GetPrintedStatus());
  }
};

TEST_F(PrintFailureTest, MissingPrinterCancelsTheEntryAndCallsAnOperator) {
  Controller& ctl = EntryReadyToPrint();
  PulseRecorder relay1(*bench, kRelay1);
  ctl.ticketButtonHandler();
  ExpectEntryFailurePath(ctl);
  EXPECT_TRUE(ctlLog.HasPrefix("print operation error: "));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(relay1.Pulses().empty());
}

TEST_F(PrintFailureTest, PrinterSlowerThanTwoSecondsTimesOut) {
  Controller& ctl = EntryReadyToPrint();
  AttachPrinter(2600);
  const auto t0 = std::chrono::steady_clock::now();
  ctl.ticketButtonHandler();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 2500ms);
  EXPECT_TRUE(ctlLog.Has("print operation timed out"));
  ExpectEntryFailurePath(ctl);
  // The job was not stopped: the ticket still comes out.
  EXPECT_TRUE(WaitUntil([&] { return PrintJobs().size() == 1; }, 5s));
}

TEST_F(PrintFailureTest, ReceiptFailureAtExitAlertsWithoutCancelling) {
  Controller& ctl = Build({.type = "out"});
  ctl.flag.SetTransactionStatus(true);
  ctl.ticketButtonHandler();
  auto alert = LastAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ((*alert)["message"], "Struk gagal dicetak\nSedang memanggil petugas");
  EXPECT_EQ((*alert)["custom_code"], "419");
  EXPECT_EQ((*alert)["icon_url"], Icon(&IconTable::GagalCetakStrukOut));
  EXPECT_TRUE(cloud.RequestsTo(kCancelGateIn).empty());
  EXPECT_EQ(HelpRequests("emergency_printer").size(), 1u);
}

TEST_F(ControllerTest, DisabledPrinterPrintsNothingAndCallsNobody) {
  Controller& ctl = Build();
  AttachPrinter();
  ctl.flag.SetPrinterState(false);
  EXPECT_FALSE(ctl.printTicket());
  EXPECT_TRUE(ctlLog.Has("Printer disabled, skip printing"));
  EXPECT_FALSE(ctl.flag.GetPrintedStatus());
  EXPECT_TRUE(PrintJobs().empty());
  EXPECT_TRUE(cloud.Requests().empty());
  EXPECT_TRUE(display.Requests().empty());
}

}  // namespace
}  // namespace manless::testing
