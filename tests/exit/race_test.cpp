// Paths that race for one exit, each run on threads of its own against the
// fakes: the payment-status checker, a cash code, a card debit, the reset,
// the operator's commands and loop 1. Whatever the order, a vehicle that paid
// leaves once, a vehicle that did not pay does not leave, and nothing of one
// vehicle lands on the next.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "controller/card_flow.h"
#include "controller/operator_flow.h"
#include "exit_fixture.h"
#include "payment/csv_log.h"

namespace manless::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kCard = "6032984012345678";
constexpr const char* kPassageOut = "/api/v2/gate/out/response";

class RaceTest : public ExitTest {
 public:
  // The rows of the table drive the fixture from outside it.
  using ExitTest::Arrive;
  using ExitTest::StopAndSettle;
  using ExitTest::Scan;
  using ExitTest::WaitLog;
  using ControllerTest::Advance;
  using ControllerTest::bench;
  using ControllerTest::clock;
  using ControllerTest::cloud;
  using ControllerTest::ctlLog;
  using ControllerTest::display;
  using ControllerTest::flag;
  using ControllerTest::flows;
  using ControllerTest::RunInBackground;
  using ControllerTest::SetLoop1;
  using ControllerTest::SetTransaction;
  using ControllerTest::Settle;
  using ControllerTest::state;
  using ControllerTest::transaction;
  using ControllerTest::WaitBackground;

  // An exit with an amount due on the payment screen: the checker runs, the
  // card session may deduct, the attendant may scan a cash code.
  // A vehicle at the gate; the arm reaches its upper switch as soon as it
  // is told to open, so each opening logs "gate opened" at once.
  void Ready(const ExitOptions& o = {}) {
    Arrive(o);
    bench->SetInput(kLimitUp, true);
  }
  void Due() {
    Ready({.stiDisable = false});
    controller_->parts().logCSVService =
        std::make_shared<LogCSVService>(root.path() + "/log_failed_transaction.csv", nullptr);
    flows().card.setSettlementDir(root.path() + "/log_deduct/");
    json data = RateData();
    data["qris_value"] = "QRIS-RATE";
    SetRate(200, data);
    Scan("TICKET-9");
    ASSERT_TRUE(WaitPayments(1));
  }
  // One checker period once the checker waits for it.
  void Period() {
    ASSERT_TRUE(clock.AwaitWait("qris.checker", clock.Now() + 10s)) << clock.Waits();
    clock.Advance(10s);
  }
  void QrisPaid() { cloud.On("POST", kXendit, Envelope(200, {{"transaction_id", "TRX-1"}})); }
  // The card session's two calls for one deduct attempt that debits the card.
  void Debit() {
    if (!flows().card.getTemporaryData().err) flows().card.stiDeductHandler("BCA Flazz", kCard, 34000, "SETTLE", {});
  }
  bool Debited() {
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(root.path() + "/log_deduct/", ec)) {
      std::ifstream in(f.path());
      std::stringstream ss;
      ss << in.rdbuf();
      if (ss.str().find("SETTLE") != std::string::npos) return true;
    }
    return false;
  }
  // Completions of a vehicle (milestone 2: the barrier told to open).
  size_t Completions() const {
    auto orders = TrackingOrders();
    return static_cast<size_t>(std::count(orders.begin(), orders.end(), "2"));
  }
  size_t Reports() const { return cloud.RequestsTo(kGateOut).size(); }
  int Openings() const { return ctlLog.Count("gate opened"); }
  Error OperatorReset() { return flows().operatorFlow.serverResetTransaction({}); }
  Error OperatorClose() {
    SetGateStateRequest req;
    req.State = "close";
    return flows().operatorFlow.serverSetGateState(req);
  }
  // The vehicle of the ended cycle left nothing behind. (The record itself
  // may already hold the next check's plate.)
  void ExpectClean() {
    EXPECT_FALSE(flag().GetTransactionStatus());
    EXPECT_EQ(flag().GetGateOutState(), StateIdle);
    EXPECT_EQ(state().Snapshot(GateState::Record::CardPayment).TransactionId, "");
  }
  bool WaitPolls(size_t n) { return cloud.WaitForRequests(kXendit, n, 5s); }
  void Finish() {
    ASSERT_TRUE(WaitBackground());
    StopAndSettle();
  }
};

// What every row checks once its paths have run.
struct Expect {
  bool paid;         // the vehicle paid (card, cash or QRIS)
  size_t reports;    // exit reports sent to the cloud
};

