// Prepaid cards at the exit: the rate check by card number, the outcomes of
// deduct attempts, the debit that stores its settlement and pending exit rows
// and reports the exit, the amount kept aside for the deduction, the race
// with a QRIS payment, a debit that outlives its vehicle's cycle, and the
// reader's lost line. The handlers are called as the payment session calls
// them; the session itself is driven end to end in the integration tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../exit/exit_fixture.h"
#include "controller/card_flow.h"
#include "foundation/timeutil.h"
#include "payment/csv_log.h"
#include "peripherals/audio/prompts.h"

namespace manless::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kCard = "6032984012345678";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CardTest : public ExitTest {
 protected:
  void ArriveWithCards() {
    Arrive({.stiDisable = false});
    pendingPath = root.path() + "/log_failed_transaction.csv";
    settlementDir = root.path() + "/log_deduct/";
    controller_->parts().logCSVService = std::make_shared<LogCSVService>(pendingPath, nullptr);
    card().setSettlementDir(settlementDir);
  }
  // The rate of the vehicle is known: what the card pays.
  void Priced(int64_t price = 7500, int64_t fine = 500) {
    SetTransaction([&](Transaction& t) {
      t.Price = price;
      t.Fine = fine;
      t.InDate = "2025-03-01 07:15:02";
      t.OutDate = "2025-03-01 09:20:05.25";
      t.TicketId = kCard;
      t.QRIS = "QRIS-1";
    });
  }
  CardFlow& card() { return flows().card; }
  std::string SettlementPath() {
    return settlementDir + FormatLocalDate(clock.WallNow()) + ":G1.csv";
  }
  std::vector<std::string> AlertCodes() const {
    std::vector<std::string> out;
    for (const auto& a : Alerts()) out.push_back(a.value("custom_code", ""));
    return out;
  }

  std::string pendingPath;
  std::string settlementDir;
};

const std::string kPendingHeader =
    "GateID,TrxID,Settlement,CardType,CardNumber,PlateNumber,Date,QR,ParkingRate,AmountFine,AmountTotal\n";

// --- stiOut ---

struct OutCase {
  const char* name;
  std::function<void()> setup;
  int rateCode;            // 0: no rate request expected
  const char* log;         // logged line expected ("" none)
  bool payment;            // a payment screen follows
  bool rateCheckedAfter;
};

TEST_F(CardTest, CardReadAtTheExitChecksTheRateByCardNumber) {
  ArriveWithCards();
  const OutCase cases[] = {
      {"no plate yet", [this] { SetTransaction([](Transaction& tr) { tr.LprDetected = false; }); }, 0,
       "pre-paid card detected, but LPR not detected", false, false},
      {"second tap after the rate check", [this] { flag().SetParkingRateChecked(true); }, 0,
       "pre-paid card detected, but has already checked parking rate", false, true},
      {"card payments off", [this] { flag().SetEmoneyScannerState(false); }, 0,
       "STI out detected card, but STI is disabled", false, false},
      {"ticket not found", [] {}, 411, "check parking rate failed", false, false},
      {"amount due", [] {}, 200, "", true, true},
  };
  for (const OutCase& c : cases) {
    SCOPED_TRACE(c.name);
    flows().completion.resetControl();
    Recognised();
    flag().SetEmoneyScannerState(true);
    c.setup();
    cloud.ClearRequests();
    display.ClearRequests();
    SetRate(c.rateCode == 0 ? 200 : c.rateCode);

    card().stiOut("BCA Flazz", kCard, 42000);

    auto rate = cloud.RequestsTo(kRate);
    if (c.rateCode == 0) {
      EXPECT_TRUE(rate.empty());
    } else {
      ASSERT_EQ(rate.size(), 1u);
      EXPECT_EQ(rate[0].FormValue("ticket_id"), kCard);
      EXPECT_EQ(rate[0].FormValue("card_balance"), "42000");
    }
    if (*c.log) {
      EXPECT_TRUE(ctlLog.Has(c.log)) << c.log;
    }
    EXPECT_EQ(flag().GetParkingRateChecked(), c.rateCheckedAfter);
    if (c.payment) {
      ASSERT_TRUE(WaitPayments(1));
      const json p = Payments()[0];
      EXPECT_EQ(p["message"], "Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran");
      EXPECT_EQ(p["price"], "Rp 7.500");
      const TransactionData t = transaction();
      EXPECT_EQ(t.CardNumber, kCard);
      EXPECT_EQ(t.TicketId, kCard);
      EXPECT_EQ(t.CardType, "BCA Flazz");
      EXPECT_EQ(t.CardBalance, 42000u);
      EXPECT_EQ(flag().GetCheckParkingRateState(), StateDone);
    } else {
      EXPECT_TRUE(display.RequestsTo("/payment").empty());
      EXPECT_NE(flag().GetCheckParkingRateState(), StateInProcess);
    }
    StopAndSettle();
  }
}

