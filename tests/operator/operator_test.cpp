// The remote commands on a controller over real components pointed at fakes,
// on a manual clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "controller/operator_flow.h"
#include "controller_fixture.h"
#include "display/icons.h"
#include "foundation/config.h"
#include "maintenance/version_file.h"
#include "peripherals/audio/prompts.h"
#include "stand_ins.h"

namespace manless::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A missing file reads as an empty string too, so a test that cares about the difference asks
// fs::exists.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Operator : public ControllerTest {
 protected:
  // Part of the controller, so it must not be used after controller_.reset().
  OperatorFlow& op() { return flows().operatorFlow; }
  // No pulse has started on `pin` (pulses start at once on their task).
  bool NoPulse(int pin) { return !bench->WaitOutput(pin, true, 200ms); }
  // Puts known values on record, so a test can tell a record left alone from one that was
  // overwritten or cleared.
  void PlateOnRecord(const std::string& plate) {
    SetTransaction([&](Transaction& t) {
      t.LicensePlate = plate;
      t.TransactionId = "TRX-OLD";
    });
  }
};

// ---- set_lpr ----

struct LprRefusal {
  const char* name;
  bool vehicle;
  bool rateChecked;
  std::string error;
};

TEST_F(Operator, SetLprRefusalsLeaveTheRecordAsItWas) {
  const LprRefusal cases[] = {
      {"no vehicle", false, false, "there is no vehicle detected"},
      {"rate checked", true, true, "parking rate has been checked. Please reset gate to retry the transaction"},
  };
  Build({.type = "out"});
  StartPolling(false);
  for (const LprRefusal& c : cases) {
    SCOPED_TRACE(c.name);
    // Both conditions are set for each case, as the controller is shared and would otherwise carry
    // them over from the case before.
    SetLoop1(c.vehicle);
    flag().SetParkingRateChecked(c.rateChecked);
    PlateOnRecord("OLD");
    Error err = op().serverSetLprHandler({.TransactionID = "TRX-9", .PlateNumber = "B9", .LprDetected = true});
    EXPECT_EQ(err, c.error);
    TransactionData t = transaction();
    EXPECT_EQ(t.LicensePlate, "OLD");
    EXPECT_EQ(t.TransactionId, "TRX-OLD");
    EXPECT_FALSE(t.LprDetected);
  }
  // Comes before the check for no alerts, so one still on its way is not missed.
  Settle();
  EXPECT_TRUE(Alerts().empty());
}

// The values of the request are copied into the transaction, apart from LprDetected, which becomes
// true whatever was sent. The driver is then prompted by sound and screen for the next step.
TEST_F(Operator, SetLprAtEntryStoresThePlateAsDetectedAndAsksForCardOrTicket) {
  Build({.type = "in"});
  StartPolling(false);
  SetLoop1(true);
  // The request's own flag does not matter: an operator's plate counts as detected.
  Error err = op().serverSetLprHandler({.TransactionID = "TRX-9",
                                        .PlateNumber = "B9",
                                        .LprData = "{\"plate\":\"B9\"}",
                                        .LprDetected = false,
                                        .IsMember = true,
                                        .IsMembership = true});
  ASSERT_FALSE(err) << err;
  TransactionData t = transaction();
  EXPECT_TRUE(t.LprDetected);
  EXPECT_EQ(t.TransactionId, "TRX-9");
  EXPECT_EQ(t.LicensePlate, "B9");
  EXPECT_EQ(t.LprData, "{\"plate\":\"B9\"}");
  EXPECT_TRUE(t.IsMember);
  EXPECT_TRUE(t.IsMembership);
  // Sound and display are served after the command has answered, so the test waits for the prompt
  // before it looks at the alert.
  ASSERT_TRUE(WaitPlayed(prompts::kTapKartuAtauTombolTiket));
  auto alert = LastAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ((*alert)["message"], "Silakan tempelkan kartu atau tekan tombol tiket");
  EXPECT_EQ((*alert)["custom_code"], "111");
  EXPECT_EQ((*alert)["icon_url"], Icon(&IconTable::TempelKartuAtauTombolTiket));
}

