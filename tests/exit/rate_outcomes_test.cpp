// The exit's rate check by QR ticket and what each answer of the cloud does:
// refusals, the codes that let the exit go on, the free exit, the payment
// screen, and answers the cloud client cannot read.
#include <gtest/gtest.h>

#include <thread>

#include "exit_fixture.h"
#include "peripherals/audio/prompts.h"

namespace manless::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The rate answer with one field changed.
json RateDataWith(const char* key, json value) {
  // The subscript replaces the field if RateData() has it and inserts it if not. Any JSON type is
  // accepted, so a test can put an object where a text belongs.
  json data = RateData();
  data[key] = std::move(value);
  return data;
}

// Ends with a line break because the rows append a plate, which then stands on a line of its own.
const std::string kNotFound =
    "Data transaksi tidak ditemukan\nPastikan Anda scan tiket atau tap kartu prepaid pada saat masuk\n";

// One row of the refusal table: the code the cloud answers with, and what the screen and the flag
// must show after the scan.
struct Refusal {
  const char* code;
  std::string plate;           // the plate the rate check returns
  std::string message;         // empty: no alert
  // A pointer to member, so a row picks an icon by field and Icon() resolves it later. It may be
  // null where message is empty, because that branch does not read it.
  std::string IconTable::*icon;
  int keptCode;                // the flag's code afterwards
};

// Runs the rows in order at one gate. The order matters: 114 expects the 313 kept by the row
// directly before it, so no row may be put between them.
TEST_F(ExitTest, RefusalsShowTheirAlertAndFreeTheRateCheck) {
  Arrive();
  // Starts with a line break because it is appended to the headline of the plate refusals.
  const std::string plateRefused = "\nSilahkan tekan tombol bantuan untuk memanggil petugas";
  const Refusal cases[] = {
      {"311", "B1234CD", "Plat nomor tidak terdeteksi" + plateRefused, &IconTable::LPRTidakTerdeteksi, 311},
      {"312", "B1234CD", "Kendaraan terdeteksi berbeda" + plateRefused, &IconTable::LPRTidakTerdeteksi, 312},
      {"313", "B1234CD", "Plat nomor terdeteksi tidak sesuai" + plateRefused, &IconTable::LPRTidakTerdeteksi, 313},
      // 114 shows its alert but keeps the code of the check before (313).
      {"114", "B1234CD",
       "Plat nomor kendaraan Anda tidak sesuai dengan QR Code\nSilakan tekan tombol bantuan untuk memanggil petugas",
       &IconTable::LPRTidakTerdeteksi, 313},
      {"400", "B9999ZZ", kNotFound + "B9999ZZ", &IconTable::TransaksiTidakDitemukan, 400},
      // No plate returned: the plate read at the gate is shown.
      {"411", "", kNotFound + "B1234CD", &IconTable::TransaksiTidakDitemukan, 411},
      {"412", "B1234CD", kNotFound + "B1234CD", &IconTable::TiketKartuSudahDigunakan, 412},
      {"415", "B1234CD", kNotFound + "B1234CD", &IconTable::TiketKartuSudahDigunakan, 415},
      {"421", "B1234CD", "Kode AKC tidak valid!", &IconTable::TiketKartuSudahDigunakan, 421},
      {"422", "B1234CD", "Kode AKC sudah tidak aktif atau sudah digunakan!", &IconTable::TiketKartuSudahDigunakan, 422},
      {"423", "B1234CD", "Kode AKC sudah kedaluwarsa (Expired)!", &IconTable::TiketKartuSudahDigunakan, 423},
      {"426", "B1234CD", "Konfigurasi KIVO belum lengkap atau tidak aktif", &IconTable::Alert, 426},
      {"427", "B1234CD", "Mohon isi buku tamu terlebih dahulu\ndengan scan QR pada tiket sebelum keluar",
       &IconTable::Alert, 427},
      // Codes without an outcome refuse without a word and keep nothing.
      {"413", "B1234CD", "", nullptr, 0},
      {"500", "B1234CD", "", nullptr, 0},
  };
  // Counts the rows so far. The control log is not cleared between rows, so the expected number of
  // failure lines grows with it.
  int failures = 0;
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.code);
    // Every case is a vehicle of its own, except 114, which follows the 313.
    if (std::string(c.code) != "114") {
      // Starts a new cycle and gets the vehicle recognised again, so nothing of the row before
      // decides this one.
      flows().completion.resetControl();
      Recognised();
    } else {
      // No reset here: the vehicle and the 313 of the check before stay, and clearing the checked
      // flag leaves the rate check open for this scan.
      flag().SetParkingRateChecked(false);
    }
    // Cleared after the recognition above, so the requests counted below come from this scan
    // alone.
    display.ClearRequests();
    cloud.ClearRequests();
    SetRate(std::stoi(c.code), RateDataWith("plate_number", c.plate));

    Scan("TICKET-9");

    // An ASSERT, because the next line indexes the first request. Exactly one request also shows
    // that the rows before left the check open.
    ASSERT_EQ(cloud.RequestsTo(kRate).size(), 1u);
    EXPECT_EQ(cloud.RequestsTo(kRate)[0].FormValue("ticket_id"), "TICKET-9");
    auto alerts = Alerts();
    if (c.message.empty()) {
      EXPECT_TRUE(alerts.empty());
    } else {
      ASSERT_EQ(alerts.size(), 1u);
      EXPECT_EQ(alerts[0]["message"], c.message);
      EXPECT_EQ(alerts[0]["custom_code"], c.code);
      EXPECT_EQ(alerts[0]["icon_url"], Icon(c.icon));
    }
    // For most rows this is the code just answered; 114 leaves 313, and the two codes without an
    // alert leave 0.
    EXPECT_EQ(flag().GetCheckParkingRateErrorCode(), c.keptCode);
    // The ticket or a card may be presented again.
    EXPECT_EQ(flag().GetCheckParkingRateState(), StateIdle);
    EXPECT_FALSE(flag().GetParkingRateChecked());
    EXPECT_TRUE(display.RequestsTo("/payment").empty());
    // The increment comes first: the first row expects 1 line and the fifteenth expects 15. A
    // refusal logged twice, or not at all, breaks the count from that row on.
    EXPECT_EQ(ctlLog.Count("check parking rate failed"), ++failures);
  }
}

