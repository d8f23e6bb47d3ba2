/*
 * Calls the ticket button's handler directly, without the GPIO poll loop, and checks what then
 * reaches the cloud, printer, relay, display and prompt player. The controller is built first,
 * because the flows, flags and vehicle record belong to it; the record, the flags and the cloud's
 * answer are then shaped around the press. Refused registrations share one table, while the full
 * entry, the aborted one, the presses turned down and the exit receipt have tests of their own.
 * Where the handler waits on the manual clock or a held answer it runs in the background, and the
 * test has to move the clock or release the answer before it can return.
 */
#include <gtest/gtest.h>

#include "controller_fixture.h"
#include "peripherals/audio/prompts.h"

namespace manless::testing {
namespace {

using namespace std::chrono_literals;

// A vehicle whose plate check recognised it, waiting on loop 1.
void RecognisedVehicle(Transaction& t) {
  // Without this the handler stops at "LPR not detected" and no request goes out, as
  // TicketButtonRefusals shows.
  t.LprDetected = true;
  t.LicensePlate = "B1234CD";
  // Goes out as `transaction_id` unless the record also holds a TicketId, which then takes its
  // place.
  t.TransactionId = "TRX-1";
  t.LprData = R"({"confidence":0.9})";
  // Sent unchanged as the `date` field of the gate-in request; InDate is a separate field, checked
  // after the answer has come in.
  t.InDateLocal = "2025-01-01 09:59:58.5";
}

// One row of the refusal table. `name` becomes part of the test's name, so it has to be unique and
// hold only letters, digits and underscores.
struct GateInCase {
  std::string name;
  std::string body;  // the cloud's answer
  std::string message;
  std::string code;  // custom code shown
  // A pointer to the member, not an address: Icon() reads the value from the icon table while the
  // test runs.
  std::string IconTable::*icon;
  // Null means that no prompt may play at all: the expected list stays empty and is still compared
  // with Played().
  const char* prompt = nullptr;
};

// Adds the row parameter on top of the fixture, so the plain ControllerTest cases below remain
// unparameterised.
class GateInOutcomeTest : public ControllerTest, public ::testing::WithParamInterface<GateInCase> {};

// The handler runs on the test's own thread. That works only while the refusal path takes no wait
// on the manual clock, since nothing else would move it.
TEST_P(GateInOutcomeTest, ShowsAndPlaysByTheTable) {
  const GateInCase& c = GetParam();
  Build();
  SetTransaction(RecognisedVehicle);
  AttachPrinter();
  // The HTTP status is 200 for every row; the refusal is in the body, so the handler has to judge
  // by the answer's `code`.
  cloud.On("POST", kGateIn, Reply{200, c.body});

  flows().entry.ticketButtonHandler();
  // Started tasks have to finish first, or the exact counts of alerts and prompts below could be
  // read too early.
  Settle();

  auto alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["message"], c.message);
  EXPECT_EQ(alerts[0]["custom_code"], c.code);
  EXPECT_EQ(alerts[0]["icon_url"], Icon(c.icon));
  std::vector<std::string> want;
  if (c.prompt) want.push_back(c.prompt);
  EXPECT_EQ(Played(), want);
  // Refused: the driver may press again; nothing was printed or opened.
  EXPECT_EQ(flag().GetGateInState(), StateIdle);
  EXPECT_FALSE(flag().GetTransactionStatus());
  EXPECT_TRUE(PrintJobs().empty());
  EXPECT_FALSE(bench->Output(kRelay1));
}

std::string Refused(int code) { return GateInBody(code); }

// Takes a good answer and removes only `data.image`, to show that code 200 alone does not complete
// an entry: the row expects the general failure.
std::string WithoutImage() {
  auto j = nlohmann::json::parse(GateInBody(200));
  j["data"].erase("image");
  return j.dump();
}

const std::string kFailed = "Transaksi tidak berhasil\nSilakan tekan bantuan untuk memanggil petugas";

// Rows 112 and 411 end with the plate, so their texts depend on the B1234CD set by
// RecognisedVehicle. A code without a text of its own, such as 500, gives the general failure with
// an empty custom code, not "500"; the last row cuts the JSON short and ends the same way.
INSTANTIATE_TEST_SUITE_P(
    Table, GateInOutcomeTest,
    ::testing::Values(
        GateInCase{"c112", Refused(112),
                   "Membership Anda berakhir.\nMohon tempelkan kartu atau tekan tombol tiket\nB1234CD", "112",
                   &IconTable::MembershipBerakhir},
        GateInCase{"c118", Refused(118), "Mohon maaf, Anda tidak memiliki akses untuk memasuki area tersebut", "118",
                   &IconTable::Failed, prompts::kTidakMemilikiAkses},
        GateInCase{"c119", Refused(119), "Mohon maaf, area parkir saat ini penuh", "119", &IconTable::Failed,
                   prompts::kAreaParkirPenuh},
        GateInCase{"c214", Refused(214),
                   "Gerbang ini tidak sesuai dengan tipe kendaraan Anda\nSilahkan gunakan gerbang yang sesuai", "214",
                   &IconTable::KendaraanTidakSesuai},
        GateInCase{"c411", Refused(411),
                   "Data transaksi tidak ditemukan\nPastikan Anda scan tiket atau tap kartu prepaid pada saat "
                   "masuk\nB1234CD",
                   "411", &IconTable::TransaksiTidakDitemukan},
        GateInCase{"c414", Refused(414),
                   "Kartu prepaid sudah digunakan\nGunakan kartu prepaid lain atau tekan tombol tiket", "414",
                   &IconTable::TiketKartuSudahDigunakan},
        GateInCase{"c418", Refused(418),
                   "Kuota kendaraan masuk area Anda telah terpenuhi.\nSilakan tekan tombol tiket atau tap kartu "
                   "pembayaran Anda!",
                   "418", &IconTable::KuotaKendaraanPenuh, prompts::kKuotaRawatInapPenuh},
        GateInCase{"c425", Refused(425), "Kartu Anda belum terdaftar pada sistem", "425", &IconTable::Alert},
        GateInCase{"c426", Refused(426), "Konfigurasi KIVO belum lengkap atau tidak aktif", "426", &IconTable::Alert},
        GateInCase{"unknown_code", Refused(500), kFailed, "", &IconTable::TransaksiGagal},
        GateInCase{"no_lpr_data", WithoutImage(), kFailed, "", &IconTable::TransaksiGagal},
        GateInCase{"unreadable", "{\"code\":", kFailed, "", &IconTable::TransaksiGagal}),
    [](const ::testing::TestParamInfo<GateInCase>& c) { return c.param.name; });

TEST_F(ControllerTest, TicketEntryRegistersPrintsAndCompletes) {
  Build();
  SetTransaction([](Transaction& t) {
    RecognisedVehicle(t);
    // An id from an earlier scan goes out in place of the plate check's id.
    t.TicketId = "TCK-SCAN";
  });
  AttachPrinter();
  // The ticket id comes as a URL. Its `ticket_id` value up to the `&`, ABC123, becomes the
  // TicketId, while the whole URL is kept in TicketIdURL and IsUrlKivo is set.
  cloud.On("POST", kGateIn, Reply{200, GateInBody(200, "https://kivo.test/in?ticket_id=ABC123&x=1")});
  bench->SetInput(kLimitUp, true);  // the arm opens at once

  // On the test's thread this call would never return, because its closing second passes only when
  // the test moves the clock.
  RunInBackground([&] { flows().entry.ticketButtonHandler(); });
  // Completed: the barrier's pulse and the entry's closing second wait on the clock.
  ASSERT_TRUE(WaitUntil([&] { return flag().GetTransactionStatus(); }));
  ASSERT_TRUE(bench->WaitOutput(kRelay1, true, 5s));
  // Both waits must have taken their deadlines before the clock moves. A wait begun after the
  // Advance would count from the later time and still be blocked at the end.
  ASSERT_TRUE(clock.AwaitWait("gpio.open_pulse"));
  ASSERT_TRUE(clock.AwaitWait("entry.step_hold"));

  const auto sent = cloud.RequestsTo(kGateIn);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].FormValue("credentials_type"), "ticket");
  // The scanned id travels only as `transaction_id`; a press of the button leaves `ticket_id`
  // empty.
  EXPECT_EQ(sent[0].FormValue("ticket_id"), "");
  EXPECT_EQ(sent[0].FormValue("transaction_id"), "TCK-SCAN");
  EXPECT_EQ(sent[0].FormValue("plate_number"), "B1234CD");
  EXPECT_EQ(sent[0].FormValue("date"), "2025-01-01 09:59:58.5");
  EXPECT_EQ(sent[0].FormValue("vehicle_type"), "car");

  // The id that was sent now stands as TransactionId in place of TRX-1, and the cloud's ticket id
  // has overwritten the scanned one.
  const TransactionData t = transaction();
  EXPECT_EQ(t.TransactionId, "TCK-SCAN");
  EXPECT_EQ(t.TicketId, "ABC123");
  EXPECT_EQ(t.TicketIdURL, "https://kivo.test/in?ticket_id=ABC123&x=1");
  EXPECT_TRUE(t.IsUrlKivo);
  EXPECT_EQ(t.InDate, "2025-01-01 10:00:00");
  EXPECT_EQ(t.VehicleImage, "vh2.jpg");

  auto jobs = PrintJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_NE(jobs[0].find("TIKET MASUK"), std::string::npos);
  EXPECT_NE(jobs[0].find("ID           : ABC123"), std::string::npos);
  EXPECT_NE(jobs[0].find("Scan QR untuk mengisi buku tamu"), std::string::npos);
  EXPECT_TRUE(flag().GetPrintedStatus());

  // The entry step stays taken for a second after the barrier opened.
  Advance(999ms);
  // 999 ms and then 1 ms bracket the hold: still in process just short of the second, done exactly
  // on it.
  EXPECT_EQ(flag().GetGateInState(), StateInProcess);
  Advance(1ms);
  ASSERT_TRUE(WaitBackground());
  EXPECT_EQ(flag().GetGateInState(), StateDone);
  EXPECT_TRUE(flag().GetTransactionStatus());
  // The clock has moved a whole second, past the pulse; the five seconds are real time for the
  // relay's task to notice.
  EXPECT_TRUE(bench->WaitOutput(kRelay1, false, 5s)) << "the open pulse did not end";
  ASSERT_TRUE(WaitPlayed(prompts::kSelamatDatang));
  Settle();
  const auto screens = display.RequestsTo("/gate_in");
  ASSERT_EQ(screens.size(), 1u);
  auto screen = nlohmann::json::parse(screens[0].body);
  EXPECT_EQ(screen["message"], "Selamat Datang");
  EXPECT_EQ(screen["license_plate"], "B1234CD");

  // A second press after completion sends nothing.
  flows().entry.ticketButtonHandler();
  EXPECT_TRUE(ctlLog.Has("ticket already been printed"));
  EXPECT_EQ(cloud.RequestsTo(kGateIn).size(), 1u);
}