// --- getTemporaryData ---

TEST_F(CardTest, AmountToDeductComesFromTheRecordKeptAside) {
  ArriveWithCards();
  struct Case {
    const char* name;
    bool loop1;
    int64_t trxPrice;   // 0: the vehicle record is not valid (no rate yet)
    int64_t tempPrice;  // 0: nothing kept aside
    const char* trxId;
    const char* err;     // "" success
    uint32_t amount;
    const char* tempIdAfter;
  };
  const Case cases[] = {
      {"no vehicle", false, 7500, 0, "TRX-1", "loop 1 no vehicle", 0, ""},
      {"nothing valid", true, 0, 0, "TRX-1", "temporary session is invalid", 0, ""},
      {"vehicle record emptied, kept record pays", true, 0, 6000, "TRX-1", "", 6500, "TRX-OLD"},
      {"same vehicle", true, 6000, 6000, "TRX-OLD", "", 6500, "TRX-OLD"},
      {"new rate replaces the kept record", true, 9000, 6000, "TRX-NEW", "", 9500, "TRX-NEW"},
      {"amount beyond the reader's range", true, int64_t{1} << 33, 0, "TRX-1", "amount out of range", 0, "TRX-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLoop1(c.loop1);
    Recognised();
    SetTransaction([&](Transaction& t) {
      t.TransactionId = c.trxId;
      t.Price = c.trxPrice;
      t.Fine = c.trxPrice ? 500 : 0;
    });
    state().Reset(GateState::Record::CardPayment);
    if (c.tempPrice) {
      const TransactionData vehicle = transaction();
      state().Update(GateState::Record::CardPayment, [&](Transaction& temp) {
        temp.Copy(vehicle);
        temp.TransactionId = "TRX-OLD";
        temp.Price = c.tempPrice;
        temp.Fine = 500;
      });
    }
    auto [amount, err] = card().getTemporaryData();
    if (*c.err) {
      ASSERT_TRUE(err);
      EXPECT_EQ(*err, c.err);
    } else {
      ASSERT_FALSE(err) << *err;
      EXPECT_EQ(amount, c.amount);
    }
    if (*c.tempIdAfter) {
      EXPECT_EQ(state().Snapshot(GateState::Record::CardPayment).TransactionId, c.tempIdAfter);
    }
  }
}

// --- Deduct outcomes ---

TEST_F(CardTest, DeductErrorsTellTheDriverWhatToDo) {
  ArriveWithCards();
  struct Case {
    CardError err;
    std::vector<std::string> codes;  // alert codes, in order
    const char* prompt;              // "" none
    const char* payment;             // headline of the payment screen; "" none
    bool delayed;                    // the screen follows one second later
  };
  const std::string qris = "Silahkan melakukan pembayaran menggunakan QRIS";
  const Case cases[] = {
      {CardError::Status("011002"), {}, prompts::kTapKembaliKartu,
       "Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran", false},
      {CardError::Status("011001"), {"911"}, "", qris.c_str(), true},
      {CardError::Status("011003"), {"911"}, "", qris.c_str(), true},
      {CardError::ReadTimeout(), {"911"}, "", qris.c_str(), true},
      {CardError::Status("011004"), {"612"}, prompts::kSaldoTidakCukup,
       "Saldo Anda tidak mencukupi untuk melakukan pembayaran\nSaldo Anda tersisa Rp 3.000", true},
      {CardError::Status("011005"), {"011005"}, "", "", false},
      {CardError::Status("011006"), {"011006"}, "", "", false},
      {CardError::Status("011010"), {"011010"}, "", "", false},
      {CardError::Status("011007"), {}, "", "", false},
      {CardError::Status("011008"), {}, "", "", false},
      {CardError::Status("011009"), {}, "", "", false},
      {CardError::NoCard(), {}, "", "", false},
      {CardError(Err("deduct failed : data is from get last transaction (last succeeded transaction)")), {},
       prompts::kTapKembaliKartu, "", false},
      {CardError(Err("0x02")), {}, prompts::kTapKembaliKartu, "", false},
      // Only the reader's own status counts as one, whatever the text.
      {CardError(Err("011007")), {}, prompts::kTapKembaliKartu, "", false},
  };
  Priced();
  auto [amount, amountErr] = card().getTemporaryData();
  ASSERT_FALSE(amountErr);
  ASSERT_EQ(amount, 8000u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    display.ClearRequests();
    const size_t playedBefore = Played().size();

    card().stiDeductHandler("BCA Flazz", kCard, 3000, "", c.err);
    if (c.delayed) Advance(1s, "card.payment_delay");
    if (*c.payment) {
      ASSERT_TRUE(WaitPayments(1));
    }
    Settle();

    EXPECT_EQ(AlertCodes(), c.codes);
    if (!c.codes.empty()) {
      const json a = Alerts()[0];
      if (c.codes[0] == "911") {
        EXPECT_EQ(a["icon_url"], Icon(&IconTable::PembayaranQRIS));
      }
      if (c.codes[0] == "612") {
        EXPECT_EQ(a["message"], "Saldo Anda tidak cukup");
      }
      if (c.codes[0].rfind("0110", 0) == 0) {
        EXPECT_EQ(a["message"], "Mohon tap kembali kartu sebelumnya");
      }
    }
    auto payments = Payments();
    if (*c.payment) {
      ASSERT_EQ(payments.size(), 1u);
      EXPECT_EQ(payments[0]["message"], c.payment);
      EXPECT_EQ(payments[0]["total_price"], "Rp 8.000");
      EXPECT_EQ(payments[0]["qris"], "QRIS-1");
    } else {
      EXPECT_TRUE(payments.empty());
    }
    auto played = Played();
    std::vector<std::string> fresh(played.begin() + static_cast<long>(playedBefore), played.end());
    if (*c.prompt) {
      EXPECT_EQ(fresh, std::vector<std::string>{c.prompt});
    } else {
      EXPECT_TRUE(fresh.empty());
    }
  }
  // No attempt that failed reported an exit or touched the barrier.
  EXPECT_TRUE(cloud.RequestsTo(kGateOut).empty());
  EXPECT_EQ(flag().GetGateOutState(), StateIdle);
}

// --- The debit ---

struct DebitCase {
  const char* name;
  int gateOutCode;
  bool pendingKept;
  const char* trxAfter;
};

class CardDebitTest : public CardTest, public ::testing::WithParamInterface<DebitCase> {};

TEST_P(CardDebitTest, DebitStoresItsRowsReportsTheExitAndOpens) {
  const DebitCase& c = GetParam();
  ArriveWithCards();
  Priced();
  // The pending row is on the disk while the exit is reported.
  std::string pendingAtReport;
  const Reply reply = c.gateOutCode == 200 ? Envelope(200, {{"transaction_id", "TRX-OUT"}}) : Envelope(c.gateOutCode);
  cloud.On("POST", kGateOut, [&, reply](const RecordedRequest&) {
    pendingAtReport = ReadAll(pendingPath);
    return reply;
  });
  ASSERT_FALSE(card().getTemporaryData().err);

  card().stiDeductHandler("BCA Flazz", kCard, 34000, "AB,CD01", std::nullopt);

  const std::string pendingRow =
      "G1,TRX-1,\"AB,CD01\",BCA Flazz," + std::string(kCard) + ",B1234CD,2025-03-01 07:15:02,,7500,500,8000\n";
  EXPECT_EQ(pendingAtReport, kPendingHeader + pendingRow);
  EXPECT_EQ(ReadAll(pendingPath), kPendingHeader + (c.pendingKept ? pendingRow : ""));
  EXPECT_EQ(ReadAll(SettlementPath()),
            "TrxID,TicketId,Date,CardName,CardNumber,AmountRate,AmountFine,AmountTotal,Settlement,CodeIdentifier\n"
            "TRX-1," + std::string(kCard) + ",2025-03-01 09:20:05.25,BCA Flazz," + kCard +
                ",7500,500,8000,\"AB,CD01\"," + FormatLocalDate(clock.WallNow()) + ":G1.csv\n");

  auto out = cloud.RequestsTo(kGateOut);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].FormValue("transaction_id"), "TRX-1");
  EXPECT_EQ(out[0].FormValue("paymentcard_number"), kCard);
  EXPECT_EQ(out[0].FormValue("transaction_data"), "AB,CD01");
  EXPECT_EQ(out[0].FormValue("scan_date"), "2025-03-01 09:20:05.25");

  EXPECT_TRUE(Opened());
  ASSERT_FALSE(Alerts().empty());
  EXPECT_EQ(Alerts()[0]["message"], "Transaksi berhasil");
  EXPECT_EQ(Alerts()[0]["icon_url"], Icon(&IconTable::TransaksiBerhasil));
  // The exit screen shows what the card paid and what is left on it.
  auto gateOut = display.RequestsTo("/gate_out");
  ASSERT_EQ(gateOut.size(), 1u);
  const json screen = json::parse(gateOut[0].body);
  EXPECT_EQ(screen["prepaid_balance"], "Rp 34.000");
  EXPECT_EQ(screen["total_price"], "Rp 8.000");
  EXPECT_TRUE(flag().GetTransactionStatus());
  EXPECT_EQ(flag().GetGateOutState(), StateDone);
  const TransactionData t = transaction();
  EXPECT_EQ(t.TransactionId, c.trxAfter);
  EXPECT_EQ(t.PaymentMethod, "Prepaid Card");
  EXPECT_EQ(state().Snapshot(GateState::Record::Receipt).CardBalance, 34000u);
}