TEST_F(Operator, SetLprAtExitPutsTheCardSessionBackToReadingUnlessTheReaderIsOff) {
  // Played prompts add up over both rounds, so this is also the number of prompts expected so far.
  int round = 0;
  for (bool readerOff : {false, true}) {
    ++round;
    SCOPED_TRACE(readerOff ? "reader disabled" : "reader enabled");
    auto cards = std::make_shared<CardSessionStandIn>();
    // Must be set before Build(), which hands it to the new controller.
    cardSession = cards;
    Build({.type = "out"});
    UpdateGate([&](Gate& g) { g.STIDisable = readerOff; });
    StartPolling(false);
    SetLoop1(true);
    ASSERT_FALSE(op().serverSetLprHandler({.TransactionID = "TRX-9", .PlateNumber = "B9"}));
    // With the reader disabled the session is not touched, but the driver still gets the same
    // prompt and alert.
    EXPECT_EQ(cards->readAgain.load(), readerOff ? 0 : 1);
    ASSERT_TRUE(WaitUntil([&] {
      auto p = Played();
      return std::count(p.begin(), p.end(), prompts::kTapKartuAtauScanTiket) == round;
    }));
    auto alert = LastAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ((*alert)["message"], "Silakan tempelkan kartu atau scan tiket");
    EXPECT_EQ((*alert)["custom_code"], "111");
    EXPECT_EQ((*alert)["icon_url"], Icon(&IconTable::TempelKartuAtauScanTiket));
    // Lets the work of this round finish, then removes the controller and its screens, so the next
    // round's LastAlert() is its own.
    Settle();
    controller_.reset();
    display.ClearRequests();
  }
}

// ---- set_state ----

struct StateRefusal {
  const char* name;
  SetGateStateRequest req;
  bool loop2;
  std::string error;
};

TEST_F(Operator, SetStateRefusalsChangeNothing) {
  // The state is matched in lower case only. A member's plate has to equal the one on record, B1
  // here, and closing is refused while loop 2 sees a vehicle, even for a manual command.
  const StateRefusal cases[] = {
      {"unknown state", {.State = "halt", .PlateNumber = "B1"}, false, "invalid state"},
      {"upper case", {.State = "OPEN"}, false, "invalid state"},
      {"member plate differs", {.State = "open", .Reason = "member", .PlateNumber = "B2"}, false,
       "license plate mismatch with transaction"},
      {"close over loop 2", {.State = "close", .Reason = "manual", .PlateNumber = "B1"}, true,
       "can not close gate. a vehicle detected in front of gate"},
  };
  Build({.type = "in"});
  StartPolling(false);
  for (const StateRefusal& c : cases) {
    SCOPED_TRACE(c.name);
    SetLoop2(c.loop2);
    PlateOnRecord("B1");
    EXPECT_EQ(op().serverSetGateState(c.req), c.error);
    TransactionData t = transaction();
    EXPECT_EQ(t.LicensePlate, "B1");
    EXPECT_EQ(t.PaymentMethod, "");
    EXPECT_FALSE(flag().GetTransactionStatus());
  }
  // Looks for pulses after all cases at once: a refused command must not have moved the barrier in
  // either direction.
  EXPECT_TRUE(NoPulse(kRelay1));
  EXPECT_TRUE(NoPulse(kRelay2));
  Settle();
  // front() is evaluated only if the check fails, when there is at least one request.
  EXPECT_TRUE(display.Requests().empty()) << display.Requests().front().path;
}

// The order counts: the command answers only after the greeting has played, so sound, flags and
// screen can be checked without waiting.
TEST_F(Operator, OpenAtEntryOpensGreetsAndAnswersAfterThePrompt) {
  Build({.type = "in"});
  StartPolling(false);
  PlateOnRecord("B1");
  Error err = op().serverSetGateState({.State = "open",
                                       .Reason = "member",
                                       .PlateNumber = "B1",
                                       .InDate = "2025-03-01 07:00:00",
                                       .PlateImage = "lp.jpg",
                                       .VehicleImage = "vh.jpg",
                                       .FaceImage = "fc.jpg"});
  ASSERT_FALSE(err) << err;
  // Without a member name the prompt has played by the time the command answers.
  EXPECT_EQ(Played(), std::vector<std::string>{prompts::kSelamatDatang});
  EXPECT_TRUE(flag().GetTransactionStatus());
  // The reason of the request is stored as the payment method.
  EXPECT_EQ(transaction().PaymentMethod, "member");
  EXPECT_TRUE(WaitPulse(kRelay1, 60ms));
  EXPECT_EQ(flag().GetGatePosition(), GatePosition::Opening);
  auto screens = display.RequestsTo("/gate_in");
  ASSERT_EQ(screens.size(), 1u);
  auto body = nlohmann::json::parse(screens[0].body);
  EXPECT_EQ(body["message"], "Selamat Datang");
  EXPECT_EQ(body["license_plate"], "B1");
  // The first picture is the plate and the third the face.
  EXPECT_EQ(body["image_1"], "lp.jpg");
  EXPECT_EQ(body["image_3"], "fc.jpg");
  EXPECT_TRUE(display.RequestsTo("/gate_out").empty());
}