// The vehicle leaves while the cloud registers its entry: the reset aborts
// the call, so its outcome at the cloud is unknown. Nothing is printed or
// opened, nothing lands on the next vehicle, and the entry that may have been
// made is cancelled with the leaving vehicle's transaction.
TEST_F(ControllerTest, GateInAbortedByTheResetIsCancelledAndNotActedOn) {
  Build();
  // A known position to start from, so the check for Closed at the end proves that no open command
  // changed it.
  flag().SetGatePosition(GatePosition::Closed);
  SetTransaction(RecognisedVehicle);
  AttachPrinter();
  // The held answer is a success, so if nothing is printed or opened, the ended cycle is the
  // reason and not a refusal.
  cloud.On("POST", kGateIn, Reply{200, GateInBody(200, "TCK-1")});
  cloud.Hold(kGateIn);
  // Read before the reset ends this cycle, because the log line checked below names the old id.
  const uint64_t cycle = state().CurrentCycle().id;

  RunInBackground([&] { flows().entry.ticketButtonHandler(); });
  // The request must be at the cloud before the reset; otherwise the call would not be in flight
  // when it is aborted.
  ASSERT_TRUE(cloud.WaitForRequests(kGateIn, 1, 5s));
  flows().completion.resetControl();
  // The next vehicle is registering by card already.
  SetTransaction([](Transaction& t) {
    t.LicensePlate = "D5678EF";
    t.TransactionId = "TRX-2";
  });
  // This mark belongs to the second vehicle. The late handler must not set it back to idle or
  // done, which the end of the test checks.
  flag().SetGateInState(StateInProcess);
  cloud.Release(kGateIn);
  ASSERT_TRUE(WaitBackground());
  Settle();

  EXPECT_TRUE(ctlLog.Has("gate in: vehicle cycle " + std::to_string(cycle) + " has ended, result dropped"))
      << ::testing::PrintToString(ctlLog.Messages());
  const auto cancels = cloud.RequestsTo(kCancelGateIn);
  ASSERT_EQ(cancels.size(), 1u);
  // The record already holds TRX-2 here, so the cancel has to use the id the aborted call was made
  // with, not the current one.
  EXPECT_EQ(cancels[0].FormValue("transaction_id"), "TRX-1");
  EXPECT_EQ(cancels[0].FormValue("gate_id"), "G1");
  EXPECT_TRUE(ctlLog.Has("gate in of TRX-1 ended after its vehicle left, cancelling the entry"));
  EXPECT_TRUE(PrintJobs().empty());
  EXPECT_FALSE(bench->Output(kRelay1));
  EXPECT_EQ(flag().GetGatePosition(), GatePosition::Closed) << "the barrier was told to open";
  EXPECT_TRUE(Alerts().empty());
  EXPECT_TRUE(display.RequestsTo("/gate_in").empty());
  EXPECT_TRUE(Played().empty());
  const TransactionData t = transaction();
  EXPECT_EQ(t.LicensePlate, "D5678EF");
  EXPECT_EQ(t.TransactionId, "TRX-2");
  EXPECT_EQ(t.TicketId, "");
  EXPECT_EQ(flag().GetGateInState(), StateInProcess);
  EXPECT_FALSE(flag().GetTransactionStatus());
  EXPECT_FALSE(flag().GetPrintedStatus());
}

