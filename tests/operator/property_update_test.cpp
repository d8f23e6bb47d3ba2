// The remote property update on a controller over real components: which
// bodies apply, and that every changed value reaches the part that keeps its
// own copy.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "controller/barrier_flow.h"
#include "controller/operator_flow.h"
#include "controller_fixture.h"

namespace manless::testing {
namespace {

using namespace std::chrono_literals;

using U = GatePropertyUpdate;
using Member = std::optional<std::string> U::*;

// An update body with the given members supplied.
U Body(std::initializer_list<std::pair<Member, std::optional<std::string>>> fields) {
  // Members that are not listed stay empty, and so does one listed with nullopt. A case can
  // therefore pass GateID as nullopt to send a body without a gate id.
  U u;
  for (const auto& [member, value] : fields) u.*member = value;
  return u;
}

// Tests build the gate with BuildGate first and then send a body with Update, which goes through
// the operator flow's updatePropertyHandler and hands back the count of changed fields and the
// error.
class PropertyUpdate : public ControllerTest {
 protected:
  // Location 7 matches the default of Update, so a plain Update reaches this gate. The unlocked
  // start makes a later "lock" count as a change.
  Controller& BuildGate(const std::string& type = "in") {
    Controller& c = Build({.type = type});
    UpdateGate([](Gate& g) {
      g.LocationID = 7;
      g.GateLockState = "unlock";
    });
    return c;
  }
  Result<int> Update(GatePropertyUpdate data, int64_t location = 7) {
    return flows().operatorFlow.updatePropertyHandler({.LocationID = location, .Data = std::move(data)});
  }
  // A true answer costs the whole 200 ms and speaks only for that window, so a pulse that starts
  // later is not seen.
  bool NoPulse(int pin) { return !bench->WaitOutput(pin, true, 200ms); }
  // The next pulse on `pin` (its wait on the clock named `wait`) after
  // `start` lasts exactly `length` on the clock.
  void ExpectPulseLength(int pin, const char* wait, const std::function<void()>& start,
                         std::chrono::milliseconds length) {
    start();
    // The clock is moved only once the pin is high, so the time counted belongs to the pulse. A
    // failed ASSERT leaves just this helper, and the calling test runs on.
    ASSERT_TRUE(bench->WaitOutput(pin, true, 5s));
    // Stops 1 ms short of the end: for a length of 250 ms the clock moves 249 ms and the pin must
    // still be high, then the last millisecond must bring it low.
    Advance(length - 1ms, wait);
    EXPECT_FALSE(bench->WaitOutput(pin, false, 100ms)) << "pulse ended early";
    clock.Advance(1ms);
    EXPECT_TRUE(bench->WaitOutput(pin, false, 5s)) << "pulse did not end";
  }
};

// One wrongly addressed body: the location and gate id it carries, and the log line that tells
// which check turned it away.
struct Misaddressed {
  const char* name;
  int64_t location;
  std::optional<std::string> gateId;
  std::string skipLine;
};

TEST_F(PropertyUpdate, BodiesForAnotherGateChangeNothingAndSucceed) {
  BuildGate();
  // Each case gets one part of the address wrong. The first keeps G1 and changes the location, the
  // others keep location 7 and change or leave out the gate id. The last shows that the comparison
  // is case-sensitive.
  const Misaddressed cases[] = {
      {"other location", 8, "G1", "Skip update: different location ID. gate=7 request=8"},
      {"no gate id", 7, std::nullopt, "Skip update: different gate ID. gate=G1 request="},
      {"other gate", 7, "G2", "Skip update: different gate ID. gate=G1 request=G2"},
      {"gate id in other case", 7, "g1", "Skip update: different gate ID. gate=G1 request=g1"},
  };
  for (const Misaddressed& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = state().params();
    // Apart from the gate id, each field differs from the value in use, so a body applied even in
    // part would show up in one of the checks below.
    auto [count, err] = Update(Body({{&U::GateID, c.gateId},
                                     {&U::GateLockState, "lock"},
                                     {&U::UiBaseUrl, "http://127.0.0.1:9"},
                                     {&U::ShowAds, "true"},
                                     {&U::RelayOpenDuration, "900"}}),
                               c.location);
    EXPECT_FALSE(err);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(ctlLog.Has(c.skipLine));
    EXPECT_EQ(state().params(), before) << "a new snapshot was published";
  }
  // These look at the parts that hold their own copy of a value, since an unchanged snapshot alone
  // would not show that the lock flag, the display address and the relay were left alone.
  EXPECT_EQ(flag().GetGateLockState(), GateLock::Unlock);
  EXPECT_EQ(controller_->parts().ui->GetBaseUrl(), display.BaseUrl());
  EXPECT_TRUE(NoPulse(kRelay1));
  EXPECT_TRUE(display.RequestsTo("/config").empty());
  // The relay pulse keeps its length.
  ExpectPulseLength(kRelay1, "gpio.open_pulse", [&] { gpio->OpenGate(); }, 60ms);
}

TEST_F(PropertyUpdate, CountsTheFieldsThatChanged) {
  BuildGate();
  // GateID only addresses the body and is not counted, so the six members supplied here give a
  // count of 2.
  auto [count, err] = Update(Body({{&U::GateID, "G1"},
                                   {&U::CheckLprDelay, "300"},       // changed
                                   {&U::HoGate, "1"},                // changed
                                   {&U::LightMode, "06:00:00"},      // accepted, not applied
                                   {&U::RelayOpenDuration, "60"},    // the value in use
                                   {&U::RelayCloseDuration, ""}}));  // empty: no integer
  EXPECT_FALSE(err);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(state().gate()->CheckLprDelay, 300);
  // The text "1" is read as true for this field, while the ads tests send "true" and "false".
  EXPECT_TRUE(state().gate()->HO);
}

TEST_F(PropertyUpdate, RelayPulsesTakeTheNewLengths) {
  BuildGate();
  // The two lengths differ from each other, so a mix-up between the open and the close relay would
  // fail the checks below.
  auto [count, err] = Update(Body({{&U::GateID, "G1"}, {&U::RelayOpenDuration, "250"}, {&U::RelayCloseDuration, "120"}}));
  ASSERT_FALSE(err);
  EXPECT_EQ(count, 2);
  ExpectPulseLength(kRelay1, "gpio.open_pulse", [&] { gpio->OpenGate(); }, 250ms);
  ExpectPulseLength(kRelay2, "gpio.close_pulse", [&] { gpio->CloseGate(); }, 120ms);
}

TEST_F(PropertyUpdate, LockOpensTheBarrierUnlockLeavesIt) {
  BuildGate();
  // Starting from Closed makes the move to Opening visible, as locking drives the barrier open.
  flag().SetGatePosition(GatePosition::Closed);
  ASSERT_EQ(Update(Body({{&U::GateID, "G1"}, {&U::GateLockState, "lock"}})).value, 1);
  EXPECT_EQ(flag().GetGateLockState(), GateLock::Lock);
  EXPECT_EQ(flag().GetGatePosition(), GatePosition::Opening);
  EXPECT_TRUE(WaitPulse(kRelay1, 60ms));
  // Locked again: nothing changes, nothing moves.
  EXPECT_EQ(Update(Body({{&U::GateID, "G1"}, {&U::GateLockState, "lock"}})).value, 0);
  EXPECT_TRUE(NoPulse(kRelay1));

  // Set by hand, because the second half needs a barrier standing open: unlocking must neither
  // close it nor move it further.
  flag().SetGatePosition(GatePosition::Opened);
  ASSERT_EQ(Update(Body({{&U::GateID, "G1"}, {&U::GateLockState, "unlock"}})).value, 1);
  EXPECT_EQ(flag().GetGateLockState(), GateLock::Unlock);
  // The lock state lives both in the flag and in the stored gate, and the two must agree after an
  // update.
  EXPECT_EQ(state().gate()->GateLockState, "unlock");
  EXPECT_EQ(flag().GetGatePosition(), GatePosition::Opened);
  EXPECT_TRUE(NoPulse(kRelay1));
  EXPECT_TRUE(NoPulse(kRelay2));
}

TEST_F(PropertyUpdate, NewDisplayAddressReceivesTheNextScreens) {
  BuildGate();
  FakeDisplay other;
  ASSERT_EQ(Update(Body({{&U::GateID, "G1"}, {&U::UiBaseUrl, other.BaseUrl()}})).value, 1);
  ASSERT_FALSE(flows().operatorFlow.vehicleLockCheckHandler({.IsLocked = true}));
  // One alert at the new address and none at the old one shows that the display client switched
  // over and does not send to both.
  EXPECT_EQ(other.RequestsTo("/alert").size(), 1u);
  EXPECT_TRUE(display.RequestsTo("/alert").empty());
}

TEST_F(PropertyUpdate, AdsSettingsRefreshTheDisplayEvenWhenUnchanged) {
  BuildGate();
  // Puts a screen up first, so that the refresh has something to draw again. This is the first of
  // the two /alert requests counted below.
  ASSERT_FALSE(controller_->parts().ui->Alert("shown", "111", ""));
  // Supplied with the value in use: nothing stored, the display refreshed.
  ASSERT_EQ(Update(Body({{&U::GateID, "G1"}, {&U::ShowAds, "false"}})).value, 0);
  ASSERT_EQ(display.RequestsTo("/config").size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(display.RequestsTo("/config")[0].body)["ads_status"], false);
  // The screen shown is drawn again.
  EXPECT_EQ(display.RequestsTo("/alert").size(), 2u);

  // Three fields change but the display is refreshed once for the whole body, so the /config count
  // goes from 1 to 2 and not to 4.
  ASSERT_EQ(
      Update(Body({{&U::GateID, "G1"}, {&U::ShowAds, "true"}, {&U::AdsWidth, "640"}, {&U::AdsHeight, "360"}})).value,
      3);
  ASSERT_EQ(display.RequestsTo("/config").size(), 2u);
  auto config = nlohmann::json::parse(display.RequestsTo("/config")[1].body);
  EXPECT_EQ(config["ads_status"], true);
  // The sizes arrive as text in the update and must leave for the display as JSON numbers.
  EXPECT_EQ(config["ads_width"], 640);
  EXPECT_EQ(config["ads_height"], 360);

  // Other fields never touch the display.
  ASSERT_EQ(Update(Body({{&U::GateID, "G1"}, {&U::CheckLprDelay, "500"}})).value, 1);
  EXPECT_EQ(display.RequestsTo("/config").size(), 2u);
}

TEST_F(PropertyUpdate, LockCommandDoesNotWaitForADisplayThatDoesNotAnswer) {
  BuildGate();
  // The file names the same location and gate as the one built above. The temporary stream is
  // closed at the end of its statement, so the text is written out before the path is handed on.
  const std::string path = root.path() + "/config.yaml";
  std::ofstream(path) << "base_url: http://cloud.test\nuser_name: u\npassword: p\ntimeout: 5\nrenew_rate: 60\n"
                         "location: 7\ngate: G1\n";
  flows().operatorFlow.SetConfigPath(path);
  // Must come before the update starts, or the refresh could be answered before the lock command
  // is sent.
  display.Hold("/config");
  RunInBackground([this] { (void)Update(Body({{&U::GateID, "G1"}, {&U::ShowAds, "true"}})); });
  // The update is inside its display call, which does not come back.
  ASSERT_TRUE(display.WaitForRequests("/config", 1, 5s));
  auto lock = std::async(std::launch::async,
                         [this] { return flows().operatorFlow.serverSetGateLockState({.State = "lock"}); });
  // Bounded only so that a fault fails the test instead of hanging it.
  const bool done = lock.wait_for(20s) == std::future_status::ready;
  // EXPECT and not ASSERT, since an early return would skip the Release below, and the destructor
  // of the future would then block on a command that may itself be waiting for the display.
  EXPECT_TRUE(done) << "the lock command waited for the display";
  // Shows that the update was still stuck when the lock command finished. Otherwise the command's
  // success would prove nothing about waiting.
  EXPECT_FALSE(WaitBackground(0ms)) << "the display call was not still blocked";
  display.Release("/config");
  EXPECT_FALSE(lock.get());
  EXPECT_EQ(flag().GetGateLockState(), GateLock::Lock);
  EXPECT_EQ(state().gate()->GateLockState, "lock");
  EXPECT_TRUE(WaitBackground());
  // The update finishes after the lock command, and both changes must stand: neither writer may
  // overwrite the other's field.
  EXPECT_TRUE(state().gate()->ShowAds);
}

TEST_F(PropertyUpdate, CloudAddressesFollowTheUpdate) {
  BuildGate();
  ASSERT_EQ(Update(Body({{&U::GateID, "G1"},
                         {&U::BridgeUrl, "http://127.0.0.1:9/bridge"},
                         {&U::Ip, "http://127.0.0.1:9/cloud"}}))
                .value,
            2);
  // The two addresses differ in their path, so swapping the bridge and the cloud address would be
  // noticed.
  EXPECT_EQ(controller_->parts().apiClient->BridgeBaseUrl(), "http://127.0.0.1:9/bridge");
  EXPECT_EQ(controller_->parts().apiClient->BaseUrl(), "http://127.0.0.1:9/cloud");
}

TEST_F(PropertyUpdate, NewCycleTimeoutCallsTheOperatorOnTime) {
  BuildGate();
  ASSERT_EQ(Update(Body({{&U::GateID, "G1"}, {&U::MaxLifeCycleDuration, "5"}})).value, 1);
  StartPolling(false);
  SetLoop1(true);
  flows().barrier.monitorStart();
  // The monitor must be running before the clock moves, or the time advanced would not count
  // towards its limit.
  ASSERT_TRUE(WaitUntil([&] { return flows().barrier.cycleMonitor()->IsRunning(); }));
  // The limit of "5" is in seconds. 4900 + 50 = 4950 ms must not call yet, and the last 50 ms
  // reach 5000 ms, where the call is due.
  Advance(4900ms, "cycle.monitor");
  Advance(50ms, "cycle.monitor");
  EXPECT_FALSE(WaitUntil([&] { return !HelpRequests("emergency_cyclemonitor").empty(); }, 300ms));
  Advance(50ms, "cycle.monitor");
  ASSERT_TRUE(WaitUntil([&] { return !HelpRequests("emergency_cyclemonitor").empty(); }));
  EXPECT_TRUE(ctlLog.Has("maximum cycle count monitor 5s reached. "));
}

}  // namespace
}  // namespace manless::testing