// Covers a body that does not parse and one that parses but holds a wrong type. Both scans belong
// to the same vehicle with no reset between them, so the gate must recover by itself.
TEST_F(ExitTest, UnreadableRateAnswersAreLoggedAndTheGateKeepsServing) {
  Arrive();
  // Valid JSON, but the amount is an object where the other tests send a text. This fails when the
  // field is read, not when the body is parsed.
  const json mistyped = RateDataWith("parking_rate", json{{"amount", 5000}});
  const std::pair<const char*, Reply> answers[] = {
      {"not JSON", Reply{200, "<html>bad gateway</html>"}},
      {"wrong types", Envelope(200, mistyped)},
  };
  for (const auto& [what, reply] : answers) {
    SCOPED_TRACE(what);
    cloud.On("POST", kRate, reply);
    Scan("TICKET-9");
    EXPECT_EQ(flag().GetCheckParkingRateState(), StateIdle);
    EXPECT_FALSE(flag().GetParkingRateChecked());
  }
  // Checked once after the loop: one line for each of the two answers.
  EXPECT_EQ(ctlLog.Count("check parking rate failed"), 2);
  EXPECT_TRUE(Alerts().empty());
  // The next scan with a good answer goes on to the payment screen.
  SetRate(200);
  Scan("TICKET-9");
  ASSERT_TRUE(WaitPayments(1));
  StopAndSettle();
}