struct Row {
  const char* name;
  // Runs the racing paths; returns what must hold afterwards.
  std::function<Expect(RaceTest&)> run;
};

void CheckRow(RaceTest& t, const Expect& e) {
  // Each paid vehicle leaves once; no vehicle leaves unpaid.
  if (e.paid) {
    EXPECT_TRUE(WaitUntil([&] { return t.Completions() >= 1 && t.Openings() >= 1; }));
  }
  EXPECT_TRUE(t.WaitBackground());
  t.StopAndSettle();
  EXPECT_EQ(t.Completions(), e.paid ? 1u : 0u);
  EXPECT_EQ(t.Openings(), e.paid ? 1 : 0);
  EXPECT_EQ(t.Reports(), e.reports);
}

class RaceTable : public RaceTest, public ::testing::WithParamInterface<Row> {};

TEST_P(RaceTable, PaidVehicleLeavesOnceAndNothingLandsOnTheNext) {
  const Expect e = GetParam().run(*this);
  CheckRow(*this, e);
  Finish();
}

const Row kRows[] = {
    // The checker confirms while the cash report is at the cloud; the cash
    // report then fails and hands the step back: the QRIS payment completes.
    {"checker_vs_cash",
     [](RaceTest& t) {
       t.Due();
       t.QrisPaid();
       t.cloud.On("POST", kGateOut, Envelope(500, nullptr));
       t.cloud.Hold(kGateOut);
       t.RunInBackground([&t] { t.Scan("QRCASH-0042"); });
       EXPECT_TRUE(t.cloud.WaitForRequests(kGateOut, 1, 5s));
       t.Period();
       EXPECT_TRUE(t.WaitLog("gate out has taken by another process"));
       t.cloud.Release(kGateOut);
       EXPECT_TRUE(t.WaitBackground());
       EXPECT_EQ(t.flag().GetGateOutState(), StateIdle);
       t.Period();
       EXPECT_TRUE(WaitUntil([&t] { return t.flag().GetGateOutState() == StateDone; }));
       return Expect{true, 1};
     }},
    // The card is debited while the checker confirms the QRIS payment: the
    // card path reports and completes, the checker ends without a second.
    {"checker_vs_card",
     [](RaceTest& t) {
       t.Due();
       t.QrisPaid();
       t.cloud.Hold(kGateOut);
       t.RunInBackground([&t] { t.Debit(); });
       EXPECT_TRUE(t.cloud.WaitForRequests(kGateOut, 1, 5s));
       t.Period();
       // The checker ends on the opened barrier or on the exit found complete.
       EXPECT_TRUE(WaitUntil([&t] {
         return t.ctlLog.Has("gate out has taken by another process") ||
                t.ctlLog.Has("Stop checker, condition met: gate=opening, stiPaid=false");
       }));
       t.cloud.Release(kGateOut);
       EXPECT_TRUE(t.WaitBackground());
       EXPECT_TRUE(t.Debited());
       return Expect{true, 1};
     }},
    // Both at once, neither held: whichever claims the exit completes it.
    {"card_vs_qris",
     [](RaceTest& t) {
       t.Due();
       t.QrisPaid();
       EXPECT_TRUE(t.clock.AwaitWait("qris.checker", t.clock.Now() + 10s));
       t.RunInBackground([&t] { t.Debit(); });
       t.clock.Advance(10s);
       EXPECT_TRUE(t.WaitBackground());
       EXPECT_TRUE(WaitUntil([&t] { return t.flag().GetGateOutState() == StateDone; }));
       // The debit is kept for the bank either way; reported only when the
       // card won.
       EXPECT_TRUE(t.Debited());
       return Expect{true, t.transaction().PaymentMethod == "Prepaid Card" ? 1u : 0u};
     }},
    // A ticket scanned while the reset waits on the display: the scan never
    // uses the previous vehicle's record, and the reset never wipes what the
    // new cycle stored.
    {"reset_vs_scan",
     [](RaceTest& t) {
       t.Ready();
       t.display.SetReply("/standby", Reply{200, R"({"message":"success"})", "application/json", 1000ms});
       t.RunInBackground([&t] { t.flows().completion.resetControl(); });
       EXPECT_TRUE(t.display.WaitForRequests("/standby", 1, 5s));
       t.Scan("TICKET-9");
       EXPECT_TRUE(t.ctlLog.Has("ticket detected, but LPR not detected"));
       // The next vehicle's plate, then its ticket, while the display waits.
       t.SetTransaction([](Transaction& tr) {
         tr.LprDetected = true;
         tr.LicensePlate = "B9999XY";
         tr.InDateLocal = "2025-03-01 09:00:00";
         tr.TransactionId = "TRX-2";
       });
       t.Scan("TICKET-10");
       EXPECT_TRUE(t.WaitBackground());
       auto rate = t.cloud.RequestsTo(kRate);
       EXPECT_EQ(rate.size(), 1u);
       for (const auto& r : rate) EXPECT_EQ(r.FormValue("plate_number"), "B9999XY");
       EXPECT_EQ(t.transaction().TicketId, "TICKET-10");
       EXPECT_TRUE(t.flag().GetParkingRateChecked());
       return Expect{false, 0};
     }},
    // The operator resets while the cash exit is at the cloud: refused until
    // the exit is reported; the paid vehicle leaves.
    {"reset_vs_exit_report",
     [](RaceTest& t) {
       t.Due();
       t.cloud.Hold(kGateOut);
       t.RunInBackground([&t] { t.Scan("QRCASH-0042"); });
       EXPECT_TRUE(t.cloud.WaitForRequests(kGateOut, 1, 5s));
       Error refused;
       std::thread reset([&] { refused = t.OperatorReset(); });
       reset.join();
       EXPECT_EQ(refused.value_or(""), "GateOut transaction in progress");
       t.cloud.Release(kGateOut);
       EXPECT_TRUE(t.WaitBackground());
       EXPECT_TRUE(t.flag().GetTransactionStatus());
       return Expect{true, 1};
     }},
    // The operator closes while a card is being debited: the close waits for
    // the attempt's outcome, finds the exit being reported and is refused;
    // the debit lands on its vehicle, which leaves.
    {"close_vs_debit",
     [](RaceTest& t) {
       t.Due();
       EXPECT_FALSE(t.flows().card.getTemporaryData().err);
       auto refused = std::make_shared<Error>();
       t.cloud.Hold(kGateOut);
       std::thread close([&t, refused] { *refused = t.OperatorClose(); });
       EXPECT_TRUE(t.clock.AwaitWait("flag.debit_end"));
       t.RunInBackground([&t] { t.flows().card.stiDeductHandler("BCA Flazz", kCard, 34000, "SETTLE", {}); });
       close.join();
       EXPECT_EQ(refused->value_or(""), "GateOut transaction in progress");
       EXPECT_TRUE(t.cloud.WaitForRequests(kGateOut, 1, 5s));
       t.cloud.Release(kGateOut);
       EXPECT_TRUE(t.WaitBackground());
       EXPECT_TRUE(t.flag().GetTransactionStatus());
       return Expect{true, 1};
     }},
    // The operator sets the plate while the plate check waits on the cloud:
    // the late answer never overwrites it, and the rate can be set.
    {"set_lpr_vs_plate_check",
     [](RaceTest& t) {
       t.Ready();
       t.flows().completion.resetControl();
       LprAnswer late;
       late.detected = 0;
       late.plate = "";
       late.trx = "TRX-LATE";
       t.cloud.On("POST", kCheckLprOut, Reply{200, LprBody(late)});
       t.cloud.Hold(kCheckLprOut);
       t.RunInBackground([&t] { t.flows().lpr.checkLPR(); });
       EXPECT_TRUE(t.cloud.WaitForRequests(kCheckLprOut, 1, 5s));
       SetLprStateRequest req;
       req.TransactionID = "TRX-OP";
       req.PlateNumber = "B7777OP";
       req.LprData = "{}";
       EXPECT_FALSE(t.flows().operatorFlow.serverSetLprHandler(req));
       t.cloud.Release(kCheckLprOut);
       EXPECT_TRUE(t.WaitBackground());
       const TransactionData tr = t.transaction();
       EXPECT_EQ(tr.LicensePlate, "B7777OP");
       EXPECT_EQ(tr.TransactionId, "TRX-OP");
       EXPECT_TRUE(tr.LprDetected);
       SetParkingRateRequest rate;
       rate.ParkingRate = 5000;
       rate.TransactionID = "TRX-OP";
       rate.PlateNumber = "B7777OP";
       rate.QrisValue = "QRIS-OP";
       std::atomic<bool> accepted{false};
       t.RunInBackground([&t, &accepted, rate] { accepted = !t.flows().operatorFlow.serverSetParkingRateHandler(rate); });
       t.Advance(500ms, "operator.rate_screen");
       EXPECT_TRUE(t.WaitBackground());
       EXPECT_TRUE(accepted.load());
       // The rate starts the payment-status checker on a task of its own:
       // it is running before the row stops it (a slow machine could
       // otherwise start it after the stop).
       EXPECT_TRUE(t.clock.AwaitWait("qris.checker", 10s)) << t.clock.Waits();
       return Expect{false, 0};
     }},
    // The vehicle leaves loop 1 while the card's "Transaksi berhasil" is on
    // its way to the display: the passage is reported, nothing is reset.
    {"loop1_released_right_after_payment",
     [](RaceTest& t) {
       t.Due();
       t.display.SetReply("/alert", Reply{200, R"({"message":"success"})", "application/json", 1000ms});
       t.RunInBackground([&t] { t.Debit(); });
       EXPECT_TRUE(t.display.WaitForRequests("/alert", 1, 5s));
       t.SetLoop1(false);
       t.RunInBackground([&t] { t.flows().barrier.loop1RiseHandler(); });
       EXPECT_TRUE(t.cloud.WaitForRequests(kPassageOut, 1, 5s));
       EXPECT_TRUE(t.WaitBackground());
       EXPECT_TRUE(t.flag().GetTransactionStatus());
       EXPECT_EQ(t.flag().GetGateOutState(), StateDone);
       EXPECT_FALSE(t.ctlLog.Has("card gate out: vehicle cycle"));
       EXPECT_FALSE(t.ctlLog.Has("reset control."));
       return Expect{true, 1};
     }},
};

