#include "server/gate_property_update.h"

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

namespace manless::testing {
namespace {

using nlohmann::json;

TEST(GatePropertyUpdateTest, EveryKeyFillsItsOwnMember) {
  // Each key gets a distinct value; decoding must land each in a distinct member.
  json data = json::object();
  for (const auto& k : GatePropertyUpdateKeys()) data[k.key] = std::string("v-") + k.key;
  GatePropertyUpdate u;
  ASSERT_FALSE(DecodeGatePropertyUpdate(data, u).has_value());
  std::set<std::string> seen;
  for (const auto& k : GatePropertyUpdateKeys()) {
    ASSERT_TRUE((u.*(k.member)).has_value()) << k.key;
    EXPECT_EQ(*(u.*(k.member)), std::string("v-") + k.key);
    EXPECT_TRUE(seen.insert(k.key).second) << "duplicate key " << k.key;
  }
  EXPECT_EQ(u.GateID, "v-gate_id");
  EXPECT_EQ(u.HoGate, "v-ho_gate");
  EXPECT_EQ(u.Ip, "v-ip");
  EXPECT_EQ(u.Loop2DebouncingTime, "v-loop2_debouncing_time");
  EXPECT_EQ(u.RelayCloseDuration, "v-relay_close_duration");
}

TEST(GatePropertyUpdateTest, NullAndAbsentAreNotSuppliedAndEmptyIsSupplied) {
  GatePropertyUpdate u;
  ASSERT_FALSE(DecodeGatePropertyUpdate(json::parse(R"({"ip":null,"ads_width":"","extra":{"x":1}})"), u));
  EXPECT_FALSE(u.Ip.has_value());
  EXPECT_EQ(u.AdsWidth, "");
  EXPECT_FALSE(u.GateID.has_value());
}

TEST(GatePropertyUpdateTest, NonStringValuesDoNotDecode) {
  for (const char* text : {R"({"ads_width":300})", R"({"show_ads":true})", R"({"gate_id":["G1"]})"}) {
    SCOPED_TRACE(text);
    GatePropertyUpdate u;
    Error err = DecodeGatePropertyUpdate(json::parse(text), u);
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->find("data."), std::string::npos) << *err;
  }
}

TEST(GatePropertyUpdateTest, EncodeKeepsDeclarationOrderAndLeavesOutAbsentMembers) {
  GatePropertyUpdate u;
  u.RelayOpenDuration = "500";
  u.GateID = "G1";
  u.ShowAds = "1";
  EXPECT_EQ(EncodeGatePropertyUpdate(u).dump(),
            R"({"gate_id":"G1","show_ads":"1","relay_open_duration":"500"})");
}

}  // namespace
}  // namespace manless::testing
