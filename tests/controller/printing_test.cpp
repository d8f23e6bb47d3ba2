/*
 * Presses the ticket button when the ticket or receipt cannot be printed and checks how the
 * controller recovers. At an entry the cloud has already registered the vehicle, so the failure
 * cancels that entry, shows alert 419 and calls an operator; at an exit nothing is cancelled.
 * PrintFailureTest prepares the entry and holds the checks shared by a missing printer and a slow
 * one. The last test covers a printer that is switched off, which is not treated as a failure.
 */
#include <gtest/gtest.h>

#include "controller_fixture.h"

namespace manless::testing {
namespace {

using namespace std::chrono_literals;

class PrintFailureTest : public ControllerTest {
 protected:
  // A registered entry whose ticket is about to be printed.
  Controller& EntryReadyToPrint() {
    Controller& ctl = Build();
    // Gives the barrier a known position, so the later check that it is still closed means
    // something.
    flag().SetGatePosition(GatePosition::Closed);
    SetTransaction([](Transaction& t) {
      t.LprDetected = true;
      // The plate and transaction id set here come back in the operator request, and the id in the
      // cancel request too.
      t.LicensePlate = "B1234CD";
      t.TransactionId = "TRX-1";
      t.InDateLocal = "2025-01-01 09:59:58";
    });
    // TCK-1 reaches the controller only through this answer, so finding it in the operator request
    // shows that the entry was registered before printing failed.
    cloud.On("POST", kGateIn, Reply{200, GateInBody(200, "TCK-1")});
    return ctl;
  }

  // The failure path: entry cancelled, alert 419, one operator request.
  void ExpectEntryFailurePath() {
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

    // The entry was cancelled: the driver may try again (the alert asks for
    // a card). The barrier stays shut.
    EXPECT_EQ(flag().GetGateInState(), StateIdle);
    EXPECT_FALSE(flag().GetTransactionStatus());
    EXPECT_FALSE(flag().GetPrintedStatus());
    // Lets pending work finish first, so that a late command to open would be seen by the two
    // checks below.
    Settle();
    EXPECT_FALSE(bench->Output(kRelay1));
    EXPECT_EQ(flag().GetGatePosition(), GatePosition::Closed) << "the barrier was told to open";
  }
};

TEST_F(PrintFailureTest, MissingPrinterCancelsTheEntryAndCallsAnOperator) {
  // No printer is attached, which alone makes the print fail.
  EntryReadyToPrint();
  flows().entry.ticketButtonHandler();
  ExpectEntryFailurePath();
  EXPECT_TRUE(ctlLog.HasPrefix("print operation error: "));
}

TEST_F(PrintFailureTest, EntryTheCloudWouldNotCancelKeepsTheButtonRefused) {
  EntryReadyToPrint();
  // HTTP succeeds but the body carries code 500, and that counts as a refused cancel.
  cloud.On("POST", kCancelGateIn, Reply{200, R"({"code":500,"status":0,"message":"busy"})"});
  flows().entry.ticketButtonHandler();
  ASSERT_EQ(cloud.RequestsTo(kCancelGateIn).size(), 1u);
  // value_or turns a missing alert into a null JSON value, so the test fails on the comparison
  // instead of dereferencing an empty optional.
  EXPECT_EQ(LastAlert().value_or(nlohmann::json())["custom_code"], "419");
  EXPECT_EQ(HelpRequests("emergency_printer").size(), 1u);
  // The entry may still stand at the cloud: no second one for this vehicle.
  EXPECT_EQ(flag().GetGateInState(), StateInProcess);
  // The second press is turned away by the state left in process, before any request: the count of
  // gate-in calls stays at one.
  flows().entry.ticketButtonHandler();
  EXPECT_TRUE(ctlLog.Has("gate in process is taken by another process"));
  EXPECT_EQ(cloud.RequestsTo(kGateIn).size(), 1u);
  EXPECT_FALSE(flag().GetTransactionStatus());
}

TEST_F(PrintFailureTest, PrinterSlowerThanTwoSecondsTimesOut) {
  EntryReadyToPrint();
  // 2600 ms against a limit of two seconds: the handler gives up while the job is still running.
  AttachPrinter(2600);
  flows().entry.ticketButtonHandler();
  EXPECT_TRUE(ctlLog.Has("print operation timed out"));
  ExpectEntryFailurePath();
  // The job was not stopped: the ticket still comes out.
  EXPECT_TRUE(WaitUntil([&] { return PrintJobs().size() == 1; }, 5s));
}

TEST_F(PrintFailureTest, ReceiptFailureAtExitAlertsWithoutCancelling) {
  Build({.type = "out"});
  // No exit has been run in this test, so the transaction status is set by hand before the button
  // is pressed.
  flag().SetTransactionStatus(true);
  flows().entry.ticketButtonHandler();
  auto alert = LastAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ((*alert)["message"], "Struk gagal dicetak\nSedang memanggil petugas");
  // The code is the same as at the entry; only the text and the icon tell the two failures apart.
  EXPECT_EQ((*alert)["custom_code"], "419");
  EXPECT_EQ((*alert)["icon_url"], Icon(&IconTable::GagalCetakStrukOut));
  EXPECT_TRUE(cloud.RequestsTo(kCancelGateIn).empty());
  EXPECT_EQ(HelpRequests("emergency_printer").size(), 1u);
}

TEST_F(ControllerTest, DisabledPrinterPrintsNothingAndCallsNobody) {
  Build();
  // A working printer is attached, so the empty job list below comes from the disabled flag and
  // not from a missing device.
  AttachPrinter();
  flag().SetPrinterState(false);
  EXPECT_FALSE(flows().entry.printTicket(state().CurrentCycle()));
  EXPECT_TRUE(ctlLog.Has("Printer disabled, skip printing"));
  EXPECT_FALSE(flag().GetPrintedStatus());
  EXPECT_TRUE(PrintJobs().empty());
  EXPECT_TRUE(cloud.Requests().empty());
  EXPECT_TRUE(display.Requests().empty());
}

}  // namespace
}  // namespace manless::testing