INSTANTIATE_TEST_SUITE_P(Paths, RaceTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& p) { return std::string(p.param.name); });

// The reset's end of the cycle leaves nothing of the vehicle that left: the
// card payment kept aside is emptied with the record.
TEST_F(RaceTest, ResetEmptiesTheCardPaymentKeptAside) {
  Due();
  ASSERT_FALSE(flows().card.getTemporaryData().err);
  flows().card.stiDeductHandler("", "", 0, "", CardError::NoCard());
  ASSERT_EQ(state().Snapshot(GateState::Record::CardPayment).TransactionId, "TRX-1");
  EXPECT_FALSE(OperatorReset());
  ExpectClean();
  Finish();
}

// A reset during a deduct attempt waits for its outcome: an attempt that
// found no card lets it go on, one that does not end in time refuses it.
TEST_F(RaceTest, ResetWaitsForTheDeductAttemptInProgress) {
  Due();
  ASSERT_FALSE(flows().card.getTemporaryData().err);
  Error answer;
  std::thread reset([&] { answer = OperatorReset(); });
  ASSERT_TRUE(clock.AwaitWait("flag.debit_end", clock.Now() + kDebitWait));
  clock.Advance(kDebitWait);
  reset.join();
  EXPECT_EQ(answer.value_or(""), "card payment in progress");
  EXPECT_TRUE(flag().GetParkingRateChecked());

  reset = std::thread([&] { answer = OperatorReset(); });
  ASSERT_TRUE(clock.AwaitWait("flag.debit_end"));
  flows().card.stiDeductHandler("", "", 0, "", CardError::NoCard());
  reset.join();
  EXPECT_FALSE(answer);
  ExpectClean();
  Finish();
}

