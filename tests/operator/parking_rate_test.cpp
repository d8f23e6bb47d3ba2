// The operator's parking rate at an exit: its refusals, the payment it puts
// up for an amount due, the exit it completes when nothing is due, and the
// vehicle cycle every step belongs to.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "controller/operator_flow.h"
#include "exit_fixture.h"
#include "peripherals/audio/prompts.h"

namespace manless::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A rate as the operator sends it for the vehicle of the exit fixture.
SetParkingRateRequest Rate(int64_t rate, int64_t fine) {
  // The values differ from what the tests see on the fixture's own vehicle (TRX-1, B1234CD), so an
  // assertion can tell a record the command wrote from one it left alone. The two dates lie 2
  // hours, 30 minutes and 15.5 seconds apart, which is the duration text expected on the payment
  // screen.
  return {.ParkingRate = rate,
          .Fine = fine,
          .InDate = "2025-03-01 07:00:00",
          .OutDate = "2025-03-01 09:30:15.500",
          .PlateNumber = "B7777OP",
          .LprData = R"({"plate":"B7777OP"})",
          .PlateImage = "lp.jpg",
          .VehicleImage = "vh.jpg",
          .FaceImage = "fc.jpg",
          .TransactionID = "TRX-OP",
          .TicketID = "TCK-OP"};
}

class ParkingRate : public ExitTest {
 protected:
  // Looked up on every call rather than kept, because the tests destroy controller_ and call
  // Arrive() again within one test body.
  OperatorFlow& op() { return flows().operatorFlow; }

  // The command as the route runs it; an amount due keeps it a moment on the
  // clock before it answers.
  Error Send(const SetParkingRateRequest& req) {
    // Shared ownership, with the pointers and the request captured by value, keeps the storage
    // alive for the background task even if this function returns before the task has finished.
    auto result = std::make_shared<std::optional<Error>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The result is written before the flag is raised, so a reader that sees done as true also
    // sees the finished result.
    RunInBackground([this, req, result, done] {
      *result = op().serverSetParkingRateHandler(req);
      *done = true;
    });
    // EXPECT is used because the fatal ASSERT macros only compile in functions returning void, and
    // this one returns an Error.
    EXPECT_TRUE(AdvanceUntil([&] { return done->load(); }, 100ms, 20)) << "the command did not answer";
    EXPECT_TRUE(WaitBackground());
    // A command that never answered leaves the optional empty and comes back as an error, so a
    // caller's ASSERT_FALSE fails instead of taking silence for success.
    return result->value_or(Err("no answer"));
  }

  // Prompts recorded since the test began (every gate it builds).
  long TimesPlayed(const std::string& file) {
    // The count is cumulative over the whole test, so a test that loops over cases has to subtract
    // a count taken earlier.
    auto p = Played();
    return std::count(p.begin(), p.end(), file);
  }
};

// ---- refusals ----

struct Refusal {
  const char* name;
  std::string type;
  bool vehicle;
  bool lprDetected;
  int64_t rate, fine;
  std::string error;
};