// A success whose amounts cannot be charged is a failure the cloud reported
// as success: reading them as 0 (or summing them unchecked) would open the
// barrier for free or show a wrapped price.
TEST_F(ExitTest, RateAnswersWithUnreadableAmountsAreNoFreeExit) {
  Arrive();
  // This is the largest signed 64-bit value. It is readable by itself, and so is the fine of 1 set
  // next; only their sum goes past the range, so the addition must be checked as well as the
  // parsing.
  json huge = RateDataWith("parking_rate", "9223372036854775807");
  huge["amount_fine"] = "1";
  const std::pair<const char*, Reply> answers[] = {
      {"data absent", Reply{200, R"({"code":200,"status":1,"message":"Success"})"}},
      {"data null", Envelope(200, nullptr)},
      {"decimal comma", Envelope(200, RateDataWith("parking_rate", "5000,00"))},
      {"NaN", Envelope(200, RateDataWith("parking_rate", "NaN"))},
      {"exponent", Envelope(200, RateDataWith("parking_rate", "1e20"))},
      {"negative rate", Envelope(200, RateDataWith("parking_rate", "-5000"))},
      {"negative fine", Envelope(200, RateDataWith("amount_fine", "-5000"))},
      {"overflowing sum", Envelope(200, huge)},
  };
  int failures = 0;
  for (const auto& [what, reply] : answers) {
    SCOPED_TRACE(what);
    cloud.On("POST", kRate, reply);
    // All rows use the same vehicle without a reset. If one answer left the check done, the next
    // scan would not reach the cloud and the failure count would fall behind.
    Scan("TICKET-9");
    EXPECT_EQ(ctlLog.Count("check parking rate failed"), ++failures);
    EXPECT_EQ(flag().GetCheckParkingRateState(), StateIdle);
    EXPECT_FALSE(flag().GetParkingRateChecked());
  }
  // Checks that something does not happen, so it allows 200 ms for a late relay pulse before
  // concluding that none of the answers opened the exit.
  EXPECT_FALSE(bench->WaitOutput(kRelay1, true, 200ms));
  EXPECT_FALSE(flag().GetTransactionStatus());
  EXPECT_TRUE(cloud.RequestsTo(kGateOut).empty());
  EXPECT_TRUE(cloud.RequestsTo(kGenerate).empty());
  EXPECT_TRUE(display.RequestsTo("/payment").empty());
  // A real 0 + 0 is still a free exit.
  json free = RateDataWith("parking_rate", "0");
  // A fine that is absent counts as 0, while data that is absent altogether was a failure above.
  // The rate still has to be a readable "0".
  free.erase("amount_fine");
  SetRate(200, free);
  Scan("TICKET-9");
  ASSERT_TRUE(Opened());
  // Exactly one report, so the failed answers before it on this same vehicle sent none.
  EXPECT_EQ(cloud.RequestsTo(kGateOut).size(), 1u);
}

