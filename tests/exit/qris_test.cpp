// QRIS generation, the payment-status checker, cash codes, the help button
// on the payment screen and a lost QR scanner.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "exit_fixture.h"

namespace manless::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// An exit with an amount due and QRIS-RATE on the payment screen, so no
// generation runs beside the checker.
class CheckerTest : public ExitTest {
 protected:
  // The rate answer has to be replaced before the scan, because the scan is what asks for it.
  // RateData leaves qris_value empty, which would start a generation; a filled value goes straight
  // to the payment screen.
  void Due(const ExitOptions& o = {}) {
    Arrive(o);
    json data = RateData();
    data["qris_value"] = "QRIS-RATE";
    SetRate(200, data);
    Scan("TICKET-9");
    ASSERT_TRUE(WaitPayments(1));
  }
  // Moves the clock one checker period on once the checker waits for the
  // end of that period.
  void Period(std::chrono::seconds d = 10s) {
    // The deadline is checked before the clock moves. If the clock moved first, a checker that had
    // not begun waiting would count its period from the later time, and the poll the test expects
    // would not come.
    ASSERT_TRUE(clock.AwaitWait("qris.checker", clock.Now() + d))
        << "the checker does not wait for the next period: " << clock.Waits();
    clock.Advance(d);
  }
  size_t Polls() const { return cloud.RequestsTo(kXendit).size(); }
  bool WaitPolls(size_t n) { return cloud.WaitForRequests(kXendit, n, 5s); }
};

// --- QRIS generation ---------------------------------------------------------

TEST_F(ExitTest, FiveFailedGenerationsShowUnavailable) {
  Arrive();
  cloud.On("POST", kGenerate, Envelope(500, nullptr));
  Scan("TICKET-9");
  // Each round lets exactly one attempt through: wait for its request, check that giving up has
  // not been logged, then move the clock past the pause. The fifth attempt is followed by a pause
  // too, so the loop covers 5 x 500 ms = 2.5 s of the fake clock.
  for (size_t attempt = 1; attempt <= 5; ++attempt) {
    ASSERT_TRUE(cloud.WaitForRequests(kGenerate, attempt, 5s)) << attempt;
    EXPECT_FALSE(ctlLog.Has("failed generate QRIS for 5x attempts"));
    // The pause after the failed attempt.
    Advance(500ms, "qris.retry");
  }
  ASSERT_TRUE(WaitLog("failed generate QRIS for 5x attempts"));
  ASSERT_TRUE(WaitQris("unavailable"));
  EXPECT_EQ(Payments().back()["qris_message"], "QRIS Tidak tersedia");
  // Counted after the "unavailable" screen has arrived, so this also shows that giving up is final
  // and no sixth request follows.
  EXPECT_EQ(cloud.RequestsTo(kGenerate).size(), 5u);
  StopAndSettle();
}

// Code 415 is final where 500 is retried: the clock is never moved here, yet the generation ends.
// Requests and screens are counted only after StopAndSettle, so that a late one would be included.
TEST_F(ExitTest, UsedTicketStopsTheGenerationAtOnce) {
  Arrive();
  cloud.On("POST", kGenerate, Envelope(415, nullptr));
  Scan("TICKET-9");
  ASSERT_TRUE(WaitLog("generate QRIS stopped. ticket has already been used"));
  StopAndSettle();
  EXPECT_EQ(cloud.RequestsTo(kGenerate).size(), 1u);
  // The screen is left as it was.
  EXPECT_EQ(Payments().size(), 1u);
  EXPECT_EQ(Payments()[0]["qris"], "loading");
}