// A confirmed payment with no id on either side confirms nothing.
TEST_F(RaceTest, EmptyIdsNeverConfirmAPayment) {
  Ready();
  SetRate(200, [] {
    json d = RateData();
    d["transaction_id"] = "";
    d["qris_value"] = "QRIS-RATE";
    return d;
  }());
  SetTransaction([](Transaction& tr) { tr.TransactionId = ""; });
  Scan("TICKET-9");
  ASSERT_TRUE(WaitPayments(1));
  cloud.On("POST", kXendit, Envelope(200, {{"transaction_id", ""}}));
  Period();
  ASSERT_TRUE(WaitLog("Transaction Id from xendit status API response not match. Expected: , Actual: , Stopping "
                      "checker"));
  Finish();
  EXPECT_FALSE(flag().GetTransactionStatus());
  EXPECT_EQ(Openings(), 0);
}

// A step of a vehicle that has left neither starts QRIS work nor ends the
// next vehicle's.
TEST_F(RaceTest, LateStartersOfAnEndedCycleLeaveTheNextVehiclesQrisAlone) {
  Due();
  const Cycle old = state().CurrentCycle();
  flows().completion.resetControl();
  // The reset's end of the old checker, so the wait below is the new one's.
  ASSERT_TRUE(WaitLog("Xendit checker stopped"));
  Recognised();
  const Cycle now = state().CurrentCycle();
  flows().qris.startXenditChecker("TRX-1", now);
  std::thread late([&] {
    flows().qris.startXenditChecker("TRX-OLD", old);
    flows().qris.generateQRIS(
        old, [] { return StateIdle; }, [] { return true; }, false);
  });
  late.join();
  EXPECT_FALSE(ctlLog.Has("Stopping previous checker"));
  const std::string ended = " vehicle cycle " + std::to_string(old.id) + " has ended, result dropped";
  EXPECT_TRUE(ctlLog.Has("start Xendit checker:" + ended));
  EXPECT_TRUE(ctlLog.Has("generate QRIS:" + ended));
  cloud.ClearRequests();
  Period();
  ASSERT_TRUE(WaitPolls(1));
  EXPECT_EQ(cloud.RequestsTo(kXendit)[0].FormValue("transaction_id"), "TRX-1");
  Finish();
}