// Follows one paid exit from the scan through the rate request, the wait screen and the first
// payment screen to the second one with the generated QRIS, then checks what the transaction
// keeps.
TEST_F(ExitTest, AmountDueShowsTheExactPaymentScreenThenTheGeneratedQris) {
  Arrive();
  // With the default rate of 7500 this gives a total of 8500, shown as "Rp 8.500".
  SetRate(200, RateDataWith("amount_fine", "1000"));
  // The ticket is the value of ticket_id up to the next "&", so TCK-77 is sent and src=print is
  // left out.
  const std::string url = "https://kivo.example/ticket?ticket_id=TCK-77&src=print";

  Scan(url);

  ASSERT_EQ(cloud.RequestsTo(kRate).size(), 1u);
  const RecordedRequest rate = cloud.RequestsTo(kRate)[0];
  EXPECT_EQ(rate.FormValue("ticket_id"), "TCK-77");
  EXPECT_EQ(rate.FormValue("plate_number"), "B1234CD");
  EXPECT_EQ(rate.FormValue("date"), "2025-03-01 07:15:02");
  auto waits = display.RequestsTo("/wait");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(json::parse(waits[0].body)["message"], "Memproses biaya parkir\nNOPOL: B1234CD\nID: TCK-77");

  // Waits for the second screen before the list is taken; otherwise it might hold just the
  // "loading" one.
  ASSERT_TRUE(WaitQris("QRIS-GEN"));
  auto p = Payments();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0]["message"], "Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran");
  EXPECT_EQ(p[0]["license_plate"], "B1234CD");
  EXPECT_EQ(p[0]["price"], "Rp 7.500");
  EXPECT_EQ(p[0]["fine"], "Rp 1.000");
  EXPECT_EQ(p[0]["total_price"], "Rp 8.500");
  // Matches the gap between the two times used in this test: from 07:15:02 to 09:20:05.25 is 2
  // hours, 5 minutes and 3.250 seconds.
  EXPECT_EQ(p[0]["duration"], "2 jam 5 menit 3.250 detik");
  EXPECT_EQ(p[0]["qris"], "loading");
  EXPECT_EQ(p[0]["qris_message"], "QRIS dalam proses");
  EXPECT_EQ(p[1]["qris_message"], "Scan QRIS di bawah untuk pembayaran cashless");
  EXPECT_EQ(p[1]["total_price"], "Rp 8.500");
  ASSERT_EQ(cloud.RequestsTo(kGenerate).size(), 1u);
  EXPECT_EQ(cloud.RequestsTo(kGenerate)[0].FormValue("transaction_id"), "TRX-1");
  EXPECT_EQ(cloud.RequestsTo(kGenerate)[0].FormValue("date"), "2025-03-01 09:20:05.25");

  const TransactionData t = transaction();
  EXPECT_EQ(t.TicketId, "TCK-77");
  EXPECT_EQ(t.TicketIdURL, url);
  EXPECT_TRUE(t.IsUrlKivo);
  // Price holds the rate without the fine; the 8500 appears as the total on the screen.
  EXPECT_EQ(t.Price, 7500);
  EXPECT_EQ(t.QRIS, "QRIS-GEN");
  // The generated QRIS must reach the card payment record as well as the transaction, so a change
  // to one write has to keep the other.
  EXPECT_EQ(controller_->state().Snapshot(GateState::Record::CardPayment).QRIS, "QRIS-GEN");
  EXPECT_EQ(flag().GetCheckParkingRateState(), StateDone);

  // A second scan does nothing more.
  Scan(url);
  // The done state checked above is what turns this scan away, before any request is sent.
  EXPECT_TRUE(ctlLog.Has("QR detected, parking rate has checked"));
  EXPECT_EQ(cloud.RequestsTo(kRate).size(), 1u);
  StopAndSettle();
}

// When the rate answer brings its own QRIS, the first screen is already complete: no "loading"
// stage, no second screen and no generation request.
TEST_F(ExitTest, QrisOfTheRateAnswerIsShownWithoutGeneration) {
  Arrive();
  SetRate(200, RateDataWith("qris_value", "QRIS-RATE"));
  Scan("TICKET-9");
  auto p = Payments();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["qris"], "QRIS-RATE");
  EXPECT_EQ(p[0]["qris_message"], "Scan QRIS di bawah untuk pembayaran cashless");
  StopAndSettle();
  // Checked after StopAndSettle, so a generation started after the screen would still be counted.
  EXPECT_TRUE(cloud.RequestsTo(kGenerate).empty());
}

// Takes away the plate first and then the vehicle. The second scan still has no plate either, yet
// it must be logged as having no vehicle.
TEST_F(ExitTest, ScanWithoutAVehicleOrPlateIsRefused) {
  Arrive();
  SetTransaction([](Transaction& t) { t.LprDetected = false; });
  Scan("TICKET-9");
  EXPECT_TRUE(ctlLog.Has("ticket detected, but LPR not detected"));
  EXPECT_EQ(flag().GetCheckParkingRateState(), StateIdle);
  SetLoop1(false);
  Scan("TICKET-9");
  EXPECT_TRUE(ctlLog.Has("QR detected, but no vehicle detected"));
  // Covers both scans: neither refusal may cost a request to the cloud.
  EXPECT_TRUE(cloud.RequestsTo(kRate).empty());
}

