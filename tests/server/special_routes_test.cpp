// Routes with their own envelopes: ping, version, firmware, CV loop, property
// update, vehicle lock, intercom signalling and controller version.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "foundation/version.h"
#include "server_fixture.h"

namespace manless::testing {
namespace {

using nlohmann::json;

using SpecialRouteTest = ServerFixture;

TEST_F(SpecialRouteTest, PingAnswersSuccessAndLogsNothing) {
  Start();
  // Json expects HTTP 200 and application/json, so each use of it in these tests, including those
  // for failures, also checks that the outcome is told in the body and not by the HTTP status.
  json j = Json(Send("GET", "/api/v1/gate/ping"));
  EXPECT_EQ(j, json({{"status", true}, {"message", "success"}}));
  // LogText reads the whole log file and gives an empty string if it cannot be opened. Starting
  // the server must not write a line either, or this would fail.
  EXPECT_EQ(LogText(), "");
}

TEST_F(SpecialRouteTest, VersionAnswersTheBuiltInVersionAndChangeLog) {
  Start();
  json j = Json(Send("GET", "/api/v1/gate/version"));
  EXPECT_EQ(j["status"], true);
  EXPECT_EQ(j["message"], "success");
  // The texts are written out instead of using kVersion and kChangeLog, so a change of the
  // built-in version has to be made here too.
  EXPECT_EQ(j["data"]["version"], "1.33.0-staging");
  EXPECT_EQ(j["data"]["change_log"],
            "Add gate alarm, LPR, and prepaid card sounds; improve QRIS and transaction handling");
}

// ---- ota ----

TEST_F(SpecialRouteTest, OtaPassesUrlAndAnswersOfferedVersion) {
  std::string got;
  // The slot runs on a thread of the server, but the answer carries its result, so it has returned
  // by the time Send does and got can be read.
  server_->onFirmwareUpdateHandler = [&](const FirmwareUpdateRequest& r) {
    got = r.OtaURL;
    return Result<std::string>{"1.34.0", std::nullopt};
  };
  Start();
  json j = Json(Send("POST", "/api/v1/gate/ota", R"({"ota_url":"https://ota.example/v.json"})"));
  EXPECT_EQ(got, "https://ota.example/v.json");
  EXPECT_EQ(j["status"], true);
  EXPECT_EQ(j["message"], "success");
  // The slot supplies just the version; the change log in this answer is a fixed text.
  EXPECT_EQ(j["data"], json({{"version", "1.34.0"}, {"change_log", "restart service to load the change log"}}));
  EXPECT_TRUE(Logged("INFO", "OTA firmware update request: {https://ota.example/v.json}")) << LogText();
  EXPECT_TRUE(Logged("INFO", "OTA firmware update success"));
}

TEST_F(SpecialRouteTest, OtaFailureAnswersPlainFailure) {
  server_->onFirmwareUpdateHandler = [](const FirmwareUpdateRequest&) {
    return Result<std::string>{"", Err("no newer version")};
  };
  Start();
  json j = Json(Send("POST", "/api/v1/gate/ota", R"({"ota_url":"u"})"));
  // The slot's error becomes the message without a prefix, and the exact comparison shows that
  // data is left out. The log line does carry a prefix.
  EXPECT_EQ(j, json({{"status", false}, {"message", "no newer version"}}));
  EXPECT_TRUE(Logged("ERROR", "OTA firmware update failed: no newer version")) << LogText();
}

TEST_F(SpecialRouteTest, OtaWithoutSlotAnswersSuccessWithEmptyVersion) {
  Start();
  json j = Json(Send("POST", "/api/v1/gate/ota", R"({"ota_url":"u"})"));
  EXPECT_EQ(j["status"], true);
  // The empty version is what tells this answer from a real offer, since the status is true in
  // both.
  EXPECT_EQ(j["data"]["version"], "");
}

TEST_F(SpecialRouteTest, OtaBodyThatDoesNotDecodeIsPlainText500) {
  // Stays false if both refused requests are turned away before the slot is reached.
  bool called = false;
  server_->onFirmwareUpdateHandler = [&](const FirmwareUpdateRequest&) {
    called = true;
    return Result<std::string>{"", std::nullopt};
  };
  Start();
  // The body breaks off after the colon. Send is used without Json here because this route reports
  // a decoding failure by HTTP status and in plain text.
  auto res = Send("POST", "/api/v1/gate/ota", R"({"ota_url":)");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  // The body is well formed this time, so the 422 comes from the content type alone.
  res = Send("POST", "/api/v1/gate/ota", R"({"ota_url":"u"})", "application/xml");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  EXPECT_FALSE(called);
}

// ---- rollback ----

TEST_F(SpecialRouteTest, IsRollbackableReportsTheSlotsAnswer) {
  struct Case {
    const char* name;
    bool setSlot;
    bool value;
    Error err;
    bool status;
  };
  // The third case pairs the value true with an error and still expects status true: the value
  // alone decides. The case without a slot has to stay last, because it replaces the server and
  // later cases would find no slot.
  const Case cases[] = {
      {"rollbackable", true, true, std::nullopt, true},
      {"not rollbackable", true, false, std::nullopt, false},
      {"error is not used", true, true, Err("stat failed"), true},
      {"no slot", false, false, std::nullopt, false},
  };
  // The slot is stored once and reads the current case through this pointer, so the table can
  // advance while the server keeps running. It must be set before each request that reaches the
  // slot.
  const Case* current = nullptr;
  server_->onIsRollbackableHandler = [&] { return Result<bool>{current->value, current->err}; };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    if (!c.setSlot) {
      // Slots are read-only once serving; this case runs on a second server.
      StopServer();
      // A newly made server has no slots, which is the state this case needs.
      server_ = NewApiServer(log_);
      Start();
    }
    json j = Json(Send("GET", "/api/v1/gate/is-rollbackable"));
    EXPECT_EQ(j["status"], c.status);
    EXPECT_EQ(j["message"], c.status ? "the manless firmware is rollbackable"
                                     : "the manless firmware is NOT rollbackable, you have to rollback manually");
    // The slot returns just a yes or no, so the versions and change logs are the server's own and
    // stay the same in all four cases.
    EXPECT_EQ(j["data"], json({{"version", kVersion},
                               {"change_log", kChangeLog},
                               {"rollback_version", "1.32.2"},
                               {"rollback_change_log", "Add config and standby request after FE update"}}));
  }
}

TEST_F(SpecialRouteTest, RollbackAnswersAndSpellsItsKeyRolback) {
  // Captured by reference, so the slot can be switched from success to failure between requests
  // without storing a new one.
  Error result;
  server_->onRollbackHandler = [&] {
    return Result<RollbackInfo>{{.RollbackVersion = "1.32.2", .ReplacedVersion = "1.33.0-staging"}, result};
  };
  Start();
  // The data part is the same for success, failure and a missing slot; status and message are what
  // vary.
  auto check = [&](bool status, const std::string& message) {
    json j = Json(Send("POST", "/api/v1/gate/rollback"));
    EXPECT_EQ(j["status"], status);
    EXPECT_EQ(j["message"], message);
    // The exact comparison pins the key "rolback_change_log". The is-rollbackable answer spells
    // its key "rollback_change_log", so the two cannot share one expectation.
    EXPECT_EQ(j["data"], json({{"version", "1.33.0-staging"},
                               {"change_log", kChangeLog},
                               {"rollback_version", "1.32.2"},
                               {"rolback_change_log", "Add config and standby request after FE update"}}));
  };
  check(true, "rollback successed. restart the app to complete the process");
  result = Err("there is no rollback firmware file");
  check(false,
        "rollback failed. the app version is not changed. error due to: there is no rollback firmware file");

  // The old server has to be stopped and its thread joined first: that thread runs Listen through
  // server_, and Start assigns to thread_, which would end the process if it were still joinable.
  StopServer();
  server_ = NewApiServer(log_);
  Start();
  // Without a slot there is no error text to append, so the message takes another form than in the
  // failure above.
  check(false,
        "rollback failed. the app version is not changed. please check the firmware version to check the "
        "firmware version anf change logs");
}

// ---- cv loop ----

TEST_F(SpecialRouteTest, CvLoopEventPassesStatusAndType) {
  std::string got;
  Error result;
  server_->onCVLoopEventHandler = [&](const CVLoopEventRequest& r) {
    // Joining both fields lets one comparison catch a missing value as well as swapped ones.
    got = r.LoopStatus + "|" + r.LoopType;
    return result;
  };
  Start();
  json j = Json(Send("POST", "/api/v1/gate/cv_loop_event", R"({"loop_status":"fall","loop_type":"loop1"})"));
  EXPECT_EQ(got, "fall|loop1");
  // The loop type from the request is built into the message, so "loop1" here becomes "loop2" in
  // the next request.
  EXPECT_EQ(j, json({{"status", true}, {"message", "cv as loop1 event success"}}));
  EXPECT_TRUE(Logged("INFO", "cv as loop request: {fall loop1}")) << LogText();
  EXPECT_TRUE(Logged("INFO", "cv as loop1 event success"));

  result = Err("vehicle already inside");
  j = Json(Send("POST", "/api/v1/gate/cv_loop_event", R"({"loop_status":"rise","loop_type":"loop2"})"));
  EXPECT_EQ(j, json({{"status", false}, {"message", "cv as loop2 event failed: vehicle already inside"}}));
  // A failure reported by the slot is logged at INFO, while a missing slot is logged at WARN.
  EXPECT_TRUE(Logged("INFO", "cv as loop2 event failed: vehicle already inside"));

  // The number fails to decode as text, and the message has to name the member concerned.
  j = Json(Send("POST", "/api/v1/gate/cv_loop_event", R"({"loop_status":1})"));
  EXPECT_EQ(j["status"], false);
  EXPECT_NE(j["message"].get<std::string>().find("loop_status"), std::string::npos) << j;
}

TEST_F(SpecialRouteTest, CvLoopEventWithoutSlotWarns) {
  Start();
  json j = Json(Send("POST", "/api/v1/gate/cv_loop_event", R"({"loop_status":"fall","loop_type":"loop2"})"));
  // Unlike ota, this route answers status false when no slot is set. The message is empty, and the
  // reason is found in the log.
  EXPECT_EQ(j, json({{"status", false}, {"message", ""}}));
  EXPECT_TRUE(Logged("WARN", "cv as loop2 event is not implemented yet")) << LogText();
}

TEST_F(SpecialRouteTest, CvLoopStatePassesBothBooleans) {
  std::string got;
  Error result;
  server_->onCVLoopStateHandler = [&](const CVLoopStateRequest& r) {
    // Different values for the two loops are used throughout, so swapped members would show.
    got = std::string(r.Loop1State ? "true" : "false") + "|" + (r.Loop2State ? "true" : "false");
    return result;
  };
  Start();
  json j = Json(Send("POST", "/api/v1/gate/cv_loop_state", R"({"loop1_state":true,"loop2_state":false})"));
  EXPECT_EQ(got, "true|false");
  EXPECT_EQ(j, json({{"status", true}, {"message", "set cv loop state success"}}));
  EXPECT_TRUE(Logged("INFO", "cv as loop request: {true false}")) << LogText();

  result = Err("boom");
  // loop1_state is left out and must arrive as false, not as the true sent by the request before.
  j = Json(Send("POST", "/api/v1/gate/cv_loop_state", R"({"loop2_state":true})"));
  EXPECT_EQ(got, "false|true");
  EXPECT_EQ(j, json({{"status", false}, {"message", "set cv loop state failed: boom"}}));
  EXPECT_TRUE(Logged("INFO", "set cv loop state failed: boom"));

  // A malformed body is answered in JSON with HTTP 200 and touches nothing.
  got.clear();
  j = Json(Send("POST", "/api/v1/gate/cv_loop_state", "{\"loop1_state\":tru"));
  EXPECT_EQ(j["status"], false);
  EXPECT_FALSE(j["message"].get<std::string>().empty());
  EXPECT_EQ(got, "");
  // The body would decode; the content type alone is refused. This route says so in a JSON answer
  // with HTTP 200, where ota answers 422.
  j = Json(Send("POST", "/api/v1/gate/cv_loop_state", R"({"loop1_state":true})", "text/plain"));
  EXPECT_EQ(j, json({{"status", false}, {"message", "Content-Type must be application/json"}}));
  EXPECT_EQ(got, "");
}

TEST_F(SpecialRouteTest, CvLoopStateWithoutSlotWarns) {
  Start();
  json j = Json(Send("POST", "/api/v1/gate/cv_loop_state", R"({"loop1_state":true})"));
  EXPECT_EQ(j, json({{"status", false}, {"message", ""}}));
  EXPECT_TRUE(Logged("WARN", "cv as loop state is not implemented yet")) << LogText();
}

// ---- update-property ----

TEST_F(SpecialRouteTest, UpdatePropertyPassesLocationAndSuppliedMembers) {
  // Starts at a value the request does not send, so the 12 checked below must have come from the
  // slot.
  int64_t gotLocation = -1;
  GatePropertyUpdate got;
  Error result;
  server_->onUpdatePropertyHandler = [&](const UpdatePropertyRequest& r) {
    gotLocation = r.LocationID;
    got = r.Data;
    // The count of 3 does not appear in the answer; the route passes on just success or the error.
    return Result<int>{3, result};
  };
  Start();
  // Mixes supplied strings with a null member and an unknown key, neither of which may stop the
  // decoding.
  const std::string body =
      R"({"type":"gate","location_id":12,"data":{"gate_id":"G1","relay_open_duration":"500","light_mode":null,"show_ads":"true","new_key":"x"}})";
  json j = Json(Send("POST", "/api/v1/gate/update-property", body));
  EXPECT_EQ(j, json({{"status", true}, {"code", 200}, {"message", "Data berhasil disinkron"}}));
  EXPECT_EQ(gotLocation, 12);
  EXPECT_EQ(got.GateID, "G1");
  EXPECT_EQ(got.RelayOpenDuration, "500");
  EXPECT_EQ(got.ShowAds, "true");
  EXPECT_FALSE(got.LightMode.has_value());
  EXPECT_FALSE(got.Ip.has_value());
  // The log shows the decoded request written out again, not the body as received: light_mode and
  // new_key are gone, and show_ads has moved ahead of relay_open_duration.
  EXPECT_TRUE(Logged("INFO", R"(update property request: {"type":"gate","location_id":12,"data":{"gate_id":"G1","show_ads":"true","relay_open_duration":"500"}})"))
      << LogText();
  EXPECT_TRUE(Logged("INFO", "Update property success"));

  result = Err("disk full");
  j = Json(Send("POST", "/api/v1/gate/update-property", body));
  // The code of 500 is a member of the body; the HTTP status is still 200, as Json checks.
  EXPECT_EQ(j, json({{"status", false}, {"code", 500}, {"message", "update property failed: disk full"}}));
  // Logged expects the line to end right after the text, so this also shows that the cause is in
  // the answer but not on this log line.
  EXPECT_TRUE(Logged("ERROR", "update property failed"));
}

TEST_F(SpecialRouteTest, UpdatePropertyBodyThatDoesNotDecodeAnswers400) {
  bool called = false;
  server_->onUpdatePropertyHandler = [&](const UpdatePropertyRequest&) {
    called = true;
    return Result<int>{0, std::nullopt};
  };
  Start();
  // Each body fails at a different place: a value inside data, the location's type, data that is
  // no object, and JSON that breaks off.
  const char* bodies[] = {
      R"({"location_id":12,"data":{"ads_width":300}})",  // values travel as strings
      R"({"location_id":"12"})",
      R"({"location_id":12,"data":"x"})",
      R"({"location_id":)",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    json j = Json(Send("POST", "/api/v1/gate/update-property", body));
    EXPECT_EQ(j["status"], false);
    EXPECT_EQ(j["code"], 400);
    // The wording is not fixed here. What matters is that there is some text and that the log
    // repeats the same one.
    std::string message = j["message"];
    EXPECT_FALSE(message.empty());
    EXPECT_TRUE(Logged("ERROR", "update property failed: " + message)) << LogText();
  }
  // One check after the loop covers all four bodies, because nothing resets the flag.
  EXPECT_FALSE(called);
}

TEST_F(SpecialRouteTest, UpdatePropertyWithoutSlotAnswersNotImplemented) {
  Start();
  json j = Json(Send("POST", "/api/v1/gate/update-property", R"({"location_id":1,"data":{}})"));
  // The body decodes, so this 400 stands for the missing slot and is told from a decoding failure
  // by its message.
  EXPECT_EQ(j, json({{"status", false}, {"code", 400}, {"message", "Update property not implemented"}}));
  EXPECT_TRUE(Logged("INFO", "Update property success"));
}

// ---- check-vehicle-lock ----

TEST_F(SpecialRouteTest, VehicleLockCheckAnswersByLockState) {
  // Records each call, so the comparison further down proves the number of calls and their order
  // as well as the values.
  std::vector<bool> got;
  Error result;
  server_->onVehicleLockCheckHandler = [&](const VehicleLockCheckRequest& r) {
    got.push_back(r.IsLocked);
    return result;
  };
  Start();
  json j = Json(Send("POST", "/api/v1/gate/check-vehicle-lock", R"({"is_lock":true})"));
  // The message follows is_lock from the request; the slot returns nothing but an error or none.
  EXPECT_EQ(j, json({{"status", true}, {"code", 200}, {"message", "Kendaraan terkunci"}}));
  EXPECT_TRUE(Logged("INFO", "vehicle lock check request: {true}")) << LogText();
  EXPECT_TRUE(Logged("INFO", "Vehicle lock check success"));
  j = Json(Send("POST", "/api/v1/gate/check-vehicle-lock", R"({"is_lock":false})"));
  EXPECT_EQ(j, json({{"status", true}, {"code", 200}, {"message", "Kendaraan tidak terkunci"}}));
  EXPECT_TRUE(Logged("INFO", "vehicle lock check request: {false}"));
  EXPECT_EQ(got, (std::vector<bool>{true, false}));

  result = Err("display down");
  j = Json(Send("POST", "/api/v1/gate/check-vehicle-lock", R"({"is_lock":true})"));
  // After an error the lock state no longer shows in the message, which carries the slot's text
  // behind a fixed prefix.
  EXPECT_EQ(j, json({{"status", false}, {"code", 500}, {"message", "vehicle lock check failed: display down"}}));
  EXPECT_TRUE(Logged("INFO", "Vehicle lock check failed"));

  // Emptied so that the last check can show that the refused request did not reach the slot.
  got.clear();
  // The text "yes" is not accepted as a boolean and gives code 400, apart from the 500 used for a
  // failing slot.
  j = Json(Send("POST", "/api/v1/gate/check-vehicle-lock", R"({"is_lock":"yes"})"));
  EXPECT_EQ(j["status"], false);
  EXPECT_EQ(j["code"], 400);
  EXPECT_FALSE(j["message"].get<std::string>().empty());
  EXPECT_TRUE(got.empty());
}

TEST_F(SpecialRouteTest, VehicleLockCheckWithoutSlot) {
  Start();
  json j = Json(Send("POST", "/api/v1/gate/check-vehicle-lock", R"({"is_lock":true})"));
  // With no slot to decide the outcome, the members stay at false, 0 and empty. Code 0 sets this
  // apart from a refused body with 400 and a failed slot with 500.
  EXPECT_EQ(j, json({{"status", false}, {"code", 0}, {"message", ""}}));
  EXPECT_TRUE(Logged("INFO", "Vehicle lock check success"));
}

// ---- signaling ----

TEST_F(SpecialRouteTest, SignalingReturnsTheAnswerSdp) {
  std::string offer;
  Error result;
  server_->onIntercomEventHandler = [&](const IntercomEventRequest& r) {
    offer = r.SdpOffer;
    // The value depends on the error, so the same slot serves the successful call and the failing
    // one.
    return Result<std::string>{result ? "" : "YW5zd2Vy", result};
  };
  Start();
  json j = Json(Send("POST", "/api/v1/intercom/signaling", R"({"sdp":"b2ZmZXI="})"));
  // The text reaches the slot just as it was sent.
  EXPECT_EQ(offer, "b2ZmZXI=");
  EXPECT_EQ(j, json({{"sdp", "YW5zd2Vy"}, {"code", 200}, {"message", "Local Success Connect to Manless"}}));
  // This envelope has no status member, so a caller has to judge by the code.
  EXPECT_FALSE(j.contains("status"));
  EXPECT_TRUE(Logged("INFO", "intercom event request: {b2ZmZXI=}")) << LogText();

  result = Err("call already active");
  j = Json(Send("POST", "/api/v1/intercom/signaling", R"({"sdp":"b2ZmZXI="})"));
  // The sdp member stays present but empty on failure, so the answer keeps its shape.
  EXPECT_EQ(j, json({{"sdp", ""}, {"code", 500}, {"message", "Internal Server Error: call already active"}}));

  offer.clear();
  // A body that does not decode gets the same prefix and the same 500 as a failing slot, where the
  // property and vehicle lock routes answer 400.
  j = Json(Send("POST", "/api/v1/intercom/signaling", R"({"sdp":42})"));
  EXPECT_EQ(j["sdp"], "");
  EXPECT_EQ(j["code"], 500);
  EXPECT_EQ(j["message"].get<std::string>().rfind("Internal Server Error: ", 0), 0u) << j;
  EXPECT_EQ(offer, "");
}

TEST_F(SpecialRouteTest, SignalingWithoutSlotAnswersEmpty) {
  Start();
  json j = Json(Send("POST", "/api/v1/intercom/signaling", R"({"sdp":"x"})"));
  // Again code 0 and empty texts, which neither the success nor the failure above produces.
  EXPECT_EQ(j, json({{"sdp", ""}, {"code", 0}, {"message", ""}}));
}

// ---- manless-version ----

TEST_F(SpecialRouteTest, ManlessVersionAnswersTheSixStringsInOrder) {
  Error result;
  server_->onGetManlessVersionHandler = [&] {
    // The members are filled by position, so their order in ManlessVersionInfo matters. All six
    // texts differ, so two swapped members would show up under the wrong key below.
    ManlessVersionInfo v{"G1", "Mall Satu", "1.33.0-staging", "1.34.0", "2.0.1", "2.1.0"};
    return Result<ManlessVersionInfo>{v, result};
  };
  Start();
  json j = Json(Send("GET", "/api/v1/gate/manless-version"));
  // Compares keys and values but not the order of keys in the body, because nlohmann::json sorts
  // them when parsing.
  EXPECT_EQ(j, json({{"status", true},
                     {"code", 200},
                     {"message", "get manless version success"},
                     {"data",
                      {{"gate", "G1"},
                       {"location", "Mall Satu"},
                       {"manless_version", "1.33.0-staging"},
                       {"ota_manless_version", "1.34.0"},
                       {"fe_version", "2.0.1"},
                       {"ota_fe_version", "2.1.0"}}}}));
  EXPECT_TRUE(Logged("INFO", "get manless version request")) << LogText();
  EXPECT_TRUE(Logged("INFO", "get manless version success"));

  // From here on the slot returns the error together with the same filled-in versions.
  result = Err("open version_manless.txt: no such file");
  j = Json(Send("GET", "/api/v1/gate/manless-version"));
  EXPECT_EQ(j["status"], false);
  EXPECT_EQ(j["code"], 500);
  EXPECT_EQ(j["message"], "get manless version failed: open version_manless.txt: no such file");
  // The slot still supplied "G1", so the empty text shows that the values are dropped when an
  // error comes with them.
  EXPECT_EQ(j["data"]["gate"], "");
  EXPECT_EQ(j["data"]["ota_fe_version"], "");
  EXPECT_TRUE(Logged("ERROR", "get manless version failed"));
}

TEST_F(SpecialRouteTest, ManlessVersionWithoutSlot) {
  Start();
  json j = Json(Send("GET", "/api/v1/gate/manless-version"));
  EXPECT_EQ(j["status"], false);
  EXPECT_EQ(j["code"], 0);
  EXPECT_EQ(j["message"], "");
  // The data object is there with empty texts even without a slot, so its members can be read in
  // the same way as in a full answer.
  EXPECT_EQ(j["data"]["location"], "");
  EXPECT_TRUE(Logged("INFO", "get manless version success"));
}

}  // namespace
}  // namespace manless::testing
