/*
 * Runs the plate check against a scripted cloud and compares what the driver sees and hears with
 * what the controller remembers. The usual path builds a controller, puts a vehicle on loop 1,
 * scripts the answer and calls checkLPR, then reads alerts, prompts, flags and the stored
 * transaction. A table covers the answer codes by gate type, and one test hands errors straight to
 * lprErrorHandler. The HeldCheckTest group keeps a check waiting on a background thread, so that a
 * departure, a second trigger, a time-out or a reset can happen before the answer arrives.
 */
#include <gtest/gtest.h>

#include "controller_fixture.h"
#include "display/icons.h"
#include "peripherals/audio/prompts.h"

namespace manless::testing {
namespace {

using namespace std::chrono_literals;

// One row of the outcome table: the code and gate type go in, the remaining fields are what must
// come out. The defaults describe a check that ends as StateDone with no prompt, so a row spells
// out only where it differs.
struct LprCase {
  std::string code;
  std::string gateType;
  std::optional<std::string> message;  // none: no alert
  // A pointer to member, so a row names a field of IconTable and Icon() looks it up later. It is
  // read only when message is set, so a row with a message must name an icon too.
  std::string IconTable::*icon = nullptr;
  // Null means that nothing at all may be played, not that the prompt goes unchecked.
  const char* prompt = nullptr;
  State state = StateDone;
  bool lprChecked = true;
};

// Becomes the suffix of the test's name, for example "111_in". gtest accepts only letters, digits
// and underscores there and needs unique names, so two rows may not share both code and gate type.
std::string CaseName(const LprCase& c) { return c.code + "_" + c.gateType; }
// gtest finds this by argument-dependent lookup and prints the row by its name in failure
// messages, where it would otherwise show raw bytes.
void PrintTo(const LprCase& c, std::ostream* os) { *os << CaseName(c); }

class LprOutcomeTest : public ControllerTest, public ::testing::WithParamInterface<LprCase> {};

TEST_P(LprOutcomeTest, ShowsAndPlaysByTheTable) {
  const LprCase& c = GetParam();
  Build({.type = c.gateType});
  StartPolling(false);
  // The vehicle has to stand on loop 1 when the answer arrives. Without it the answer is
  // discarded, as VehicleLeavingDuringTheCheckStoresNothing shows, and no row would reach its
  // outcome.
  SetLoop1(true);
  // The HTTP status is 200 in each row; the outcome hangs on the code inside the body. That code
  // goes through stoi, so a row's code must be a number.
  cloud.On("POST", c.gateType == "in" ? kCheckLprIn : kCheckLprOut,
           Reply{200, LprBody({.code = std::stoi(c.code)})});

  flows().lpr.checkLPR();
  Settle();

  auto alerts = Alerts();
  if (c.message) {
    // Fatal on purpose: the lines below index the first alert.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]["message"], *c.message);
    EXPECT_EQ(alerts[0]["custom_code"], c.code);
    EXPECT_EQ(alerts[0]["icon_url"], Icon(c.icon));
  } else {
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(alerts.empty()) << alerts.front().dump();
  }
  std::vector<std::string> want;
  if (c.prompt) want.push_back(c.prompt);
  // Compares the whole list, so an extra prompt or a repeated one fails as well as a missing one.
  EXPECT_EQ(Played(), want);
  EXPECT_EQ(flag().GetCheckLprState(), c.state);
  EXPECT_EQ(flag().GetLPRCheckedStatus(), c.lprChecked);
  // Whatever the outcome the answer is kept.
  EXPECT_EQ(transaction().LicensePlate, "B1234CD");
}

// The last line is the plate that LprBody answers with by default, so this text changes if that
// default does. The same holds for the other texts ending in B1234CD.
const std::string kTapOrTicket = "Silahkan tempelkan kartu atau tekan tombol tiket\nB1234CD";
const std::string kUnlockInApp = "Kendaraan Anda masih terkunci\nBuka kunci kendaraan di aplikasi";
const std::string kNoAccess = "Mohon maaf, Anda tidak memiliki akses untuk memasuki area tersebut";
const std::string kFull = "Mohon maaf, area parkir saat ini penuh";
const std::string kWrongGate =
    "Gerbang ini tidak sesuai dengan tipe kendaraan Anda\nSilahkan gunakan gerbang yang sesuai";
const std::string kNotRead = "Plat nomor tidak terdeteksi\nSilahkan tekan tombol bantuan untuk memanggil petugas";
const std::string kOtherVehicle = "Kendaraan terdeteksi berbeda\nSilahkan tekan tombol bantuan untuk memanggil petugas";
const std::string kMismatch =
    "Plat nomor terdeteksi tidak sesuai\nSilahkan tekan tombol bantuan untuk memanggil petugas";
const std::string kNotFound = "Status kendaraan tidak ditemukan, tekan tombol bantuan untuk memanggil petugas";
const std::string kOtherInside =
    "Kendaraan Anda yang lain telah memasuki lokasi parkir\nSilahkan tempelkan kartu atau tekan tombol tiket\nB1234CD";

// The same code can end differently by gate type: 112 asks for a card or ticket at "in" but
// reports an overtime membership at "out", and 311 shows one text at both but plays a different
// prompt. Only the 311 rows expect the checked flag to be false. The 112 "in" text is written out
// because its first word is spelled differently from the one in kTapOrTicket.
INSTANTIATE_TEST_SUITE_P(
    Table, LprOutcomeTest,
    ::testing::Values(
        LprCase{"111", "in", kTapOrTicket, &IconTable::TempelKartuAtauTombolTiket, prompts::kTapKartuAtauTombolTiket},
        LprCase{"411", "in", kTapOrTicket, &IconTable::TempelKartuAtauTombolTiket, prompts::kTapKartuAtauTombolTiket},
        LprCase{"111", "out", "Silahkan tempelkan kartu atau scan tiket\nB1234CD", &IconTable::TempelKartuAtauScanTiket,
                prompts::kTapKartuAtauScanTiket},
        LprCase{"112", "in", "Silakan tempelkan kartu atau tekan tombol tiket\nB1234CD",
                &IconTable::TempelKartuAtauTombolTiket, prompts::kTapKartuAtauTombolTiket},
        LprCase{"112", "out", "Membership overtime, mohon melakukan pembayaran biaya parkir",
                &IconTable::MembershipBerakhir},
        LprCase{"113", "out", kOtherInside, &IconTable::KendaraanLainTelahMasuk, prompts::kTapKartuAtauTombolTiket},
        LprCase{"114", "in", kNotFound, &IconTable::KendaraanTidakDitemukan, nullptr, StateIdle},
        LprCase{"115", "out", kUnlockInApp, &IconTable::KendaraanTerkunci},
        LprCase{"118", "in", kNoAccess, &IconTable::Failed, prompts::kTidakMemilikiAkses, StateIdle},
        LprCase{"119", "out", kFull, &IconTable::Failed, prompts::kAreaParkirPenuh, StateIdle},
        LprCase{"214", "in", kWrongGate, &IconTable::KendaraanTidakSesuai, nullptr, StateIdle},
        LprCase{"311", "in", kNotRead, &IconTable::LPRTidakTerdeteksi, prompts::kPlatTidakTerdeteksi, StateIdle, false},
        LprCase{"311", "out", kNotRead, &IconTable::LPRTidakTerdeteksi, prompts::kPlatTidakTerdeteksiOut, StateIdle,
                false},
        LprCase{"312", "in", kOtherVehicle, &IconTable::LPRTidakTerdeteksi},
        LprCase{"313", "out", kMismatch, &IconTable::LPRTidakTerdeteksi},
        LprCase{"412", "in", "Status kendaraan masih di dalam, tekan tombol bantuan untuk memanggil petugas",
                &IconTable::KendaraanMasihDidalam, nullptr, StateIdle},
        LprCase{"412", "out",
                "Kendaraan Anda sudah keluar dari area parkir\nSilakan tekan tombol bantuan untuk memanggil petugas.",
                &IconTable::KendaraanSudahKeluar, nullptr, StateIdle},
        // A three-character code outside the table changes nothing.
        LprCase{"911", "in", std::nullopt, nullptr, nullptr, StateInProcess}),
    [](const ::testing::TestParamInfo<LprCase>& c) { return CaseName(c.param); });

// A gate that is neither "in" nor "out" gets only the rows that do not depend
// on the gate type.
TEST_F(ControllerTest, LprOutcomeOfOtherGateType) {
  Build({.type = "both"});
  // The handler is called directly here, so no cloud answer fills in the plate.
  SetTransaction([](Transaction& t) { t.LicensePlate = "B1234CD"; });

  // Set before each call so that both outcomes can be told apart: a handler that writes a new
  // state, and one that leaves the state alone.
  flag().SetCheckLprState(StateInProcess);
  flows().lpr.lprErrorHandler(CloudError::Code("111"), state().CurrentCycle());
  Settle();
  EXPECT_TRUE(Alerts().empty());
  EXPECT_EQ(flag().GetCheckLprState(), StateDone);

  flag().SetCheckLprState(StateInProcess);
  // At "in" and "out" this code sets StateIdle and shows an alert. Here it has no row, so the
  // state stays as it was set.
  flows().lpr.lprErrorHandler(CloudError::Code("412"), state().CurrentCycle());
  Settle();
  EXPECT_TRUE(Alerts().empty());
  EXPECT_EQ(flag().GetCheckLprState(), StateInProcess);

  // Raised first, so that the false expected below can only come from the handler.
  flag().SetLPRCheckedStatus(true);
  // The alert for 311 is the same at both gate types and therefore still appears, but its prompt
  // differs by gate type, so none is played.
  flows().lpr.lprErrorHandler(CloudError::Code("311"), state().CurrentCycle());
  Settle();
  ASSERT_EQ(Alerts().size(), 1u);
  EXPECT_EQ(Alerts()[0]["message"], kNotRead);
  EXPECT_EQ(flag().GetCheckLprState(), StateIdle);
  EXPECT_FALSE(flag().GetLPRCheckedStatus());
  EXPECT_TRUE(Played().empty());

  // Not a code at all: nothing, even when the text reads like one.
  for (const CloudError& err : {CloudError::Transport(Err("Post \"\": unsupported protocol scheme")),
                                CloudError::Transport(Err("311")), CloudError::Cancelled(Err("311"))}) {
    flag().SetCheckLprState(StateInProcess);
    flows().lpr.lprErrorHandler(err, state().CurrentCycle());
    Settle();
    // Still the single alert left by the 311 answer above; these errors add none.
    EXPECT_EQ(Alerts().size(), 1u) << err;
    EXPECT_EQ(flag().GetCheckLprState(), StateInProcess) << err;
  }
}

TEST_F(ControllerTest, EntryReadOutSpellsThePlateBeforeThePrompt) {
  Build();
  // With this flag set the plate is read out one character at a time. The table test does not set
  // it and expects the prompt alone.
  flag().SetVSMState(true);
  StartPolling(false);
  SetLoop1(true);
  // A three-character plate keeps the expected list short: three character files, then the prompt.
  cloud.On("POST", kCheckLprIn, Reply{200, LprBody({.code = 111, .plate = "B12"})});
  flows().lpr.checkLPR();
  // The prompt comes last, so once it has been played the characters before it must have been
  // played too.
  ASSERT_TRUE(WaitPlayed(prompts::kTapKartuAtauTombolTiket));
  Settle();
  const std::vector<std::string> want = {prompts::LprCharacterFile('B'), prompts::LprCharacterFile('1'),
                                         prompts::LprCharacterFile('2'), prompts::kTapKartuAtauTombolTiket};
  EXPECT_EQ(Played(), want);
}

TEST_F(ControllerTest, SuccessfulCheckKeepsTheAnswerAndSendsMilestoneOne) {
  Controller& ctl = Build();
  StartPolling(false);
  SetLoop1(true);
  // Generated before the check, so that the check's request and the milestone after it can both be
  // compared with the client's code.
  flows().help.generateTrackingCode();
  cloud.On("POST", kCheckLprIn, Reply{200, LprBody({.code = 200})});

  flows().lpr.checkLPR();
  // The milestone may still be on its way when checkLPR returns, so the test waits for it before
  // counting requests.
  ASSERT_TRUE(cloud.WaitForRequests(kTracking, 1, 5s));
  Settle();

  const auto checks = cloud.RequestsTo(kCheckLprIn);
  ASSERT_EQ(checks.size(), 1u);
  const TransactionData t = transaction();
  // The time sent to the cloud and the entry time kept in the transaction must be the same text.
  EXPECT_EQ(checks[0].FormValue("date"), t.InDateLocal);
  EXPECT_EQ(checks[0].FormValue("gate_id"), "G1");
  EXPECT_EQ(t.TransactionId, "TRX-1");
  EXPECT_EQ(t.LicensePlate, "B1234CD");
  EXPECT_TRUE(t.LprDetected);
  EXPECT_DOUBLE_EQ(t.ConfidenceLPR, 0.9);
  EXPECT_EQ(t.LicensePlateImage, "lp.jpg");
  EXPECT_EQ(t.FaceImage, "fc.jpg");

  const auto tracking = cloud.RequestsTo(kTracking);
  ASSERT_EQ(tracking.size(), 1u);
  EXPECT_EQ(tracking[0].FormValue("order"), "1");
  EXPECT_EQ(tracking[0].FormValue("tracking_code"), ctl.parts().apiClient->TrackingCode());
  // The check's own request carried the same code.
  EXPECT_EQ(checks[0].FormValue("tracking_code"), ctl.parts().apiClient->TrackingCode());

  // A 200 answer does not finish the state as 111 does: it stays in process although the checked
  // flag is set.
  EXPECT_EQ(flag().GetCheckLprState(), StateInProcess);
  EXPECT_TRUE(flag().GetLPRCheckedStatus());
  auto last = display.LastScreen();
  ASSERT_TRUE(last);
  // The waiting screen is still the last one drawn, so the 200 answer itself puts nothing in its
  // place.
  EXPECT_EQ(FakeDisplay::Render(*last), "[wait] Sedang membaca plat nomor kendaraan, mohon tunggu.");
}

// A vehicle on loop 1 whose plate check runs in the background; the cloud
// holds the answer (`code`) until the test releases it.
class HeldCheckTest : public ControllerTest {
 protected:
  // Returns once the request has reached the cloud, with the check still blocked in the
  // background. The test must then release kCheckLprIn and call WaitBackground. A failed ASSERT
  // leaves only this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void StartHeldCheck(int code, const GateOptions& options = {}) {
    Build(options);
    StartPolling(false);
    SetLoop1(true);
    cloud.On("POST", kCheckLprIn, Reply{200, LprBody({.code = code})});
    // The hold must be in place before the check starts, or the answer could slip through first.
    cloud.Hold(kCheckLprIn);
    RunInBackground([this] { flows().lpr.checkLPR(); });
    ASSERT_TRUE(cloud.WaitForRequests(kCheckLprIn, 1, 5s));
  }
};

TEST_F(HeldCheckTest, VehicleLeavingDuringTheCheckStoresNothing) {
  ASSERT_NO_FATAL_FAILURE(StartHeldCheck(111));
  // The loop clears between request and answer. The 111 answer would otherwise store the plate and
  // show an alert.
  SetLoop1(false);
  cloud.Release(kCheckLprIn);
  ASSERT_TRUE(WaitBackground());
  Settle();

  EXPECT_TRUE(ctlLog.Has("check LPR not valid because no vehicle detected"));
  EXPECT_FALSE(flag().GetLPRCheckedStatus());
  EXPECT_EQ(flag().GetCheckLprState(), StateIdle);
  EXPECT_EQ(transaction().LicensePlate, "");
  EXPECT_TRUE(Alerts().empty());
  ASSERT_TRUE(display.LastScreen());
  EXPECT_EQ(display.LastScreen()->path, "/standby");
}

TEST_F(ControllerTest, FailedCallWipesAnEarlierPlateAndShowsNothing) {
  Build();
  StartPolling(false);
  SetLoop1(true);
  SetTransaction([](Transaction& t) {
    t.LicensePlate = "B9999ZZ";
    t.LprDetected = true;
  });
  // The status is 200 but the body is not the expected JSON, so the check counts as a failed call.
  cloud.On("POST", kCheckLprIn, Reply{200, "<html>bad gateway</html>", "text/html"});

  flows().lpr.checkLPR();
  Settle();
  // The known plate went out with the check, then the empty answer replaced it.
  EXPECT_EQ(cloud.RequestsTo(kCheckLprIn).at(0).FormValue("plate_number"), "B9999ZZ");
  const TransactionData t = transaction();
  EXPECT_EQ(t.LicensePlate, "");
  EXPECT_FALSE(t.LprDetected);
  EXPECT_TRUE(Alerts().empty());
  EXPECT_TRUE(cloud.RequestsTo(kTracking).empty());
  // A failed call does not return the state to idle.
  EXPECT_EQ(flag().GetCheckLprState(), StateInProcess);
}

TEST_F(HeldCheckTest, TwoTriggersRunOneCheck) {
  ASSERT_NO_FATAL_FAILURE(StartHeldCheck(200));
  // Runs on the test's own thread while the first check is held. It has to return without calling
  // the cloud, or the release below would not be reached.
  flows().lpr.checkLPR();
  cloud.Release(kCheckLprIn);
  ASSERT_TRUE(WaitBackground());
  EXPECT_TRUE(ctlLog.Has("LPR has taken by another process"));
  EXPECT_EQ(cloud.RequestsTo(kCheckLprIn).size(), 1u);
}

TEST_F(HeldCheckTest, LateAnswerShowsTheHelpAlertOncePerTimeout) {
  // A serverTimeout of 1 is one second: 999 ms bring no alert, and one more millisecond does.
  ASSERT_NO_FATAL_FAILURE(StartHeldCheck(200, {.serverTimeout = 1}));

  Advance(999ms, "waiting.watch");
  EXPECT_TRUE(Alerts().empty());
  Advance(1ms);
  ASSERT_TRUE(WaitForAlertCode("911"));
  auto alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["message"], "Silakan tekan tombol bantuan untuk memanggil petugas");
  // This 911 is the alert's own code. A cloud answer with code 911 shows nothing, as the table's
  // last row checks.
  EXPECT_EQ(alerts[0]["custom_code"], "911");
  EXPECT_EQ(alerts[0]["icon_url"], Icon(&IconTable::TekanTombolBantuan));