TEST_F(ExitTest, NewerGenerationCancelsTheOlderCallAtOnceAndOnlyItsStringIsShown) {
  Arrive();
  // Tells the two generations apart by arrival: the first request gets the held answer, later ones
  // are answered at once.
  std::atomic<int> calls{0};
  cloud.On("POST", kGenerate, [&](const RecordedRequest&) {
    if (calls.fetch_add(1) == 0) {
      Reply held = Envelope(200, {{"qris_value", "QRIS-FIRST"}});
      held.delay = 30s;  // ends only when the test stops the peer
      return held;
    }
    return Envelope(200, {{"qris_value", "QRIS-SECOND"}});
  });
  Scan("TICKET-9");
  ASSERT_TRUE(cloud.WaitForRequests(kGenerate, 1, 5s));
  // A second rate check of the same vehicle (by card) starts its own.
  const auto started = std::chrono::steady_clock::now();
  // Called directly with the current cycle instead of through a second scan, so the older
  // generation is replaced while the same vehicle is still at the gate.
  flows().qris.startGenerateQRIS(controller_->state().CurrentCycle(), false);
  ASSERT_TRUE(WaitLog("stopping previous generate QRIS process"));
  ASSERT_TRUE(WaitLog("generate QRIS stopped. context cancelled"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_TRUE(WaitQris("QRIS-SECOND"));
  StopAndSettle();
  // Checked after settling, when no generation is left that could still send a screen. The record
  // must hold the second string as well, not only the display.
  for (const auto& p : Payments()) EXPECT_NE(p["qris"], "QRIS-FIRST");
  EXPECT_EQ(transaction().QRIS, "QRIS-SECOND");
}

// A generation whose answer is already on its way when the vehicle completes
// or leaves: the string is never shown nor kept.
TEST_F(ExitTest, StringArrivingAfterCompletionOrResetIsNeverShown) {
  // The controller log keeps its lines from one round to the next, so the second round has to wait
  // for the second "context cancelled" line; waiting for one would be met by the first round's.
  int round = 0;
  for (const std::string ending : {"transaction success", "reset control"}) {
    ++round;
    SCOPED_TRACE(ending);
    Arrive();
    std::mutex m;
    std::condition_variable cv;
    // A two-way handshake: `entered` tells the test that the request is under way, `release` lets
    // it answer. Together they place the ending strictly between the start of the request and its
    // result.
    bool entered = false, release = false;
    // Ignores its token: the answer comes whatever happens.
    flows().qris.setGenerateQRISRequest([&](std::stop_token, const std::string&, const std::string&,
                                           const std::string&) {
      std::unique_lock<std::mutex> l(m);
      entered = true;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
      return GenerateQRISResult{"QRIS-LATE", std::nullopt};
    });
    Scan("TICKET-9");
    {
      std::unique_lock<std::mutex> l(m);
      ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return entered; }));
    }
    if (ending == "transaction success") {
      ASSERT_TRUE(flows().completion.transactionSuccess(state().CurrentCycle()));
    } else {
      flows().completion.resetControl();
    }
    // Checked without waiting: the stop is logged before the ending call returns, while the
    // request is still blocked. The ending therefore does not wait for the answer.
    EXPECT_TRUE(ctlLog.Has("stopping generate QRIS process: " + ending));
    {
      std::lock_guard<std::mutex> l(m);
      // Set under the mutex so that the waiting request cannot miss the change between testing the
      // flag and going to sleep.
      release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(ctlLog.WaitFor("generate QRIS stopped. context cancelled", round));
    for (const auto& p : Payments()) EXPECT_NE(p["qris"], "QRIS-LATE");
    // Both records are checked, the vehicle's own and the card payment kept aside, because a late
    // string must not survive in either.
    EXPECT_NE(transaction().QRIS, "QRIS-LATE");
    EXPECT_NE(controller_->state().Snapshot(GateState::Record::CardPayment).QRIS, "QRIS-LATE");
    controller_.reset();
    display.ClearRequests();
    cloud.ClearRequests();
  }
}