// Each case plants known state, sends one bad command and checks that the record, the flags, the
// display, the cloud and the card side show no trace of it.
TEST_F(ParkingRate, RefusalsLeaveTheVehicleAsItWas) {
  // The amounts are picked so that checking only the sum would not do: 5000 - 1000 = 4000 and
  // -5000 + 6000 = 1000 are both positive, yet are refused for their negative part. INT64_MAX + 1
  // does not fit in int64_t, and signed overflow is undefined, so the range has to be tested
  // before adding. A fine of 1 with a rate of 0 is still an amount due and so needs a plate.
  const Refusal cases[] = {
      {"entry gate", "in", true, true, 5000, 0, "can not set parking rate in manless in"},
      {"no vehicle", "out", false, true, 5000, 0, "there is no vehicle detected"},
      {"amount without plate", "out", true, false, 5000, 0, "there is no LPR data, please set LPR first"},
      {"fine alone without plate", "out", true, false, 0, 1, "there is no LPR data, please set LPR first"},
      {"negative amount", "out", true, true, 1000, -3000, "invalid parking rate"},
      // A negative fine would lower a positive rate behind the driver's back.
      {"negative fine", "out", true, true, 5000, -1000, "invalid parking rate"},
      {"negative rate", "out", true, true, -5000, 6000, "invalid parking rate"},
      {"amount past the range", "out", true, true, INT64_MAX, 1, "invalid parking rate"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    Arrive({.stiDisable = false, .type = c.type});
    // Zeroed after Arrive(), so that only what the command itself triggers is counted.
    cards->newAmounts = 0;
    SetLoop1(c.vehicle);
    SetTransaction([&](Transaction& t) { t.LprDetected = c.lprDetected; });
    // A marker value: an accepted amount resets this code to 0, so finding 311 afterwards shows
    // the refusal came before any flag was touched.
    flag().SetCheckParkingRateErrorCode(311);

    // Called directly, without Send(), since a refusal answers without the clock having to move.
    EXPECT_EQ(op().serverSetParkingRateHandler(Rate(c.rate, c.fine)), c.error);

    const TransactionData t = transaction();
    EXPECT_EQ(t.TransactionId, "TRX-1");
    EXPECT_EQ(t.LicensePlate, "B1234CD");
    EXPECT_EQ(t.Price, 0);
    EXPECT_EQ(flag().GetCheckParkingRateErrorCode(), 311);
    EXPECT_FALSE(flag().GetParkingRateChecked());
    Settle();
    EXPECT_TRUE(display.RequestsTo("/payment").empty());
    EXPECT_TRUE(cloud.RequestsTo(kGateOut).empty());
    EXPECT_EQ(cards->newAmounts.load(), 0);
    // The controller goes first, so that it can no longer add requests after the display's list
    // has been cleared for the next case.
    controller_.reset();
    display.ClearRequests();
  }
}

// ---- an amount due ----

struct Payment {
  const char* name;
  bool generate;
  // Has no effect when generate is set: the first case passes "IGNORED" and expects "loading" on
  // the screen.
  std::string qrisValue;
  std::string askHelp;       // the ask-help type before the command
  bool stiDisable;
  std::string ticketId;      // empty: the one on record stays
  // Expected:
  std::string qris, qrisMessage;
  // True when the final string comes from the cloud. The screen then shows "loading" first, and
  // the record ends up with QRIS-GEN; otherwise the operator's own string stays on both.
  bool generated;
  // Whether the QRIS prompt is played once; it is expected to stay silent when the ask-help type
  // was payment_cash.
  bool prompt;
};

TEST_F(ParkingRate, AmountDueShowsThePaymentStartsTheCheckerAndReadiesTheCard) {
  const Payment cases[] = {
      {"generation asked", true, "IGNORED", "", false, "TCK-OP", "loading", "QRIS dalam proses", true, true},
      {"no string given", false, "", "payment_cash", true, "TCK-OP", "loading", "QRIS dalam proses", true, false},
      {"string given", false, "QRIS-OP", "no_ticket", false, "", "QRIS-OP",
       "Scan QRIS di bawah untuk pembayaran cashless", false, true},
  };
  for (const Payment& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the gate is built, because earlier cases of this loop have already added to the
    // recorded prompts.
    const long promptsBefore = TimesPlayed(prompts::kGunakanQris);
    Arrive({.checkPeriod = 1, .stiDisable = c.stiDisable});
    cards->newAmounts = 0;
    // Both values are planted to be told apart later: TCK-KEPT must survive a command with an
    // empty ticket, while the old QRIS string must be replaced in every case.
    SetTransaction([](Transaction& t) {
      t.TicketId = "TCK-KEPT";
      t.QRIS = "QRIS-OF-AN-EARLIER-RATE";
    });
    flag().SetCheckParkingRateErrorCode(311);
    flag().SetAskHelpType(c.askHelp);
    SetParkingRateRequest req = Rate(7500, 1000);
    req.GenerateQris = c.generate;
    req.QrisValue = c.qrisValue;
    req.TicketID = c.ticketId;

    ASSERT_FALSE(Send(req));

    // Fatal on failure, because the next line indexes the first payment.
    ASSERT_TRUE(WaitPayments(1));
    const json p = Payments()[0];
    EXPECT_EQ(p["message"], "Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran");
    EXPECT_EQ(p["license_plate"], "B7777OP");
    EXPECT_EQ(p["price"], "Rp 7.500");
    EXPECT_EQ(p["fine"], "Rp 1.000");
    EXPECT_EQ(p["total_price"], "Rp 8.500");
    EXPECT_EQ(p["duration"], "2 jam 30 menit 15.500 detik");
    EXPECT_EQ(p["qris"], c.qris);
    EXPECT_EQ(p["qris_message"], c.qrisMessage);
    if (c.generated) {
      // The generated string redraws the screen.
      ASSERT_TRUE(WaitQris("QRIS-GEN"));
      ASSERT_EQ(cloud.RequestsTo(kGenerate).size(), 1u);
      EXPECT_EQ(cloud.RequestsTo(kGenerate)[0].FormValue("transaction_id"), "TRX-OP");
    }
    // The payment-status checker polls for this transaction.
    ASSERT_TRUE(AdvanceUntil([&] { return !cloud.RequestsTo(kXendit).empty(); }, 500ms));
    EXPECT_EQ(cloud.RequestsTo(kXendit)[0].FormValue("transaction_id"), "TRX-OP");

    const TransactionData t = transaction();
    EXPECT_EQ(t.TransactionId, "TRX-OP");
    // The third case sends no ticket, so the ticket planted above has to remain.
    EXPECT_EQ(t.TicketId, c.ticketId.empty() ? "TCK-KEPT" : c.ticketId);
    EXPECT_EQ(t.Price, 7500);
    EXPECT_EQ(t.Fine, 1000);
    EXPECT_EQ(t.QRIS, c.generated ? "QRIS-GEN" : c.qris);
    EXPECT_EQ(t.LicensePlate, "B7777OP");
    EXPECT_EQ(t.LprData, R"({"plate":"B7777OP"})");
    EXPECT_EQ(t.InDate, "2025-03-01 07:00:00");
    EXPECT_EQ(t.OutDate, "2025-03-01 09:30:15.500");
    EXPECT_EQ(t.VehicleImage, "vh.jpg");
    EXPECT_TRUE(flag().GetParkingRateChecked());
    EXPECT_EQ(flag().GetCheckParkingRateErrorCode(), 0);
    EXPECT_EQ(flag().GetAskHelpType(), "");
    // The card side is given the new amount once, and not at all when stiDisable is set.
    EXPECT_EQ(cards->newAmounts.load(), c.stiDisable ? 0 : 1);
    // Payment, not an exit: nothing reported, the barrier stays.
    EXPECT_TRUE(cloud.RequestsTo(kGateOut).empty());
    EXPECT_FALSE(flag().GetTransactionStatus());
    StopAndSettle();
    // Only the difference belongs to this case.
    EXPECT_EQ(TimesPlayed(prompts::kGunakanQris) - promptsBefore, c.prompt ? 1 : 0);
    controller_.reset();
    display.ClearRequests();
    cloud.ClearRequests();
  }
}

// ---- nothing due ----

TEST_F(ParkingRate, NothingDueReportsTheExitAndOpensWithoutAPlate) {
  Arrive();
  // Nothing to pay needs no plate.
  SetTransaction([](Transaction& t) {
    t.LprDetected = false;
    t.CardType = "BCA Flazz";
    t.CardNumber = "6013";
  });

  // With nothing due the command is called directly, as it answers without the clock being
  // advanced.
  ASSERT_FALSE(op().serverSetParkingRateHandler(Rate(0, 0)));

  ASSERT_TRUE(Opened());
  ASSERT_TRUE(display.WaitForRequests("/gate_out", 1, 5s));
  auto p = Payments();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["message"], "Transaksi sudah dibayar");
  EXPECT_EQ(p[0]["qris"], "unavailable");
  EXPECT_EQ(p[0]["qris_message"], "QRIS Tidak tersedia");
  EXPECT_EQ(p[0]["license_plate"], "B7777OP");
  EXPECT_EQ(p[0]["total_price"], "Rp 0");
  EXPECT_EQ(p[0]["duration"], "2 jam 30 menit 15.500 detik");
  // The payment screen came before the farewell.
  std::vector<std::string> paths;
  for (const auto& r : display.Requests()) paths.push_back(r.path);
  // If "/payment" were absent, find would return end(), which is not less than any position, so
  // the check would fail rather than pass by accident.
  EXPECT_LT(std::find(paths.begin(), paths.end(), "/payment"), std::find(paths.begin(), paths.end(), "/gate_out"));

  auto out = cloud.RequestsTo(kGateOut);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].FormValue("gate_id"), "G1");
  EXPECT_EQ(out[0].FormValue("transaction_id"), "TRX-OP");
  EXPECT_EQ(out[0].FormValue("plate_number"), "B7777OP");
  // The report carries the entry time from the vehicle's record, not the 07:00:00 InDate of the
  // command.
  EXPECT_EQ(out[0].FormValue("date"), "2025-03-01 07:15:02");  // InDateLocal
  EXPECT_EQ(out[0].FormValue("scan_date"), "2025-03-01 09:30:15.500");
  EXPECT_EQ(out[0].FormValue("paymentcard_type"), "BCA Flazz");
  EXPECT_EQ(out[0].FormValue("paymentcard_number"), "6013");
  EXPECT_EQ(out[0].FormValue("qrcash"), "");

  EXPECT_EQ(json::parse(display.RequestsTo("/gate_out")[0].body)["message"], "Selamat Jalan");
  // The exit step is marked done once the completion has run.
  ASSERT_TRUE(WaitUntil([&] { return flag().GetGateOutState() == StateDone; }));
  EXPECT_TRUE(flag().GetTransactionStatus());
  EXPECT_TRUE(flag().GetParkingRateChecked());
  // The report went out under TRX-OP; once the exit completes, the record holds TRX-OUT instead.
  EXPECT_EQ(transaction().TransactionId, "TRX-OUT");
  // (The opened barrier keeps its watch running: the farewell marks the end.)
  ASSERT_TRUE(WaitPlayed(prompts::kSelamatJalan));
  EXPECT_TRUE(cloud.RequestsTo(kGenerate).empty());
  EXPECT_EQ(TimesPlayed(prompts::kGunakanQris), 0);
}