INSTANTIATE_TEST_SUITE_P(
    GateOut, CardDebitTest,
    ::testing::Values(DebitCase{"reported", 200, false, "TRX-OUT"},
                      // The card was debited: the exit goes on and the
                      // companion delivers the pending row later.
                      DebitCase{"report_fails", 500, true, "TRX-1"}),
    [](const ::testing::TestParamInfo<DebitCase>& p) { return std::string(p.param.name); });

TEST_F(CardTest, DebitAfterAQrisPaymentIsKeptForTheBankButNotReportedAgain) {
  ArriveWithCards();
  Priced();
  ASSERT_FALSE(card().getTemporaryData().err);
  // The payment-status checker completed the exit while the card was read.
  ASSERT_TRUE(state().Claim(Flag::Step::GateOut));

  card().stiDeductHandler("BCA Flazz", kCard, 34000, "SETTLE", std::nullopt);

  EXPECT_TRUE(ctlLog.Has("gate out has taken by another process"));
  EXPECT_TRUE(cloud.RequestsTo(kGateOut).empty());
  // Paid twice: an operator sees to the refund of the card's row.
  auto help = HelpRequests("emergency_paymentcheck");
  ASSERT_EQ(help.size(), 1u);
  EXPECT_EQ(help[0].FormValue("transaction_id"), "TRX-1");
  EXPECT_NE(ReadAll(SettlementPath()).find("SETTLE"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(pendingPath));
  EXPECT_TRUE(Alerts().empty());
  EXPECT_FALSE(flag().GetTransactionStatus());
  Settle();
}

TEST_F(CardTest, DebitThatOutlivesItsVehicleIsReportedWithoutTouchingTheNext) {
  ArriveWithCards();
  Priced();
  ASSERT_FALSE(card().getTemporaryData().err);
  // The vehicle backed off and the gate was reset while the reader deducted;
  // the next vehicle is at the gate.
  flows().completion.resetControl();
  Recognised();
  display.ClearRequests();

  // A failure of the old attempt shows nothing to the new driver.
  card().stiDeductHandler("BCA Flazz", kCard, 3000, "", CardError::Status("011004"));
  EXPECT_TRUE(Alerts().empty());

  card().stiDeductHandler("BCA Flazz", kCard, 34000, "SETTLE", std::nullopt);

  // Money was taken: rows written, exit reported for the old transaction.
  EXPECT_NE(ReadAll(SettlementPath()).find("TRX-1"), std::string::npos);
  auto out = cloud.RequestsTo(kGateOut);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].FormValue("transaction_id"), "TRX-1");
  EXPECT_EQ(ReadAll(pendingPath), kPendingHeader);
  // The paid vehicle did not pass: an operator is called.
  EXPECT_EQ(HelpRequests("emergency_paymentcheck").size(), 1u);
  // Nothing of it lands on the next vehicle.
  EXPECT_TRUE(Alerts().empty());
  EXPECT_TRUE(display.RequestsTo("/gate_out").empty());
  EXPECT_FALSE(flag().GetTransactionStatus());
  EXPECT_EQ(flag().GetGateOutState(), StateIdle);
  EXPECT_EQ(bench->Output(kRelay1), false);
  Settle();
}