  // Each further time-out without the answer tells the driver again.
  Advance(1s, "waiting.watch");
  ASSERT_TRUE(WaitUntil([&] { return Alerts().size() == 2; }));

  // Answered: the watch has ended and shows nothing more.
  cloud.Release(kCheckLprIn);
  ASSERT_TRUE(WaitBackground());
  Settle();
  // Five more time-outs' worth of time, so a watch that was still running would have added alerts.
  Advance(5s);
  EXPECT_EQ(Alerts().size(), 2u);
}

TEST_F(HeldCheckTest, PlateCheckAnswerAfterTheResetIsDropped) {
  ASSERT_NO_FATAL_FAILURE(StartHeldCheck(111));
  // Read before the reset, because the log line names the cycle that ended and not the new one.
  const uint64_t cycle = state().CurrentCycle().id;
  // Makes sure the watch is really waiting; otherwise its absence after the reset would prove
  // nothing.
  ASSERT_TRUE(clock.AwaitWait("waiting.watch"));

  // The vehicle is gone and the gate reset while the cloud still looks; the
  // next vehicle's check is already running.
  flows().completion.resetControl();
  // These values differ from the plate B1234CD and TRX-1 that LprBody supplies, so a late answer
  // that overwrote them would show.
  SetTransaction([](Transaction& t) {
    t.LicensePlate = "D5678EF";
    t.TransactionId = "TRX-2";
  });
  // Stands for the next vehicle's check. The late 111 answer would turn it to StateDone if it were
  // still applied.
  flag().SetCheckLprState(StateInProcess);
  // The ended cycle's waiting watch has gone with it: time passing shows nothing.
  ASSERT_TRUE(WaitUntil([&] { return !clock.Waiting("waiting.watch"); }));
  Advance(10s);

  cloud.Release(kCheckLprIn);
  ASSERT_TRUE(WaitBackground());
  Settle();
  EXPECT_TRUE(ctlLog.Has("plate check: vehicle cycle " + std::to_string(cycle) + " has ended, result dropped"))
      << ::testing::PrintToString(ctlLog.Messages());
  const TransactionData t = transaction();
  EXPECT_EQ(t.LicensePlate, "D5678EF");
  EXPECT_EQ(t.TransactionId, "TRX-2");
  EXPECT_FALSE(t.LprDetected);
  EXPECT_EQ(flag().GetCheckLprState(), StateInProcess);
  EXPECT_FALSE(flag().GetLPRCheckedStatus());
  EXPECT_TRUE(Alerts().empty());
  EXPECT_TRUE(Played().empty());
  EXPECT_TRUE(cloud.RequestsTo(kTracking).empty());
  ASSERT_TRUE(display.LastScreen());
  EXPECT_EQ(display.LastScreen()->path, "/standby");
}

}  // namespace
}  // namespace manless::testing