struct NotCompleted {
  const char* name;
  State gateOutBefore;
  Reply gateOutAnswer;
  bool reported;
  State gateOutAfter;
  // An empty text means no log line is checked for that case.
  std::string log;
};

// The command succeeds and shows the payment screen in all three cases; what differs is whether a
// report is sent and who holds the exit step afterwards.
TEST_F(ParkingRate, NothingDueLeavesTheExitToWhoeverCanComplete) {
  const NotCompleted cases[] = {
      // A failed report gives the exit step back for a later attempt.
      {"cloud refuses", StateIdle, Envelope(500), true, StateIdle, ""},
      {"cloud unreadable", StateIdle, Reply{200, "<html>"}, true, StateIdle, ""},
      {"exit taken", StateInProcess, Envelope(200, {{"transaction_id", "TRX-OUT"}}), false, StateInProcess,
       "gate out has taken by another process"},
  };
  for (const NotCompleted& c : cases) {
    SCOPED_TRACE(c.name);
    Arrive();
    cloud.On("POST", kGateOut, c.gateOutAnswer);
    // Set after Arrive() and before the command, so that StateInProcess looks like another process
    // already working on this exit.
    flag().SetGateOutState(c.gateOutBefore);

    ASSERT_FALSE(op().serverSetParkingRateHandler(Rate(0, 0)));
    ASSERT_TRUE(display.WaitForRequests("/payment", 1, 5s));
    Settle();

    EXPECT_EQ(cloud.RequestsTo(kGateOut).size(), c.reported ? 1u : 0u);
    EXPECT_EQ(flag().GetGateOutState(), c.gateOutAfter);
    if (!c.log.empty()) {
      EXPECT_TRUE(ctlLog.Has(c.log));
    }
    EXPECT_FALSE(bench->WaitOutput(kRelay1, true, 200ms));
    EXPECT_FALSE(flag().GetTransactionStatus());
    EXPECT_TRUE(display.RequestsTo("/gate_out").empty());
    // The command's data stays on record although the exit did not complete.
    EXPECT_EQ(transaction().TransactionId, "TRX-OP");
    controller_.reset();
    display.ClearRequests();
    cloud.ClearRequests();
  }
}