TEST_F(Operator, OpenAtExitShowsThePaymentAndSpellsAMembersPlate) {
  Build({.type = "out"});
  StartPolling(false);
  flag().SetVSMState(true);  // plate spelling on
  // The price and fine come from the record, while the member name in the request replaces the
  // stored one.
  SetTransaction([](Transaction& t) {
    t.Price = 5000;
    t.Fine = 2000;
    t.MemberName = "Old Name";
  });
  // Kept in a record apart from the transaction. Opening has to clear it, or the next vehicle
  // could be taken for one that had paid by card.
  state().Update(GateState::Record::CardPayment, [](Transaction& kept) { kept.CardType = "BCA Flazz"; });
  Error err = op().serverSetGateState({.State = "open",
                                       .Reason = "manual",
                                       .PlateNumber = "AB12",
                                       .InDate = "2025-03-01 07:00:00",
                                       .OutDate = "2025-03-01 09:30:00",
                                       .MemberName = "Budi"});
  ASSERT_FALSE(err) << err;
  EXPECT_TRUE(WaitPulse(kRelay1, 60ms));
  // One task spells and then plays the farewell: once that has started, all is said.
  ASSERT_TRUE(WaitPlayed(prompts::kSelamatJalan));
  // The plate a member hears first, letter by letter, then the farewell.
  EXPECT_EQ(Played(), (std::vector<std::string>{prompts::LprCharacterFile('A'), prompts::LprCharacterFile('B'),
                                                prompts::LprCharacterFile('1'), prompts::LprCharacterFile('2'),
                                                prompts::kSelamatJalan}));
  auto screens = display.RequestsTo("/gate_out");
  ASSERT_EQ(screens.size(), 1u);
  auto body = nlohmann::json::parse(screens[0].body);
  EXPECT_EQ(body["message"], "Selamat jalan");
  EXPECT_EQ(body["member_name"], "Budi");
  EXPECT_EQ(body["license_plate"], "AB12");
  EXPECT_EQ(body["price"], "Rp 5.000");
  // 5000 + 2000 = 7000, written with a dot between the thousands.
  EXPECT_EQ(body["total_price"], "Rp 7.000");
  EXPECT_EQ(body["prepaid_balance"], "");
  // From 07:00:00 to 09:30:00 is 2 hours 30 minutes; the seconds are shown with three decimals
  // even when they are zero.
  EXPECT_EQ(body["duration"], "2 jam 30 menit 0.000 detik");
  // The card payment kept aside for this vehicle is gone.
  EXPECT_EQ(state().Snapshot(GateState::Record::CardPayment).CardType, "");
}

// Dates the clock cannot hold are unreadable: the gate still opens, the
// screen shows no duration instead of an overflowed one.
TEST_F(Operator, OpenAtTheExitWithDatesOutOfRangeShowsNoDuration) {
  Build({.type = "out"});
  StartPolling(false);
  // A 64-bit count of nanoseconds from 1970 reaches from about 1677 to 2262, so neither year 1 nor
  // year 9999 fits.
  Error err = op().serverSetGateState({.State = "open",
                                       .Reason = "manual",
                                       .PlateNumber = "AB12",
                                       .InDate = "0001-01-01 00:00:00",
                                       .OutDate = "9999-12-31 23:59:59"});
  ASSERT_FALSE(err) << err;
  EXPECT_TRUE(WaitPulse(kRelay1, 60ms));
  ASSERT_TRUE(WaitPlayed(prompts::kSelamatJalan));
  auto screens = display.RequestsTo("/gate_out");
  ASSERT_EQ(screens.size(), 1u);
  auto body = nlohmann::json::parse(screens[0].body);
  // No duration is computed; the display client fills the gap with dots.
  EXPECT_EQ(body["duration"], "...");
  EXPECT_TRUE(ctlLog.Has("Fail to parse time IN"));
}

TEST_F(Operator, CloseReturnsTheGateToIdle) {
  Build({.type = "in"});
  StartPolling(false);
  PlateOnRecord("B1");
  flag().SetTransactionStatus(true);
  // No plate is given although B1 is on record: a manual command is not compared with the
  // transaction.
  ASSERT_FALSE(op().serverSetGateState({.State = "close", .Reason = "manual"}));
  EXPECT_TRUE(WaitPulse(kRelay2, 60ms));
  EXPECT_EQ(transaction().LicensePlate, "");
  EXPECT_FALSE(flag().GetTransactionStatus());
  // Closing also ends the transaction: the record and its status are cleared, and the display goes
  // back to standby.
  EXPECT_FALSE(display.RequestsTo("/standby").empty());
  EXPECT_TRUE(ctlLog.Has("reset control."));
}