// The table's interleavings again and again with random delays at the fakes,
// for a bounded time. Prints how many ran.
TEST_F(RaceTest, StressRandomDelays) {
  const auto deadline = std::chrono::steady_clock::now() + 4s;
  std::mt19937 rng(std::random_device{}());
  auto delay = [&](int maxMs) { return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, maxMs)(rng)); };
  int runs = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    SCOPED_TRACE(runs);
    Due();
    const int openedBefore = Openings();
    cloud.On("POST", kXendit, [reply = Envelope(200, {{"transaction_id", "TRX-1"}}), d = delay(20)](
                                  const RecordedRequest&) {
      Reply r = reply;
      r.delay = d;
      return r;
    });
    Reply out = Envelope(200, {{"transaction_id", "TRX-OUT"}});
    out.delay = delay(20);
    cloud.On("POST", kGateOut, out);
    display.SetReply("/alert", Reply{200, R"({"message":"success"})", "application/json", delay(20)});
    const int third = std::uniform_int_distribution<int>(0, 3)(rng);
    ASSERT_TRUE(clock.AwaitWait("qris.checker", clock.Now() + 10s));
    std::atomic<bool> resetAccepted{false};
    std::atomic<bool> cashTried{false};
    const auto startDebit = delay(10), startThird = delay(10);
    RunInBackground([&, startDebit] {
      std::this_thread::sleep_for(startDebit);
      Debit();
    });
    RunInBackground([&, startThird, third] {
      std::this_thread::sleep_for(startThird);
      // The reset command's own end of the cycle (its fresh plate check of
      // the waiting vehicle is a row of the table).
      if (third == 0) resetAccepted = flows().completion.resetControlUnlessBusy() == Flag::Busy::None;
      if (third == 1) resetAccepted = !OperatorClose();
      if (third == 2) {
        cashTried = true;
        Scan("QRCASH-0042");
      }
      if (third == 3 && flag().GetTransactionStatus()) {
        SetLoop1(false);
        flows().barrier.loop1RiseHandler();
      }
    });
    clock.Advance(10s);
    ASSERT_TRUE(WaitBackground(10s));
    // Whatever completed has sent its milestone by the time the checker is
    // stopped and the controller idle.
    StopAndSettle();
    const size_t completions = Completions();
    // One opening per completion; an operator's reset or close that came
    // after the completion but before its opening keeps the barrier down.
    if (resetAccepted) {
      EXPECT_LE(Openings() - openedBefore, static_cast<int>(completions));
    } else {
      EXPECT_EQ(Openings() - openedBefore, static_cast<int>(completions));
    }
    // Never twice; and a debit always reaches its vehicle: a reset is
    // refused while it runs, so a debited card means a vehicle let out.
    EXPECT_LE(completions, 1u);
    if (Debited()) {
      EXPECT_EQ(completions, 1u);
    }
    if (!resetAccepted) {
      EXPECT_EQ(completions, 1u);  // QRIS was confirmed
    }
    EXPECT_LE(Reports(), cashTried ? 2u : 1u);
    if (resetAccepted && completions == 0) {
      ExpectClean();
    }
    if (HasFailure()) break;
    ++runs;
    controller_.reset();
    cloud.ClearRequests();
    display.ClearRequests();
    display.ResetAnswers();
    std::filesystem::remove_all(root.path() + "/log_deduct/");
  }
  std::printf("race stress: %d interleavings in 4 s\n", runs);
}

}  // namespace
}  // namespace manless::testing