// ---- the vehicle cycle ----

TEST_F(ParkingRate, ExitReportAnsweredAfterAResetLandsOnNoVehicle) {
  Arrive();
  // Read before the reset, because the expected log line names the cycle that ended.
  const uint64_t cycle = flag().CycleId();
  // Holding the answer before sending the command makes the order certain: the report leaves, the
  // cycle ends, and only then does the answer arrive.
  cloud.Hold(kGateOut);
  ASSERT_FALSE(op().serverSetParkingRateHandler(Rate(0, 0)));
  ASSERT_TRUE(cloud.WaitForRequests(kGateOut, 1, 5s));

  // The vehicle's books are closed while its exit is at the cloud; the next
  // vehicle arrives.
  flows().completion.resetControl();
  Recognised();
  cloud.Release(kGateOut);
  ASSERT_TRUE(ctlLog.WaitFor("gate out: vehicle cycle " + std::to_string(cycle) + " has ended, result dropped"));
  Settle();

  EXPECT_FALSE(bench->WaitOutput(kRelay1, true, 200ms));
  EXPECT_FALSE(flag().GetTransactionStatus());
  EXPECT_FALSE(flag().GetParkingRateChecked());
  EXPECT_EQ(flag().GetGateOutState(), StateIdle);
  // TRX-1 belongs to the newly recognised vehicle; TRX-OP or TRX-OUT here would mean the previous
  // exit had leaked into its record.
  EXPECT_EQ(transaction().TransactionId, "TRX-1");
  EXPECT_TRUE(display.RequestsTo("/gate_out").empty());
}

TEST_F(ParkingRate, RegisteredOnTheRoute) {
  Arrive();
  ApiServer server(ctlLog.log());
  op().RegisterApiHandlers(server);
  ASSERT_TRUE(server.onSetParkingRateHandler);
  // The refusal text shows that the route reaches the real command, without starting a payment or
  // an exit.
  EXPECT_EQ(server.onSetParkingRateHandler(Rate(-1, 0)), "invalid parking rate");
  controller_.reset();
  // The server outlives the controller and still holds the handler, which must answer with an
  // error instead of reaching into destroyed objects.
  EXPECT_EQ(server.onSetParkingRateHandler(Rate(0, 0)), "controller stopped");
}

}  // namespace
}  // namespace manless::testing