// ---- set_lock_state ----

const char* kConfigText =
    "base_url: http://cloud.test\n"
    "user_name: gate-user\n"
    "password: s3cret\n"
    "timeout: 5\n"
    "renew_rate: 60\n"
    "location: 7\n"
    "gate: G1\n";

TEST_F(Operator, LockStateIsKeptAndTheConfigurationRewrittenWhole) {
  Build({.type = "in"});
  const std::string path = root.path() + "/config.yaml";
  std::ofstream(path) << kConfigText;
  ::chmod(path.c_str(), 0600);
  // Holds the parsed values from before the commands, to compare with those read back after the
  // rewrites.
  const auto before = NewConfig(path);
  ASSERT_TRUE(before);
  op().SetConfigPath(path);

  struct Case {
    std::string state;
    std::string error;  // empty: accepted
    std::string lockAfter;
  };
  // The cases run in order on one controller, so lockAfter depends on the one before: the refused
  // "lock " leaves the "unlock" set just above it. Case and spaces count, and the refused text is
  // quoted as sent, which gives the leading space for an empty state.
  const Case cases[] = {
      {"lock", "", "lock"},
      {"LOCK", "LOCK is invalid command", "lock"},
      {"", " is invalid command", "lock"},
      {"unlock", "", "unlock"},
      {"lock ", "lock  is invalid command", "unlock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.state + "]");
    Error err = op().serverSetGateLockState({.State = c.state});
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err;
    } else {
      EXPECT_EQ(err, c.error);
    }
    // The state is held twice, as a flag and as text in the gate's record, and the two must agree
    // after each command.
    EXPECT_EQ(flag().GetGateLockState(), ParseGateLock(c.lockAfter));
    EXPECT_EQ(state().gate()->GateLockState, c.lockAfter);
  }
  const auto after = NewConfig(path);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file holds a password, so a rewrite must not widen its permissions to the usual defaults.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The barrier is not moved by the lock command.
  EXPECT_TRUE(NoPulse(kRelay1));
}