TEST_F(ExitTest, VehicleLeavingEndsTheGenerationBeforeItsNextAttempt) {
  Arrive();
  cloud.On("POST", kGenerate, Envelope(500, nullptr));
  Scan("TICKET-9");
  ASSERT_TRUE(cloud.WaitForRequests(kGenerate, 1, 5s));
  // The vehicle leaves after the first request was sent and before the retry pause is over. Loop 1
  // is looked at again after the pause and ahead of the next request, so the count stays at one.
  SetLoop1(false);
  Advance(500ms, "qris.retry");
  ASSERT_TRUE(WaitLog("generate QRIS stopped. loop 1 is not active"));
  EXPECT_EQ(cloud.RequestsTo(kGenerate).size(), 1u);
  StopAndSettle();
}

// --- Payment-status checker ---------------------------------------------------

TEST_F(CheckerTest, PollsOncePerPeriodAndOpensWhenPaid) {
  Due();
  // Nothing before the first period has passed.
  ASSERT_TRUE(clock.AwaitWait("qris.checker", clock.Now() + 10s));
  // 9 s is one second short of the 10 s period, so no request may come; the next second completes
  // it and brings the first poll.
  clock.Advance(9s);
  EXPECT_FALSE(cloud.WaitForRequests(kXendit, 1, 200ms));
  clock.Advance(1s);
  ASSERT_TRUE(WaitPolls(1));
  EXPECT_EQ(cloud.RequestsTo(kXendit)[0].FormValue("transaction_id"), "TRX-1");
  // Waiting for this line makes sure the first poll was judged on the 402 answer before the script
  // changes to paid. Otherwise the change could overtake the first poll and the expected count of
  // two would be wrong.
  ASSERT_TRUE(WaitLog("Xendit checker continue, status code: 402"));
  cloud.On("POST", kXendit, Envelope(200, {{"transaction_id", "TRX-1"}}));
  Period();
  ASSERT_TRUE(WaitLog("Xendit status PAID, open gate"));
  ASSERT_TRUE(Opened());
  // The barrier opens first; the exit step is marked done once completed.
  ASSERT_TRUE(WaitUntil([&] { return flag().GetGateOutState() == StateDone; }));
  EXPECT_TRUE(flag().GetTransactionStatus());
  EXPECT_EQ(Polls(), 2u);
  // The payment is the cloud's: no exit report from here.
  EXPECT_TRUE(cloud.RequestsTo(kGateOut).empty());
}

TEST_F(CheckerTest, StopsWithoutOpeningOnAnotherIdOrSettledPayment) {
  // The first answer says paid but names another transaction; the second carries the right id with
  // code 404, which counts as already settled elsewhere. Both end the checker after a single poll
  // with the barrier closed.
  const std::pair<Reply, const char*> answers[] = {
      {Envelope(200, {{"transaction_id", "TRX-OTHER"}}),
       "Transaction Id from xendit status API response not match. Expected: TRX-1, Actual: TRX-OTHER, Stopping "
       "checker"},
      {Envelope(404, {{"transaction_id", "TRX-1"}}), "Status PAID from Webhook, stopping checker"},
  };
  for (const auto& [reply, line] : answers) {
    SCOPED_TRACE(line);
    Due();
    // Can safely follow Due: the first poll is a full period away on a clock that only the test
    // moves.
    cloud.On("POST", kXendit, reply);
    Period();
    ASSERT_TRUE(WaitLog(line));
    Settle();  // the checker has ended: nothing waits any more
    EXPECT_EQ(Polls(), 1u);
    EXPECT_FALSE(flag().GetTransactionStatus());
    EXPECT_FALSE(bench->Output(kRelay1));
    controller_.reset();
    cloud.ClearRequests();
    display.ClearRequests();
  }
}