// --- The reader's line ---

TEST_F(CardTest, LostReaderLineCallsAnOperatorThenRestarts) {
  ArriveWithCards();
  // The first report cannot reach an operator: the process goes on and the
  // next read error asks again.
  for (bool helpAnswered : {false, true}) {
    SCOPED_TRACE(helpAnswered ? "help reached" : "help failed");
    cloud.On("POST", kAskHelp, helpAnswered ? Envelope(200) : Envelope(500));
    cloud.ClearRequests();
    display.ClearRequests();

    card().paymentSerialErrorHandler(Err("serial line hung up"));

    auto help = HelpRequests("emergency_emoneyscannerdisconnected");
    ASSERT_EQ(help.size(), 1u);
    EXPECT_EQ(help[0].FormValue("title"), "Emoney scanner tidak terhubung pada Gate A Lot X");
    auto indicators = display.RequestsTo("/indicator");
    ASSERT_FALSE(indicators.empty());
    EXPECT_EQ(indicators[0].FormValue("payment_reader"), "false");
    EXPECT_EQ(indicators[0].FormValue("loop_1"), "true");
    if (helpAnswered) {
      EXPECT_EQ(AlertCodes(), std::vector<std::string>{"717"});
      EXPECT_EQ(Alerts()[0]["icon_url"], Icon(&IconTable::ScannerTidakTerhubung));
      EXPECT_EQ(exitStatus, 1);
    } else {
      EXPECT_TRUE(Alerts().empty());
      EXPECT_EQ(exitStatus, -1);
    }
  }
  EXPECT_EQ(ctlLog.Count("Payment read serial error: serial line hung up"), 2);
  // Read errors after the restart was asked for change nothing.
  cloud.ClearRequests();
  card().paymentSerialErrorHandler(Err("serial line hung up"));
  EXPECT_TRUE(HelpRequests("emergency_emoneyscannerdisconnected").empty());
  Settle();
}

}  // namespace
}  // namespace manless::testing