TEST_F(Operator, UnreadableConfigurationIsLeftAloneAndTheLockUnchanged) {
  Build({.type = "in"});
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
  };
  // Empty and comment-only files are valid YAML but hold no settings, so they count as unreadable
  // just like broken ones.
  const Case cases[] = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"comments only", "# nothing here\n"},
      {"not yaml", "base_url: [unclosed\n  gate: {\n"},
      {"not a mapping", "- just\n- a list\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // c refers to the array element itself, so the pointer difference is its index: cfg-0.yaml,
    // cfg-1.yaml and so on. Each case gets a path of its own.
    const std::string path = root.path() + "/cfg-" + std::to_string(&c - cases) + ".yaml";
    if (c.content) std::ofstream(path) << *c.content;
    op().SetConfigPath(path);
    Error err = op().serverSetGateLockState({.State = "lock"});
    ASSERT_TRUE(err);
    // Here the whole command is refused, unlike with a file that can be read but not rewritten,
    // where the lock still applies.
    EXPECT_EQ(*err, "cannot read " + path + ", lock state unchanged");
    EXPECT_EQ(flag().GetGateLockState(), GateLock::Unlock);
    if (c.content) {
      EXPECT_EQ(readFile(path), *c.content);
    } else {
      // The command must not create a configuration where there was none.
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

// A file the record does not stand for whole is never rewritten from it: a
// value that failed to decode would be written as 0, and other keys and the
// comments would be lost. The lock still applies, and the answer says so.
TEST_F(Operator, LockKeepsAConfigurationTheRecordDoesNotHoldWhole) {
  Build({.type = "in"});
  struct Case {
    const char* name;
    std::string content;
    std::string note;  // empty: rewritten
  };
  const std::string plain =
      "base_url: http://cloud\nuser_name: u\npassword: p\ntimeout: 5\nrenew_rate: 60\nlocation: 7\ngate: G1\n";
  // The first case also has comments, yet its note names the value that cannot be decoded: that
  // problem is reported first. The last case has known keys only and no comments, so a rewrite
  // loses nothing.
  const Case cases[] = {
      {"undecodable value",
       "# the gate's login\nbase_url: http://cloud\nuser_name: u\npassword: p\ntimeout: 5\n"
       "renew_rate: 1h   # hourly\nlocation: 7\ngate: G1\nlog_retention_days: 30\n",
       "yaml: cannot decode renew_rate"},
      {"value out of range", plain + "log_retention_days: 99999999\n", "log_retention_days 99999999 out of range"},
      {"comments", "# gate one\n" + plain, "it holds comments or keys that a rewrite would drop"},
      {"other keys", plain + "nfc_port: /dev/ttyS1\n", "it holds comments or keys that a rewrite would drop"},
      {"plain", plain, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = root.path() + "/whole-" + std::to_string(&c - cases) + ".yaml";
    std::ofstream(path) << c.content;
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    op().SetConfigPath(path);
    std::string note;
    // Note is an optional output beside the error: the command succeeds, and the text tells the
    // operator why the file was not changed.
    Error err = op().serverSetGateLockState({.State = "lock", .Note = &note});
    EXPECT_FALSE(err) << err;
    EXPECT_EQ(flag().GetGateLockState(), GateLock::Lock);
    EXPECT_EQ(state().gate()->GateLockState, "lock");
    if (c.note.empty()) {
      // Replaced by a new file with the same content.
      EXPECT_EQ(note, "");
      struct stat after {};
      ASSERT_EQ(::stat(path.c_str(), &after), 0);
      // A different inode shows that a new file took the place of the old one, instead of the old
      // one being written over. A reader then sees either the old content or the new.
      EXPECT_NE(after.st_ino, before.st_ino);
      EXPECT_EQ(readFile(path), c.content);
    } else {
      EXPECT_NE(note.find(path + " left unchanged: "), std::string::npos) << note;
      EXPECT_NE(note.find(c.note), std::string::npos) << note;
      EXPECT_EQ(readFile(path), c.content);
    }
    (void)op().serverSetGateLockState({.State = "unlock"});
  }
}

// ---- set_nfc_status, get_gate_state, check-vehicle-lock, manless-version ----

TEST_F(Operator, CardReaderStatusMustBePositive) {
  Build();
  // Any value above zero is accepted, 7 as well as 1; zero and below share one error text.
  EXPECT_FALSE(op().serverUpdateNfcStatusHandler({.Status = 1}));
  EXPECT_FALSE(op().serverUpdateNfcStatusHandler({.Status = 7}));
  EXPECT_EQ(op().serverUpdateNfcStatusHandler({.Status = 0}), "status should be 1");
  EXPECT_EQ(op().serverUpdateNfcStatusHandler({.Status = -1}), "status should be 1");
}

TEST_F(Operator, GateStateReportsPositionAndLock) {
  Build();
  auto [info, err] = op().serverGetGateStateHandler();
  EXPECT_FALSE(err);
  // This is also the position of a new controller, before any command has moved the gate.
  EXPECT_EQ(info.Position, "opening");
  EXPECT_EQ(info.LockState, "unlock");
  flag().SetGatePosition(GatePosition::Closed);
  flag().SetGateLockState(GateLock::Lock);
  info = op().serverGetGateStateHandler().value;
  EXPECT_EQ(info.Position, "closed");
  EXPECT_EQ(info.LockState, "lock");
}

TEST_F(Operator, VehicleLockShowsTheLockedAlertOnly) {
  Build();
  EXPECT_FALSE(op().vehicleLockCheckHandler({.IsLocked = false}));
  // For an unlocked vehicle the log line is the only effect, which is why the alerts must still be
  // empty.
  EXPECT_TRUE(ctlLog.Has("Vehicle unlocked"));
  EXPECT_TRUE(Alerts().empty());
  EXPECT_FALSE(op().vehicleLockCheckHandler({.IsLocked = true}));
  auto alert = LastAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ((*alert)["message"], "Kendaraan Anda masih terkunci\nBuka kunci kendaraan melalui aplikasi");
  EXPECT_EQ((*alert)["custom_code"], "115");
  EXPECT_EQ((*alert)["icon_url"], Icon(&IconTable::KendaraanTerkunci));
}

TEST_F(Operator, VersionComesFromTheVersionFileAndTheGate) {
  Build();
  TempDir dir;
  ASSERT_FALSE(WriteVersionManless({"1.33.0-staging", "1.34.0", "2.1.0", "2.2.0"}, dir.path()));
  // The folder is read when the command runs, so a test can point it elsewhere on the same
  // controller, as done below.
  op().SetVersionDir(dir.path());
  auto [v, err] = op().getManlessVersionHandler();
  ASSERT_FALSE(err) << err;
  // Gate and location come from the gate's record, the four versions from the file.
  EXPECT_EQ(v.GateID, "G1");
  EXPECT_EQ(v.LocationName, "Lot X");
  EXPECT_EQ(v.ManlessVersion, "1.33.0-staging");
  EXPECT_EQ(v.OtaManlessVersion, "1.34.0");
  EXPECT_EQ(v.FeVersion, "2.1.0");
  EXPECT_EQ(v.OtaFeVersion, "2.2.0");

  // A version file that cannot be read (a folder in its place).
  TempDir broken;
  fs::create_directories(broken.path() + "/" + kVersionFileName);
  op().SetVersionDir(broken.path());
  auto failed = op().getManlessVersionHandler();
  ASSERT_TRUE(failed.err);
  EXPECT_TRUE(ctlLog.HasPrefix("Failed to read manless version: "));
}

// ---- reset_transaction ----

TEST_F(Operator, ResetIsRefusedWhileAnEntryIsRegistered) {
  Build({.type = "in"});
  PlateOnRecord("B1");
  // While the entry is being registered, a reset would clear a record still in use. The command is
  // refused and leaves the plate and this state as they were.
  flag().SetGateInState(StateInProcess);
  EXPECT_EQ(op().serverResetTransaction({}), "GateIn transaction in progress");
  EXPECT_EQ(transaction().LicensePlate, "B1");
  EXPECT_EQ(flag().GetGateInState(), StateInProcess);
}

TEST_F(Operator, ResetChecksAWaitingVehicleAfresh) {
  for (bool vehicle : {true, false}) {
    SCOPED_TRACE(vehicle ? "vehicle waiting" : "no vehicle");
    Build({.type = "in"});
    // The fake cloud outlives the controller of the first round, so its requests are cleared for
    // the count below.
    cloud.ClearRequests();
    cloud.On("POST", kCheckLprIn, Reply{200, LprBody({.code = 111, .plate = "B777"})});
    StartPolling(false);
    SetLoop1(vehicle);
    PlateOnRecord("OLD");
    // Marks the plate as already checked. The new request seen below shows that a reset does not
    // let this stand in the way of a fresh check.
    flag().SetLPRCheckedStatus(true);
    ASSERT_FALSE(op().serverResetTransaction({.GateID = "ignored"}));
    Settle();
    EXPECT_EQ(cloud.RequestsTo(kCheckLprIn).size(), vehicle ? 1u : 0u);
    // With a vehicle on loop 1 the old plate is replaced by the cloud's answer; without one the
    // record just ends up empty.
    EXPECT_EQ(transaction().LicensePlate, vehicle ? "B777" : "");
    EXPECT_EQ(TrackingOrders().empty(), !vehicle);
    controller_.reset();
  }
}

// ---- cv_loop_event, cv_loop_state ----

TEST_F(Operator, CameraLoopEventsOutsideTheTableAreRefused) {
  Build();
  StartPolling(false);
  // Status and type are matched exactly, in lower case. The two loops have their own texts, and
  // the one for loop 2 has two spaces before "status".
  const std::pair<CVLoopEventRequest, std::string> cases[] = {
      {{.LoopStatus = "up", .LoopType = "loop1"}, "wrong loop status"},
      {{.LoopStatus = "up", .LoopType = "loop2"}, "wrong loop  status"},
      {{.LoopStatus = "FALL", .LoopType = "loop1"}, "wrong loop status"},
      {{.LoopStatus = "fall", .LoopType = "loop3"}, "wrong loop type"},
      {{.LoopStatus = "fall", .LoopType = ""}, "wrong loop type"},
  };
  for (const auto& [req, want] : cases) {
    SCOPED_TRACE(req.LoopType + "/" + req.LoopStatus);
    EXPECT_EQ(op().cvasLoopEventhandler(req), want);
  }
  // A refused event must not leave a loop marked as occupied.
  EXPECT_FALSE(gpio->GetLoop1State());
  EXPECT_FALSE(gpio->GetLoop2State());
}

TEST_F(Operator, CameraLoop1DrivesTheLoopHandlers) {
  // An entry gate, with a cloud answer ready: the arrival event does its plate check before it
  // returns, so the request can be counted without waiting.
  Build({.type = "in"});
  cloud.On("POST", kCheckLprIn, Reply{200, LprBody({.code = 111})});
  StartPolling(false);
  // Arrival seen only by the camera: the plate check runs before the answer.
  ASSERT_FALSE(op().cvasLoopEventhandler({.LoopStatus = "fall", .LoopType = "loop1"}));
  EXPECT_TRUE(gpio->GetLoop1State());
  EXPECT_EQ(cloud.RequestsTo(kCheckLprIn).size(), 1u);
  // A second arrival is ignored.
  ASSERT_FALSE(op().cvasLoopEventhandler({.LoopStatus = "fall", .LoopType = "loop1"}));
  EXPECT_TRUE(ctlLog.Has("Loop 1 already in fall state, ignore CV trigger"));
  EXPECT_EQ(cloud.RequestsTo(kCheckLprIn).size(), 1u);
  // Leaving before completion resets.
  ASSERT_FALSE(op().cvasLoopEventhandler({.LoopStatus = "rise", .LoopType = "loop1"}));
  EXPECT_FALSE(gpio->GetLoop1State());
  EXPECT_TRUE(ctlLog.Has("reset control."));
  EXPECT_EQ(transaction().LicensePlate, "");
  ASSERT_FALSE(op().cvasLoopEventhandler({.LoopStatus = "rise", .LoopType = "loop1"}));
  EXPECT_TRUE(ctlLog.Has("Loop 1 already in rise state, ignore CV trigger"));
}

TEST_F(Operator, CameraRiseRunsEvenWhileThePhysicalLoopIsActive) {
  Build({.type = "in"});
  StartPolling(false);
  // The physical loop already reports a vehicle, so the camera's arrival is a repeat and is
  // ignored. Its departure is not: it runs the reset even though the loop remains active.
  SetLoop1(true);
  ASSERT_FALSE(op().cvasLoopEventhandler({.LoopStatus = "fall", .LoopType = "loop1"}));
  EXPECT_TRUE(ctlLog.Has("Loop 1 already in fall state, ignore CV trigger"));
  ASSERT_FALSE(op().cvasLoopEventhandler({.LoopStatus = "rise", .LoopType = "loop1"}));
  EXPECT_TRUE(ctlLog.Has("reset control."));
  EXPECT_TRUE(gpio->GetLoop1State());  // the physical loop still holds
}

// A vehicle passing loop 2 gives two events: the arrival marks the loop, and the departure clears
// it and closes the barrier.
TEST_F(Operator, CameraLoop2SendsMilestonesAndClosesBehindTheVehicle) {
  Build({.type = "in"});
  StartPolling(false);
  ASSERT_FALSE(op().cvasLoopEventhandler({.LoopStatus = "fall", .LoopType = "loop2"}));
  EXPECT_TRUE(gpio->GetLoop2State());
  ASSERT_FALSE(op().cvasLoopEventhandler({.LoopStatus = "fall", .LoopType = "loop2"}));
  EXPECT_TRUE(ctlLog.Has("Loop 2 already in fall state, ignore CV trigger"));
  ASSERT_FALSE(op().cvasLoopEventhandler({.LoopStatus = "rise", .LoopType = "loop2"}));
  EXPECT_FALSE(gpio->GetLoop2State());
  EXPECT_TRUE(WaitPulse(kRelay2, 60ms));
  // Each milestone is sent on a task of its own: they may arrive in either order.
  ASSERT_TRUE(WaitUntil([&] {
    // Sorted in a copy on each try, so the wait ends with both numbers present in whatever order
    // they came.
    auto orders = TrackingOrders();
    std::sort(orders.begin(), orders.end());
    return orders == std::vector<std::string>{"4", "5"};
  })) << ::testing::PrintToString(TrackingOrders());
}

// Unlike the loop events, this command only sets what the camera sees. No plate check and no
// tracking message may follow, even for a change from free to occupied.
TEST_F(Operator, CameraLoopStateSetsTheLatchesOnly) {
  Build({.type = "in"});
  StartPolling(false);
  ASSERT_FALSE(op().cvasLoopStateHandler({.Loop1State = true, .Loop2State = true}));
  EXPECT_TRUE(gpio->GetLoop1State());
  EXPECT_TRUE(gpio->GetLoop2State());
  ASSERT_FALSE(op().cvasLoopStateHandler({.Loop1State = false, .Loop2State = true}));
  EXPECT_FALSE(gpio->GetLoop1State());
  EXPECT_TRUE(gpio->GetLoop2State());
  // Gives tasks that should not exist the time to show up before the empty checks.
  Settle();
  EXPECT_TRUE(cloud.RequestsTo(kCheckLprIn).empty());
  EXPECT_TRUE(TrackingOrders().empty());
  EXPECT_TRUE(ctlLog.Has("Set loop 1 state from CV: true"));
  EXPECT_TRUE(ctlLog.Has("Set loop 2 state from CV: true"));
}

// ---- restart_service ----

TEST_F(Operator, RestartAnswersFirstAndEndsTheProcessASecondLater) {
  Build();
  // Atomic, as the exit callback runs on another thread than the test.
  std::atomic<int> exits{0}, status{-1};
  op().SetExitProcess([&](int s) {
    // Stored before exits is raised, so a test that sees the count also sees the right status.
    status = s;
    ++exits;
  });
  ASSERT_FALSE(op().serverRestartServiceHandler());
  EXPECT_EQ(exits.load(), 0);
  // 999 ms is one short of the full second: nothing may happen yet. The single millisecond after
  // it completes the pause.
  Advance(999ms, "operator.restart_pause");
  EXPECT_FALSE(WaitUntil([&] { return exits.load() > 0; }, 200ms));
  clock.Advance(1ms);
  ASSERT_TRUE(WaitUntil([&] { return exits.load() > 0; }));
  EXPECT_EQ(status.load(), 0);
  EXPECT_TRUE(ctlLog.Has("Restart service"));
}

TEST_F(Operator, RestartPendingWhenTheControllerGoesDoesNotExit) {
  Build();
  std::atomic<int> exits{0};
  op().SetExitProcess([&](int) { ++exits; });
  ASSERT_FALSE(op().serverRestartServiceHandler());
  // Makes sure the pause has really begun; otherwise the controller might go before there is
  // anything to cancel.
  ASSERT_TRUE(clock.AwaitWait("operator.restart_pause"));
  // Destroying the controller has to end the pending pause without calling the exit function,
  // which refers to a variable of this test.
  controller_.reset();
  EXPECT_EQ(exits.load(), 0);
}

// ---- wiring ----

TEST_F(Operator, EveryCommandIsWiredAndRefusedOnceTheControllerIsGone) {
  Build();
  // Lives longer than the controller, so its callbacks remain callable after the flow behind them
  // is gone.
  ApiServer server(ctlLog.log());
  flows().operatorFlow.RegisterApiHandlers(server);
  EXPECT_TRUE(server.onSetLprStateHandler);
  EXPECT_TRUE(server.onSetGateStateHandler);
  EXPECT_TRUE(server.onResetTransactionHandler);
  EXPECT_TRUE(server.onUpdateNFCStatusHandler);
  EXPECT_TRUE(server.onGetLogHandler);
  EXPECT_TRUE(server.onSetLockGate);
  EXPECT_TRUE(server.onRestartService);
  EXPECT_TRUE(server.onGetStateHandler);
  EXPECT_TRUE(server.onCVLoopEventHandler);
  EXPECT_TRUE(server.onCVLoopStateHandler);
  EXPECT_TRUE(server.onUpdatePropertyHandler);
  EXPECT_TRUE(server.onVehicleLockCheckHandler);
  EXPECT_TRUE(server.onGetManlessVersionHandler);
  EXPECT_TRUE(server.onSetParkingRateHandler);
  EXPECT_TRUE(server.onSetNFCHandler);

  // Calls through the server reach the flow: this is the flow's own error text.
  EXPECT_EQ(server.onSetGateStateHandler({.State = "halt"}), "invalid state");
  EXPECT_EQ(server.onGetStateHandler().value.Position, "opening");

  // From here on the callbacks must notice that the controller is gone and answer with an error,
  // not touch the destroyed flow.
  controller_.reset();
  EXPECT_EQ(server.onSetGateStateHandler({.State = "open"}), "controller stopped");
  EXPECT_EQ(server.onGetStateHandler().err, "controller stopped");
  EXPECT_EQ(server.onUpdatePropertyHandler({}).err, "controller stopped");
}

TEST_F(Operator, LogRequestBecomesThePeriodAndTag) {
  Build();
  StandIns standIns;
  standIns.SetJournal("x CONTROL: a\ny SERVER: b\n");
  struct Case {
    GetLogRequest req;
    std::string command;
    std::string text;
  };
  // Date and hour are joined with a space, so empty ones leave a single space as the argument:
  // three spaces in a row after --since in the joined command. An empty or blank tag means the
  // whole journal; any other, here "control", gives the controller's lines.
  const Case cases[] = {
      {{.DateSince = "2025-03-01", .HourSince = "07:00", .DateUntil = "2025-03-01", .HourUntil = "08:00"},
       "journalctl --user -u manless.service --since 2025-03-01 07:00 --until 2025-03-01 08:00",
       "x CONTROL: a\ny SERVER: b\n"},
      {{.DateSince = "d1", .HourSince = "h1", .DateUntil = "d2", .HourUntil = "h2", .Tag = " "},
       "journalctl --user -u manless.service --since d1 h1 --until d2 h2", "x CONTROL: a\ny SERVER: b\n"},
      {{.Tag = "control"}, "journalctl --user -u manless.service --since   --until  ", "x CONTROL: a\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // The full list is compared below, so commands of the case before must be gone.
    standIns.ClearCommands();
    auto [text, err] = op().serverGetLogHandler(c.req);
    EXPECT_FALSE(err) << err;
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(standIns.Commands(), std::vector<std::string>{c.command});
  }
}

}  // namespace
}  // namespace manless::testing