// A confirmed payment is matched with the card payment kept aside for this
// vehicle where there is one, and with the vehicle's own transaction
// otherwise (an exit without card payments has no kept-aside record).
TEST_F(CheckerTest, PaidIdIsMatchedWithTheRecordThatHoldsThePayment) {
  // With a card payment kept aside, its id TRX-CARD is the one expected, and the vehicle's own
  // TRX-1 is then refused. Without one, TRX-1 is the match.
  struct Case {
    bool cardKeptAside;
    const char* paidId;
    bool opens;
  } cases[] = {
      {false, "TRX-1", true},
      {true, "TRX-CARD", true},
      {true, "TRX-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.paidId) + (c.cardKeptAside ? " with card" : " without card"));
    Due({.stiDisable = !c.cardKeptAside});
    if (c.cardKeptAside) {
      // Written while the checker is already waiting. The third case expects TRX-CARD although the
      // vehicle was TRX-1 at the start, so the id is taken from the record when the answer is
      // judged.
      controller_->state().Update(GateState::Record::CardPayment, [](Transaction& temp) {
        temp.CardType = "FLAZZ";
        temp.TransactionId = "TRX-CARD";
      });
    }
    cloud.On("POST", kXendit, Envelope(200, {{"transaction_id", c.paidId}}));
    Period();
    ASSERT_TRUE(WaitPolls(1));
    if (c.opens) {
      EXPECT_TRUE(Opened());
    } else {
      ASSERT_TRUE(WaitLog("Transaction Id from xendit status API response not match. Expected: TRX-CARD, Actual: "
                          "TRX-1, Stopping checker"));
      EXPECT_FALSE(flag().GetTransactionStatus());
    }
    controller_.reset();
    cloud.ClearRequests();
    display.ClearRequests();
  }
}

TEST_F(CheckerTest, PeriodOfZeroPollsEveryFiveSecondsWithOneWarning) {
  Due({.checkPeriod = 0});
  ASSERT_TRUE(WaitLog("Manless Check Xendit Delay is 0 s; the payment status is checked every 5 s instead"));
  ASSERT_TRUE(clock.AwaitWait("qris.checker", clock.Now() + 5s));
  // 4 s must bring no poll and the fifth second must bring one, which pins the replacement period
  // at 5 s.
  clock.Advance(4s);
  EXPECT_FALSE(cloud.WaitForRequests(kXendit, 1, 200ms));
  clock.Advance(1s);
  ASSERT_TRUE(WaitPolls(1));
  ASSERT_TRUE(WaitLog("Xendit checker continue, status code: 402"));
  // A second checker is started to see whether the warning repeats. The old one's end is awaited
  // first, so that the next poll can only be the new checker's. The count of one at the end covers
  // both.
  flows().qris.startXenditChecker("TRX-1", state().CurrentCycle());
  ASSERT_TRUE(WaitLog("Xendit checker stopped"));
  // The new checker polls on the same 5 s period.
  ASSERT_TRUE(AdvanceUntil([&] { return Polls() >= 2; }, 5s));
  EXPECT_EQ(ctlLog.Count("Manless Check Xendit Delay is 0 s; the payment status is checked every 5 s instead"), 1);
}

TEST_F(CheckerTest, StopsOnceTheBarrierOpensOrTheCardPaid) {
  // The position kept since start-up ("opening") does not stop it.
  Due();
  ASSERT_EQ(flag().GetGatePosition(), GatePosition::Opening);
  Period();
  ASSERT_TRUE(WaitPolls(1));
  ASSERT_TRUE(WaitLog("Xendit checker continue, status code: 402"));
  // Set while the checker waits for its next period. The condition is examined after that wait and
  // before the request, which is why the count of polls stays at one.
  flag().SetGatePosition(GatePosition::Opened);
  Period();
  ASSERT_TRUE(WaitLog("Stop checker, condition met: gate=opened, stiPaid=false"));
  EXPECT_EQ(Polls(), 1u);

  // The position goes back to closed so that the paid card alone can be the cause of the second
  // stop. The first checker has ended, so a new one is needed.
  flag().SetGatePosition(GatePosition::Closed);
  cards->isPaid = true;
  flows().qris.startXenditChecker("TRX-1", state().CurrentCycle());
  Period();
  ASSERT_TRUE(WaitLog("Stop checker, condition met: gate=closed, stiPaid=true"));
  EXPECT_EQ(Polls(), 1u);
}

TEST_F(CheckerTest, ResetAndNewerCheckerEndTheRunningOne) {
  Due();
  // Replacing the checker gives the first "stopped" line and the reset gives the second. The clock
  // is never moved, so neither checker reaches a poll.
  flows().qris.startXenditChecker("TRX-1", state().CurrentCycle());
  ASSERT_TRUE(WaitLog("Stopping previous checker"));
  ASSERT_TRUE(WaitLog("Xendit checker stopped"));
  flows().completion.resetControl();
  ASSERT_TRUE(ctlLog.WaitFor("Xendit checker stopped", 2));
  Settle();
  EXPECT_EQ(Polls(), 0u);
}

// --- Cash -----------------------------------------------------------------

TEST_F(CheckerTest, CashCodeCountsOnlyOnThePaymentScreen) {
  // Only the recognised vehicle is present here and no rate was asked for, so no payment screen is
  // up. The code is noted as cash but no exit report goes out. The second half repeats the scan on
  // a new gate with the screen showing.
  Arrive();
  Scan("QRCASH-0042");
  EXPECT_TRUE(ctlLog.Has("QRCASH detected. cash payment method is used"));
  EXPECT_TRUE(ctlLog.Has("UI state is not payment, current state: 0"));
  EXPECT_TRUE(cloud.RequestsTo(kGateOut).empty());
  controller_.reset();

  Due();
  Scan("QRCASH-0042");
  ASSERT_TRUE(Opened());
  auto out = cloud.RequestsTo(kGateOut);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].FormValue("qrcash"), "QRCASH-0042");
  EXPECT_EQ(out[0].FormValue("transaction_id"), "TRX-1");
  EXPECT_EQ(out[0].FormValue("paymentcard_type"), "");
  const TransactionData t = transaction();
  EXPECT_EQ(t.PaymentMethod, "Cash");
  // The report goes out with TRX-1, and the record then takes the id from the cloud's answer,
  // TRX-OUT as scripted by the fixture.
  EXPECT_EQ(t.TransactionId, "TRX-OUT");
  EXPECT_EQ(flag().GetGateOutState(), StateDone);
}