// Three conditions turn a press down, each with its own log line. The cloud would accept an entry,
// so a press that slipped through would show up as a request at the end.
TEST_F(ControllerTest, TicketButtonRefusals) {
  Build();
  cloud.On("POST", kGateIn, Reply{200, GateInBody(200)});

  flows().entry.ticketButtonHandler();  // no plate recognised yet
  EXPECT_TRUE(ctlLog.Has("LPR not detected"));

  SetTransaction(RecognisedVehicle);
  flag().SetTicketButtonState(false);
  flows().entry.ticketButtonHandler();
  EXPECT_TRUE(ctlLog.Has("Ticket button disabled, skip"));

  // Enabled again so that the third press gets past the button check and is stopped by the entry
  // state.
  flag().SetTicketButtonState(true);
  flag().SetGateInState(StateInProcess);  // a card entry is registering
  flows().entry.ticketButtonHandler();
  EXPECT_TRUE(ctlLog.Has("gate in process is taken by another process"));

  EXPECT_TRUE(cloud.RequestsTo(kGateIn).empty());
  EXPECT_TRUE(display.Requests().empty());
}

// At an exit gate the same handler prints a receipt from the record, and only once the transaction
// is marked complete.
TEST_F(ControllerTest, ExitGateButtonPrintsTheReceiptOnce) {
  Build({.type = "out"});
  AttachPrinter();
  SetTransaction([](Transaction& t) {
    t.TicketId = "TCK-9";
    t.InDate = "2025-01-01 10:00:00";
    t.OutDate = "2025-01-01 12:30:00";
    t.LicensePlate = "B1234CD";
    t.Price = 5000;
  });
  flows().entry.ticketButtonHandler();  // exit not completed yet: nothing
  EXPECT_TRUE(PrintJobs().empty());

  flag().SetTransactionStatus(true);
  flows().entry.ticketButtonHandler();
  auto jobs = PrintJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_NE(jobs[0].find("BUKTI PEMBAYARAN PARKIR"), std::string::npos);
  // From 10:00:00 to 12:30:00 is 2 hours 30 minutes; the seconds are printed with three decimals.
  EXPECT_NE(jobs[0].find("Durasi         : 2 jam 30 menit 0.000 detik"), std::string::npos);
  EXPECT_NE(jobs[0].find("Pintu          : Gate A out"), std::string::npos);

  flows().entry.ticketButtonHandler();
  EXPECT_TRUE(ctlLog.Has("ticket already been printed"));
  EXPECT_EQ(PrintJobs().size(), 1u);
}

}  // namespace
}  // namespace manless::testing