// 424 opens and completes like a free exit, but skips the report to the cloud and the payment
// screen.
TEST_F(ExitTest, Code424CompletesWithoutAnExitReport) {
  Arrive();
  SetRate(424);
  Scan("TICKET-9");
  ASSERT_TRUE(Opened());
  EXPECT_TRUE(flag().GetTransactionStatus());
  // The greeting may arrive after the relay has switched, so it is waited for instead of read at
  // once.
  ASSERT_TRUE(display.WaitForRequests("/gate_out", 1, 5s));
  EXPECT_EQ(json::parse(display.RequestsTo("/gate_out")[0].body)["message"], "Selamat Jalan");
  EXPECT_TRUE(cloud.RequestsTo(kGateOut).empty());
  EXPECT_TRUE(display.RequestsTo("/payment").empty());
}

// The default answer adds no fine, so a rate of "0" makes the total 0 and the exit is reported
// without a payment screen.
TEST_F(ExitTest, FreeExitIsReportedAndCompleted) {
  Arrive();
  SetRate(200, RateDataWith("parking_rate", "0"));
  Scan("TICKET-9");
  ASSERT_TRUE(Opened());
  auto out = cloud.RequestsTo(kGateOut);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].FormValue("transaction_id"), "TRX-1");
  EXPECT_EQ(out[0].FormValue("plate_number"), "B1234CD");
  EXPECT_EQ(out[0].FormValue("date"), "2025-03-01 07:15:02");
  EXPECT_EQ(out[0].FormValue("scan_date"), "2025-03-01 09:20:05.25");
  EXPECT_EQ(out[0].FormValue("qrcash"), "");
  // The report was sent with TRX-1; the id in its answer then replaces it in the transaction.
  EXPECT_EQ(transaction().TransactionId, "TRX-OUT");
  EXPECT_EQ(flag().GetGateOutState(), StateDone);
  EXPECT_TRUE(display.RequestsTo("/payment").empty());
}

// A failed report must not complete the transaction. The state returns to idle, which leaves the
// exit open for another try.
TEST_F(ExitTest, FreeExitWhoseReportFailsStaysOpenForAnotherTry) {
  Arrive();
  SetRate(200, RateDataWith("parking_rate", "0"));
  cloud.On("POST", kGateOut, Envelope(500, nullptr));
  Scan("TICKET-9");
  // One scan sends one report, with no repeat of its own after the failure.
  EXPECT_EQ(cloud.RequestsTo(kGateOut).size(), 1u);
  EXPECT_EQ(flag().GetGateOutState(), StateIdle);
  EXPECT_FALSE(flag().GetTransactionStatus());
  EXPECT_TRUE(display.RequestsTo("/gate_out").empty());
}

TEST_F(ExitTest, Code611ShowsPaymentReportsWithCardDataAndCompletes) {
  Arrive();
  // Set before the scan, because the report takes the card type and number from the transaction.
  SetTransaction([](Transaction& t) {
    t.CardType = "FLAZZ";
    t.CardNumber = "6032";
  });
  SetRate(611);
  Scan("TICKET-9");
  ASSERT_TRUE(Opened());
  auto p = Payments();
  ASSERT_EQ(p.size(), 1u);
  // This headline is a single line with a capital "Untuk", unlike the two-line one of the ordinary
  // payment screen. The two texts are not interchangeable.
  EXPECT_EQ(p[0]["message"], "Tap Kartu atau Scan QRIS Untuk Melakukan Pembayaran");
  EXPECT_EQ(p[0]["qris"], "qris");
  EXPECT_EQ(p[0]["qris_message"], "Scan QRIS di bawah untuk pembayaran cashless");
  EXPECT_TRUE(ctlLog.Has("Parking price: Rp 7.500"));
  auto out = cloud.RequestsTo(kGateOut);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].FormValue("paymentcard_type"), "FLAZZ");
  EXPECT_EQ(out[0].FormValue("paymentcard_number"), "6032");
  EXPECT_EQ(flag().GetGateOutState(), StateDone);
  // The payment screen came before the greeting, never after it.
  auto timeline = Screens();
  auto payment = std::find_if(timeline.begin(), timeline.end(), [](auto& l) { return l.find("payment") != std::string::npos; });
  auto greeting = std::find_if(timeline.begin(), timeline.end(), [](auto& l) { return l.find("Selamat Jalan") != std::string::npos; });
  // Compares positions in the timeline. If no payment screen was sent, the first search gives
  // end(), which is not before anything, and the check fails.
  EXPECT_LT(payment, greeting);
}