TEST_F(CheckerTest, FailedCashReportShowsNothingAndCanBeScannedAgain) {
  Due();
  cloud.On("POST", kGateOut, Envelope(500, nullptr));
  const size_t screens = Screens().size();
  Scan("QRCASH-0042");
  // The failed report hands the exit step back. Were it left claimed, the second scan of the same
  // code could not complete the exit.
  EXPECT_EQ(flag().GetGateOutState(), StateIdle);
  EXPECT_EQ(Screens().size(), screens);
  cloud.On("POST", kGateOut, Envelope(200, {{"transaction_id", "TRX-OUT"}}));
  Scan("QRCASH-0042");
  EXPECT_TRUE(Opened());
}

// --- Help button on the payment screen ---------------------------------------

TEST_F(CheckerTest, HelpButtonKeepsThePaymentScreenWithTheCallingMessages) {
  struct Case {
    Reply answer;
    const char* last;
  } cases[] = {
      {Ok(), "Berhasil memanggil petugas. Mohon tunggu..."},
      {Envelope(500, nullptr), "Gagal memanggil Petugas"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last);
    Due();
    cloud.On("POST", kAskHelp, c.answer);
    // Drops the screen sent by Due, so that p[0] and p[1] are the two screens of the help call.
    // They are read without waiting, since both are sent before the handler returns.
    display.ClearRequests();
    flows().help.emergencyButtonHandler();
    auto p = Payments();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0]["message"], "Sedang memanggil petugas. Mohon tunggu...");
    EXPECT_EQ(p[1]["message"], c.last);
    EXPECT_EQ(p[1]["qris"], "QRIS-RATE");
    // The amount due is 7500.75: the fraction is dropped and a dot separates the thousands.
    EXPECT_EQ(p[1]["total_price"], "Rp 7.500");
    EXPECT_TRUE(display.RequestsTo("/alert").empty());
    EXPECT_EQ(HelpRequests("payment_cash").size(), 1u);
    EXPECT_EQ(flag().GetAskHelpType(), "payment_cash");
    controller_.reset();
    cloud.ClearRequests();
  }
}

