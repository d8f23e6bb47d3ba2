/*
 * Checks how a gate property update is decoded from JSON, encoded again and applied to the gate's
 * parameters. An update is a set of optional strings: DecodeGatePropertyUpdate fills them,
 * PropertyUpdateAddressed decides whether this gate is meant, and applyProperties writes them into
 * a GateParams record and returns the changed parameters with the effects that follow. The list
 * from GatePropertyUpdateKeys drives the tests that go through all keys, so a key added there is
 * covered without a new case. The other tests start from the record built by current(), and many
 * of their expected numbers are its values. The last test applies updates through GateParamsStore
 * while other threads read.
 */
#include "server/gate_property_update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/gate_params_store.h"
#include "test_files.h"

namespace manless::testing {
namespace {

using nlohmann::json;

TEST(GatePropertyUpdateTest, EveryKeyFillsItsOwnMember) {
  // Each key gets a distinct value; decoding must land each in a distinct member.
  json data = json::object();
  // The value is derived from the key, so "gate_id" carries "v-gate_id". If two keys shared a
  // member, one value would overwrite the other and the comparison below would fail for one of
  // them.
  for (const auto& k : GatePropertyUpdateKeys()) data[k.key] = std::string("v-") + k.key;
  GatePropertyUpdate u;
  // Error is an optional text, so an empty one means the decoding succeeded.
  ASSERT_FALSE(DecodeGatePropertyUpdate(data, u).has_value());
  std::set<std::string> seen;
  for (const auto& k : GatePropertyUpdateKeys()) {
    // k.member is a pointer to member that selects this key's optional string in u. The ASSERT
    // ends the test before the next line could dereference an empty optional.
    ASSERT_TRUE((u.*(k.member)).has_value()) << k.key;
    EXPECT_EQ(*(u.*(k.member)), std::string("v-") + k.key);
    // A key listed twice with the same member would pass the comparison above, because a JSON
    // object holds one value per key; the failed insert reveals it.
    EXPECT_TRUE(seen.insert(k.key).second) << "duplicate key " << k.key;
  }
  // The loop reads through the key list itself, so two rows with swapped members could go
  // unnoticed there. These lines name the members directly.
  EXPECT_EQ(u.GateID, "v-gate_id");
  EXPECT_EQ(u.HoGate, "v-ho_gate");
  EXPECT_EQ(u.Ip, "v-ip");
  EXPECT_EQ(u.Loop2DebouncingTime, "v-loop2_debouncing_time");
  EXPECT_EQ(u.RelayCloseDuration, "v-relay_close_duration");
}

TEST(GatePropertyUpdateTest, NullAndAbsentAreNotSuppliedAndEmptyIsSupplied) {
  GatePropertyUpdate u;
  // Decoding has to succeed although "extra" is an unknown key and its value is an object, not a
  // string.
  ASSERT_FALSE(DecodeGatePropertyUpdate(json::parse(R"({"ip":null,"ads_width":"","extra":{"x":1}})"), u));
  EXPECT_FALSE(u.Ip.has_value());
  // An optional without a value does not equal "", so this also proves that the empty string
  // counts as supplied.
  EXPECT_EQ(u.AdsWidth, "");
  EXPECT_FALSE(u.GateID.has_value());
}

TEST(GatePropertyUpdateTest, NonStringValuesDoNotDecode) {
  // A number, a boolean and an array: none is converted to text, even where the text form would be
  // obvious, as with 300.
  for (const char* text : {R"({"ads_width":300})", R"({"show_ads":true})", R"({"gate_id":["G1"]})"}) {
    SCOPED_TRACE(text);
    GatePropertyUpdate u;
    Error err = DecodeGatePropertyUpdate(json::parse(text), u);
    ASSERT_TRUE(err.has_value());
    // The message has to point into the data object, so that a sender can find the value that was
    // refused.
    EXPECT_NE(err->find("data."), std::string::npos) << *err;
  }
}

TEST(GatePropertyUpdateTest, EncodeKeepsDeclarationOrderAndLeavesOutAbsentMembers) {
  // The members are set in a different order from the expected output, which shows that the order
  // of assignment has no influence.
  GatePropertyUpdate u;
  u.RelayOpenDuration = "500";
  u.GateID = "G1";
  u.ShowAds = "1";
  // A plain nlohmann::json object sorts its keys and would put relay_open_duration before
  // show_ads. The expected text has them the other way round, so the encoder must keep its own
  // order.
  EXPECT_EQ(EncodeGatePropertyUpdate(u).dump(),
            R"({"gate_id":"G1","show_ads":"1","relay_open_duration":"500"})");
}

// The records a gate runs with before an update.
GateParams current() {
  GateParams p;
  // The addressing cases and the store test match against "G01" and location 12; changing either
  // here breaks them.
  p.gate.GateID = "G01";
  p.gate.LocationID = 12;
  p.gate.BridgeBaseUrl = "http://bridge";
  p.gate.UiBaseUrl = "http://ui";
  p.gate.BaseUrl = "http://cloud";
  p.gate.WebserverBaseUrl = "0.0.0.0:8080";
  p.gate.GateLockState = "unlock";
  p.gate.MaxOpenedGateDuration = 60;
  p.gate.MaxLifeCycleDuration = 300;
  p.gate.CheckLprDelay = 100;
  p.gate.DarkModeTime = "18:00:00 - 04:59:59";
  p.gate.ShowAds = true;
  p.gate.AdsWidth = 1237;
  p.gate.AdsHeight = 103;
  p.gate.AdsStopDate = "31-12-2025 23:59:59";
  p.pinout.Loop1 = 17;
  // Both pulses start equal because the store test's readers compare them before the first update
  // has been applied.
  p.pinout.RelayOpenDuration = 500;
  p.pinout.RelayCloseDuration = 500;
  p.pinout.Loop2DebouncingTime = 200;
  return p;
}

// Sends test data through the real decoder, so the tests that use it cover decoding and applying
// together. A decoding error is reported as a test failure and whatever was decoded is still
// returned.
GatePropertyUpdate updateOf(const json& data) {
  GatePropertyUpdate u;
  Error err = DecodeGatePropertyUpdate(data, u);
  // The streamed part is evaluated just when the check fails, which is when err holds a text to
  // dereference.
  EXPECT_FALSE(err.has_value()) << *err;
  return u;
}

// Looks for a line of the given level that ends with the message, so whatever stands before the
// message does not matter. The bracket after the level is left out of the search because a level
// may be padded, as in "[INFO ]".
bool logged(const LogCapture& log, const std::string& level, const std::string& message) {
  // The size comparison must come before the subtraction: with a line shorter than the message the
  // unsigned difference would wrap and compare would throw.
  for (const auto& line : log.Lines())
    if (line.find("[" + level) != std::string::npos && line.size() >= message.size() &&
        line.compare(line.size() - message.size(), message.size(), message) == 0)
      return true;
  return false;
}

TEST(GatePropertyUpdateTest, KeyListAndParameterTableAgree) {
  // Holds addresses of table rows, so the check below needs the key list to point at the rows of
  // GateParamTable themselves, not at copies.
  std::set<const GateParamDef*> reached;
  for (const auto& k : GatePropertyUpdateKeys()) {
    SCOPED_TRACE(k.key);
    if (k.role != GatePropertyRole::Parameter) {
      // Keys of the other roles have no parameter row, so code walking the list has to look at the
      // role before it follows param.
      EXPECT_EQ(k.param, nullptr);
      continue;
    }
    ASSERT_NE(k.param, nullptr);
    EXPECT_STREQ(k.key, k.param->UpdateKey());
    // Two keys must not lead to the same parameter.
    EXPECT_TRUE(reached.insert(k.param).second);
  }
  // Every parameter the table lets the update change has its key in the update.
  for (const GateParamDef& entry : GateParamTable())
    EXPECT_EQ(reached.count(&entry), entry.Updatable() ? 1u : 0u) << entry.key;
  // An unlisted key is reported as Parameter. The three keys asked for below expect other roles,
  // so a key missing from the list fails as well.
  auto role = [](const char* key) {
    for (const auto& k : GatePropertyUpdateKeys())
      if (std::string(k.key) == key) return k.role;
    return GatePropertyRole::Parameter;
  };
  EXPECT_EQ(role("gate_id"), GatePropertyRole::Addressing);
  EXPECT_EQ(role("light_mode"), GatePropertyRole::Ignored);
  EXPECT_EQ(role("client_logo_url"), GatePropertyRole::DisplayRefresh);
}

// Each key, given a new value, changes its own parameter and nothing else.
TEST(GatePropertyUpdateTest, EachKeyChangesOnlyItsOwnParameter) {
  for (const auto& k : GatePropertyUpdateKeys()) {
    if (k.role != GatePropertyRole::Parameter) continue;
    SCOPED_TRACE(k.key);
    GateParams p = current();
    // The expected change is made by hand on this copy. Comparing whole records afterwards also
    // catches a change to a field the key does not own.
    GateParams want = p;
    GatePropertyUpdate u;
    std::string logTail;
    // ParamField gives null when the parameter is not of the requested type, so the chain tries
    // text, then number, then flag.
    if (auto* text = ParamField<std::string>(want, *k.param)) {
      // The old value has to be taken before the next statement overwrites it.
      logTail = *text + " to new-" + k.key;
      *text = "new-" + std::string(k.key);
      u.*(k.member) = *text;
    } else if (auto* number = ParamField<int64_t>(want, *k.param)) {
      // Adding 7 gives a different number that stays within the allowed range: 500 becomes 507 and
      // 60 becomes 67.
      logTail = std::to_string(*number) + " to " + std::to_string(*number + 7);
      *number += 7;
      u.*(k.member) = std::to_string(*number);
    } else {
      bool* flag = ParamField<bool>(want, *k.param);
      ASSERT_NE(flag, nullptr);
      logTail = *flag ? "true to false" : "false to true";
      *flag = !*flag;
      // Flags travel as text like the other values, and the log uses the same two words.
      u.*(k.member) = *flag ? "true" : "false";
    }
    LogCapture log("CONTROL");
    GatePropertyChanges changes = applyProperties(p, u, log.log());
    // Comparing the whole vector proves both the parameter's id and that nothing else was
    // reported.
    EXPECT_EQ(changes.changed, std::vector<GateParam>{k.param->id});
    EXPECT_TRUE(p == want);
    EXPECT_TRUE(log.Has(std::string(k.param->updateLabel) + " updated from " + logTail))
        << ::testing::PrintToString(log.Messages());
  }
}

// Each case applies one key to a fresh baseline and states the resulting field. The rules differ
// by kind: "abc" turns a loop number into 0, but leaves a duration as it was.
TEST(GatePropertyUpdateTest, FieldRules) {
  struct Case {
    json data;
    std::function<std::string(const GateParams&)> field;
    std::string want;
    const char* logLine;  // nullptr: no change logged
  };
  auto relayOpen = [](const GateParams& p) { return std::to_string(p.pinout.RelayOpenDuration); };
  // current() does not set HO, which therefore starts as false. The cases "yes" and "TRUE" show
  // that these are not taken as true; they cannot tell ignored from read as false.
  auto ho = [](const GateParams& p) { return std::string(p.gate.HO ? "true" : "false"); };
  auto maxOpened = [](const GateParams& p) { return std::to_string(p.gate.MaxOpenedGateDuration); };
  // The inner braces form a JSON object, since nlohmann::json turns a list of pairs that each
  // begin with a string into one.
  std::vector<Case> cases = {
      {{{"relay_open_duration", "500"}}, relayOpen, "500", nullptr},
      {{{"relay_open_duration", "300"}}, relayOpen, "300", "Pinout relay open duration updated from 500 to 300"},
      {{{"relay_open_duration", "+300"}}, relayOpen, "300", "Pinout relay open duration updated from 500 to 300"},
      {{{"relay_open_duration", ""}}, relayOpen, "500", nullptr},
      {{{"pinout_loop1", "abc"}}, [](const GateParams& p) { return std::to_string(p.pinout.Loop1); }, "0",
       "Pinout loop 1 updated from 17 to 0"},
      {{{"ho_gate", "1"}}, ho, "true", "Gate HO updated from false to true"},
      {{{"ho_gate", "true"}}, ho, "true", "Gate HO updated from false to true"},
      {{{"ho_gate", "yes"}}, ho, "false", nullptr},
      {{{"ho_gate", "TRUE"}}, ho, "false", nullptr},
      {{{"ip", "http://new"}}, [](const GateParams& p) { return p.gate.BaseUrl; }, "http://new",
       "Gate base url updated from http://cloud to http://new"},
      {{{"ads_stop_date", "01-01-2026 00:00:00"}}, [](const GateParams& p) { return p.gate.AdsStopDate; },
       "01-01-2026 00:00:00", "Gate ads stop date updated from 31-12-2025 23:59:59 to 01-01-2026 00:00:00"},
      {{{"ads_end_date", "01-01-2026 00:00:00"}}, [](const GateParams& p) { return p.gate.AdsStopDate; },
       "31-12-2025 23:59:59", nullptr},  // the gate list's name is no update key
      {{{"dark_mode", "18:00:00 - 04:59:59"}}, [](const GateParams& p) { return p.gate.DarkModeTime; },
       "18:00:00 - 04:59:59", nullptr},
      {{{"light_mode", "06:00:00 - 17:59:59"}}, [](const GateParams& p) { return p.gate.DarkModeTime; },
       "18:00:00 - 04:59:59", nullptr},
      // Durations out of range keep the value in use.
      {{{"max_opened_gate_duration", "1734567890123"}}, maxOpened, "60", nullptr},
      {{{"max_opened_gate_duration", "-1"}}, maxOpened, "60", nullptr},
      {{{"max_opened_gate_duration", "86400"}}, maxOpened, "86400",
       "Gate max opened gate duration updated from 60 to 86400"},
      {{{"relay_close_duration", "3600001"}},
       [](const GateParams& p) { return std::to_string(p.pinout.RelayCloseDuration); }, "500", nullptr},
      // A relay pulse stays above 0, and a duration that is no number is
      // not read as 0.
      {{{"relay_open_duration", "abc"}}, relayOpen, "500", nullptr},
      {{{"relay_open_duration", "0"}}, relayOpen, "500", nullptr},
      {{{"relay_open_duration", "-5"}}, relayOpen, "500", nullptr},
      {{{"relay_open_duration", "1"}}, relayOpen, "1", "Pinout relay open duration updated from 500 to 1"},
      {{{"max_opened_gate_duration", "soon"}}, maxOpened, "60", nullptr},
      {{{"max_opened_gate_duration", "0"}}, maxOpened, "0", "Gate max opened gate duration updated from 60 to 0"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    GateParams p = current();
    LogCapture log("CONTROL");
    GatePropertyChanges changes = applyProperties(p, updateOf(c.data), log.log());
    EXPECT_EQ(c.field(p), c.want);
    // An expected log line doubles as the expected count, so a refused value must report 0
    // changes.
    EXPECT_EQ(changes.Count(), c.logLine ? 1 : 0);
    if (c.logLine) {
      EXPECT_TRUE(logged(log, "INFO", c.logLine)) << ::testing::PrintToString(log.Messages());
    }
  }
}

TEST(GatePropertyUpdateTest, OutsideTextIsLoggedSafely) {
  GateParams p = current();
  LogCapture log("CONTROL");
  GatePropertyUpdate u;
  // Without escaping, the line break would split the log entry in two, and the second half would
  // read like an entry of its own.
  u.UiBaseUrl = "http://a\n[ERROR] forged";
  (void)applyProperties(p, u, log.log());
  // Escaping belongs to the log alone; the parameter keeps the text exactly as supplied.
  EXPECT_EQ(p.gate.UiBaseUrl, "http://a\n[ERROR] forged");
  EXPECT_EQ(log.Lines().size(), 1u);
  EXPECT_TRUE(log.Has("Gate ui base url updated from http://ui to http://a\\n[ERROR] forged"));
}

TEST(GatePropertyUpdateTest, DurationOutOfRangeWarnsOnceAndChangesNothing) {
  GateParams p = current();
  LogCapture log("CONTROL");
  // One value lies above its range and one below: 1734567890123 exceeds 86400, and -1 is under the
  // relay minimum of 1.
  GatePropertyChanges changes =
      applyProperties(p, updateOf({{"max_opened_gate_duration", "1734567890123"}, {"relay_close_duration", "-1"}}),
                      log.log());
  EXPECT_EQ(changes.Count(), 0);
  EXPECT_TRUE(p == current());
  EXPECT_TRUE(logged(log, "WARN",
                     "Gate max opened gate duration not updated: 1734567890123 s is out of range (allowed 0 to "
                     "86400 s)"));
  EXPECT_TRUE(logged(log, "WARN",
                     "Pinout relay close duration not updated: -1 ms is out of range (allowed 1 to 3600000 ms)"));
  // Two refused values make exactly two lines, so neither is warned about twice and no "updated"
  // line slips in.
  EXPECT_EQ(log.Lines().size(), 2u);

  // A fresh capture keeps these warnings apart from the first two. Text that is no number gets its
  // own wording, while "0" is read as a number and fails the range.
  LogCapture relayLog("CONTROL");
  (void)applyProperties(p, updateOf({{"relay_open_duration", "abc"}, {"relay_close_duration", "0"}}), relayLog.log());
  EXPECT_TRUE(p == current());
  EXPECT_TRUE(logged(relayLog, "WARN", "Pinout relay open duration not updated: abc is not a number"));
  EXPECT_TRUE(logged(relayLog, "WARN",
                     "Pinout relay close duration not updated: 0 ms is out of range (allowed 1 to 3600000 ms)"));
}

TEST(GatePropertyUpdateTest, EffectsFollowTheUpdateOrderWithTheDisplayRefreshAfterRestartFeDelay) {
  GateParams p = current();
  LogCapture log("CONTROL");
  // The order written here is lost at once, because the JSON object sorts its keys. The order
  // expected below must therefore come from the update itself.
  GatePropertyChanges changes = applyProperties(p,
                                                updateOf({{"relay_open_duration", "300"},
                                                          {"loop2_debouncing_time", "250"},
                                                          {"show_ads", "1"},  // unchanged, still refreshes
                                                          {"ip", "http://cloud2"},
                                                          {"ui_base_url", "http://ui2"},
                                                          {"gate_lock_state", "lock"},
                                                          {"max_life_cycle_duration", "600"},
                                                          {"max_opened_gate_duration", "90"},
                                                          {"bridge_url", "http://bridge2"},
                                                          {"relay_close_duration", "500"}}),
                                                log.log());
  // Ten keys are supplied but eight parameters change: show_ads is already true and
  // relay_close_duration is already 500.
  EXPECT_EQ(changes.changed,
            (std::vector<GateParam>{GateParam::BridgeBaseUrl, GateParam::MaxOpenedGateDuration,
                                    GateParam::MaxLifeCycleDuration, GateParam::GateLockState, GateParam::UiBaseUrl,
                                    GateParam::BaseUrl, GateParam::Loop2DebouncingTime, GateParam::RelayOpenDuration}));
  // The two changed durations leave a single CycleMonitorTimeout, and DisplayRefresh appears
  // although show_ads kept its value.
  EXPECT_EQ(changes.effects,
            (std::vector<ParamEffect>{ParamEffect::CloudBridgeUrl, ParamEffect::CycleMonitorTimeout,
                                      ParamEffect::LockState, ParamEffect::DisplayBaseUrl, ParamEffect::CloudBaseUrl,
                                      ParamEffect::DisplayRefresh, ParamEffect::GpioLoop2Debouncing,
                                      ParamEffect::GpioRelayOpen}));
  EXPECT_TRUE(changes.Changed(GateParam::GateLockState));
  EXPECT_FALSE(changes.Changed(GateParam::RelayCloseDuration));
  EXPECT_EQ(p.gate.GateLockState, "lock");
  EXPECT_EQ(p.gate.MaxLifeCycleDuration, 600);
}

TEST(GatePropertyUpdateTest, DisplayRefreshWhenAnAdsKeyOrTheLogoIsSupplied) {
  struct Case {
    json data;
    bool refresh;
  } cases[] = {
      {{{"show_ads", "1"}}, true},  // the value in use
      {{{"ads_width", ""}}, true},  // supplied, though it changes nothing
      {{{"ads_height", "90"}}, true},
      {{{"client_logo_url", "http://logo"}}, true},
      {{{"dark_mode", "19:00:00 - 05:00:00"}}, false},
      {json::object(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    GateParams p = current();
    LogCapture log("CONTROL");
    auto effects = applyProperties(p, updateOf(c.data), log.log()).effects;
    // Counting instead of searching also fails when a refresh is listed twice.
    EXPECT_EQ(std::count(effects.begin(), effects.end(), ParamEffect::DisplayRefresh), c.refresh ? 1 : 0);
  }
}

TEST(GatePropertyUpdateTest, AddressedOnlyToThisLocationAndGate) {
  // IDs are compared exactly, so a different case or a trailing line break is a mismatch. An
  // absent gate_id and a null one both appear in the log as an empty request.
  struct Case {
    int64_t location;
    json data;
    bool addressed;
    const char* logLine;
  } cases[] = {
      {12, {{"gate_id", "G01"}}, true, nullptr},
      {13, {{"gate_id", "G01"}}, false, "Skip update: different location ID. gate=12 request=13"},
      {12, json::object(), false, "Skip update: different gate ID. gate=G01 request="},
      {12, {{"gate_id", nullptr}}, false, "Skip update: different gate ID. gate=G01 request="},
      {12, {{"gate_id", "g01"}}, false, "Skip update: different gate ID. gate=G01 request=g01"},
      {12, {{"gate_id", "G01\n"}}, false, "Skip update: different gate ID. gate=G01 request=G01\\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    LogCapture log("CONTROL");
    EXPECT_EQ(PropertyUpdateAddressed(current().gate, c.location, updateOf(c.data), log.log()), c.addressed);
    if (c.logLine) {
      EXPECT_TRUE(log.Has(c.logLine)) << ::testing::PrintToString(log.Messages());
    } else {
      EXPECT_TRUE(log.Lines().empty());
    }
  }
}

// Applied through the parameter store, an update reaches readers whole: the
// open and close pulses pushed together are never seen apart.
TEST(GatePropertyUpdateTest, ReadersSeeAnUpdateWholeOrNotAtAll) {
  GateParamsStore store(current());
  LogCapture log("CONTROL");
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      // A reader runs until the writer is done, but for at least 100 reads, so it does real work
      // even if it is scheduled late.
      for (int n = 0; !done.load() || n < 100; ++n) {
        // Both durations are read from one fetched record. Two fetches could straddle an update
        // and report a difference that is not a torn one.
        auto p = store.GetPinout();
        if (p->RelayOpenDuration != p->RelayCloseDuration) torn.fetch_add(1);
      }
    });
  }
  int applied = 0;
  for (int i = 1; i <= 200; ++i) {
    // Runs from 501 to 700, so each round differs from the one before and changes both durations.
    const std::string ms = std::to_string(500 + i);
    GatePropertyUpdate u = updateOf({{"gate_id", "G01"}, {"relay_open_duration", ms}, {"relay_close_duration", ms}});
    // Declared outside the callback so that the count is still there after Update returns; it
    // stays empty if the update is not addressed to this gate.
    GatePropertyChanges changes;
    store.Update([&](GateParams& next) {
      if (!PropertyUpdateAddressed(next.gate, 12, u, log.log())) return false;
      changes = applyProperties(next, u, log.log());
      return changes.Count() > 0;
    });
    applied += changes.Count();
  }
  // Must be set before the joins, since the readers loop until they see it.
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // 200 rounds with two changed durations each make 400.
  EXPECT_EQ(applied, 400);
  EXPECT_EQ(store.GetPinout()->RelayCloseDuration, 700);
}

}  // namespace
}  // namespace manless::testing