// Unlike the free exit, 611 has shown its payment screen before the report fails, so that screen
// must stay and no greeting may replace it.
TEST_F(ExitTest, Code611WhoseReportFailsKeepsThePaymentScreen) {
  Arrive();
  SetRate(611);
  cloud.On("POST", kGateOut, Envelope(500, nullptr));
  Scan("TICKET-9");
  EXPECT_EQ(flag().GetGateOutState(), StateIdle);
  EXPECT_FALSE(flag().GetTransactionStatus());
  EXPECT_EQ(display.LastScreen()->path, "/payment");
  StopAndSettle();
}

// One row of the low balance table. Each code appears with and without a QRIS in the rate answer,
// which decides whether one must be generated.
struct LowBalance {
  const char* code;
  const char* qris;           // in the rate answer
  std::string message;        // headline of the first payment screen
  bool generated;             // a QRIS generation ran
  // Headline once the generated QRIS is shown, read only where generated is true. 612 goes back to
  // the ordinary text, while 615 keeps its balance text.
  std::string generatedHeadline;
};

TEST_F(ExitTest, LowBalanceShowsTheBalanceAndTheQris) {
  const LowBalance cases[] = {
      {"612", "", "Saldo Anda tidak mencukupi untuk melakukan pembayaran\nSaldo Anda tersisa Rp 0", true,
       "Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran"},
      {"612", "QRIS-RATE", "Saldo Anda tidak mencukupi untuk melakukan pembayaran\nSaldo Anda tersisa Rp 0", false, ""},
      {"615", "", "Saldo OVO Anda tidak cukup\nSaldo Anda tersisa Rp 2.500", true,
       "Saldo OVO Anda tidak cukup\nSaldo Anda tersisa Rp 2.500"},
      {"615", "QRIS-RATE", "Saldo OVO Anda tidak cukup\nSaldo Anda tersisa Rp 2.500", false, ""},
  };
  Arrive();
  // The played prompts are not cleared between rows, so the expected count runs from 1 to 4, one
  // prompt for each low balance.
  int promptCount = 0;
  for (const LowBalance& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " qris=" + c.qris);
    flows().completion.resetControl();
    Recognised();
    display.ClearRequests();
    cloud.ClearRequests();
    json data = RateData();
    data["qris_value"] = c.qris;
    // The wallet fields are set for the 612 rows too, which still expect "Rp 0". Only 615 may show
    // this name and the 2500 as "Rp 2.500".
    data["ewallet_name"] = "OVO";
    data["ewallet_balance"] = "2500";
    SetRate(std::stoi(c.code), data);

    Scan("TICKET-9");

    ASSERT_TRUE(WaitPayments(1));
    // Takes the first screen and not the latest, since the one with the generated QRIS may already
    // have followed.
    auto first = Payments()[0];
    EXPECT_EQ(first["message"], c.message);
    // Tests the first character: an empty text means the answer brought no QRIS, so the screen
    // must say "loading".
    EXPECT_EQ(first["qris"], *c.qris ? c.qris : "loading");
    EXPECT_EQ(first["qris_message"], *c.qris ? "Scan QRIS di bawah untuk pembayaran cashless" : "QRIS dalam proses");
    EXPECT_EQ(first["total_price"], "Rp 7.500");
    if (c.generated) {
      ASSERT_TRUE(WaitQris("QRIS-GEN"));
      EXPECT_EQ(Payments().back()["message"], c.generatedHeadline);
    }
    StopAndSettle();
    EXPECT_EQ(cloud.RequestsTo(kGenerate).size(), c.generated ? 1u : 0u);
    auto played = Played();
    EXPECT_EQ(std::count(played.begin(), played.end(), prompts::kSaldoTidakCukup), ++promptCount);
    // A low balance leaves the exit unpaid, so the gate-out step must not have moved.
    EXPECT_EQ(flag().GetGateOutState(), StateIdle);
  }
  // Card payments are off at this gate: the card session is never asked.
  EXPECT_EQ(cards->deducts, 0);
}