// --- Lost scanner ------------------------------------------------------------

TEST_F(ExitTest, LostScannerCallsAnOperatorAndRestartsOnlyWhenOneWasReached) {
  struct Case {
    Reply help;
    bool restarts;
  } cases[] = {{Ok(), true}, {Envelope(500, nullptr), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.restarts ? "help accepted" : "help refused");
    Arrive();
    cloud.On("POST", kAskHelp, c.help);
    // Runs on its own thread because the handler pauses on the fake clock before restarting, and
    // only this thread can move that clock. When help is refused there is no such pause, so join
    // returns without an advance.
    std::thread lost([&] { flows().qr.scannerLostHandler("QR disconnected!"); });
    if (c.restarts) Advance(100ms, "qr.restart_pause");
    lost.join();

    auto alert = LastAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ((*alert)["custom_code"], "715");
    EXPECT_EQ((*alert)["message"], "Pemindai QR tidak terhubung\nSilahkan hubungi petugas");
    EXPECT_EQ((*alert)["icon_url"], Icon(&IconTable::ScannerTidakTerhubung));
    auto indicators = display.RequestsTo("/indicator");
    ASSERT_EQ(indicators.size(), 1u);
    for (const char* key : {"loop_1", "loop_2", "limit_top", "limit_bottom", "network", "payment_reader",
                            "qr_reader", "printer", "button_1", "button_2"})
      EXPECT_EQ(indicators[0].FormValue(key), "false") << key;
    auto help = HelpRequests("emergency_qrscannerdisconnected");
    ASSERT_EQ(help.size(), 1u);
    EXPECT_EQ(help[0].FormValue("title"), "Pemindai QR tidak terhubung pada Gate A Lot X");
    EXPECT_EQ(help[0].FormValue("message"), "Segera lakukan pengecekan pada Gate A Lot X");
    EXPECT_EQ(help[0].FormValue("ticket_id"), "");
    EXPECT_EQ(help[0].FormValue("transaction_id"), "TRX-1");
    EXPECT_TRUE(ctlLog.Has("qr disconnected"));
    // The fixture's exitProcess stores the status instead of ending the process: 1 after a restart
    // was asked for, -1 when it was never called.
    EXPECT_EQ(exitStatus.load(), c.restarts ? 1 : -1);
    if (!c.restarts) {
      EXPECT_TRUE(ctlLog.Has("Help sent. ask type: emergency_qrscannerdisconnected"));
    }
    controller_.reset();
    cloud.ClearRequests();
    display.ClearRequests();
  }
}

// The scanner reports its loss through its own callback: a ticket that reads
// "restart" is just a ticket.
TEST_F(ExitTest, TicketReadingRestartIsAnOrdinaryCode) {
  Arrive();
  Scan("restart");
  // The rate request has been sent by the time Scan returns, so no wait is needed. Its ticket_id
  // shows the text was passed on unchanged.
  ASSERT_EQ(cloud.RequestsTo(kRate).size(), 1u);
  EXPECT_EQ(cloud.RequestsTo(kRate)[0].FormValue("ticket_id"), "restart");
  EXPECT_TRUE(HelpRequests("emergency_qrscannerdisconnected").empty());
  EXPECT_EQ(exitStatus.load(), -1);
  StopAndSettle();
}

TEST_F(ExitTest, DisabledScannerIgnoresCodesAndLoss) {
  Arrive();
  flag().SetQRScannerState(false);
  Scan("TICKET-9");
  flows().qr.scannerLostHandler("QR disconnected!");
  // One line comes from the scanned code and one from the reported loss: both entry points look at
  // the same flag before doing anything else visible.
  EXPECT_EQ(ctlLog.Count("QR scanner is disabled"), 2);
  EXPECT_TRUE(cloud.RequestsTo(kRate).empty());
  EXPECT_TRUE(Alerts().empty());
  EXPECT_EQ(exitStatus.load(), -1);
}

}  // namespace
}  // namespace manless::testing