// The counterpart to the zero deducts above: with cards enabled, one scan with an amount due asks
// the card session exactly once.
TEST_F(ExitTest, CardSessionIsAskedToDeductWhereCardsAreOn) {
  Arrive({.stiDisable = false});
  Scan("TICKET-9");
  ASSERT_TRUE(WaitPayments(1));
  EXPECT_EQ(cards->deducts, 1);
  StopAndSettle();
}

// The scan runs in its own thread and is held by the delayed answer, so the reset lands while the
// check is still waiting. The late answer belongs to the old cycle and must change nothing in the
// new one.
TEST_F(ExitTest, ResetDuringTheRateCheckDropsItsAnswer) {
  Arrive();
  cloud.On("POST", kRate, [](const RecordedRequest&) {
    // A good answer with an amount due, so only the reset can explain that no payment screen
    // follows.
    Reply r = Envelope(200, RateData());
    r.delay = 500ms;
    return r;
  });
  std::thread driver([&] { Scan("TICKET-9"); });
  ASSERT_TRUE(cloud.WaitForRequests(kRate, 1, 5s));
  flows().completion.resetControl();
  // After the join the scan has finished with its late answer, so the checks below cannot run too
  // early.
  driver.join();
  EXPECT_TRUE(ctlLog.HasPrefix("QR rate check: vehicle cycle"));
  EXPECT_TRUE(display.RequestsTo("/payment").empty());
  EXPECT_FALSE(flag().GetParkingRateChecked());
  EXPECT_EQ(flag().GetCheckParkingRateState(), StateIdle);
  // The id carried by the late answer must not be written into the cycle that the reset began.
  EXPECT_EQ(transaction().TransactionId, "");
}

// At an entry gate the same scan sends the ticket as the credential of the gate-in request instead
// of asking for a rate.
TEST_F(ExitTest, EntryGateTakesTheTicketAsCredential) {
  Arrive({.type = "in"});
  cloud.On("POST", kGateIn, Reply{200, GateInBody(200, "TCK-IN")});
  // The scan lasts through the hold after completion, which ends when this thread moves the clock,
  // so it needs a thread of its own.
  std::thread driver([&] { Scan("TICKET-IN-5"); });
  ASSERT_TRUE(Opened());
  // The entry step is marked done a second after completion.
  Advance(1s, "entry.step_hold");
  // Joined after the clock has moved; the scan must have returned before its done state is read.
  driver.join();
  EXPECT_EQ(flag().GetGateInState(), StateDone);
  auto in = cloud.RequestsTo(kGateIn);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].FormValue("credentials_type"), "ticket");
  EXPECT_EQ(in[0].FormValue("ticket_id"), "TICKET-IN-5");
  EXPECT_EQ(in[0].FormValue("transaction_id"), "TRX-1");
  // The request carried the scanned TICKET-IN-5, but the transaction keeps the ticket id from the
  // cloud's answer.
  EXPECT_EQ(transaction().TicketId, "TCK-IN");
  // Completed: further codes are not executed.
  Scan("TICKET-IN-6");
  EXPECT_TRUE(ctlLog.Has("QR not executed. transaction already exist"));
  EXPECT_EQ(cloud.RequestsTo(kGateIn).size(), 1u);
}

}  // namespace
}  // namespace manless::testing
