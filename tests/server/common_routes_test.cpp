// The ten routes that follow the common pattern: decode, log the request,
// call the slot, answer the plain envelope.
#include <functional>
#include <mutex>
#include <vector>

#include "server_fixture.h"

namespace manless::testing {
namespace {

using nlohmann::json;

// One text form for each type a request field has, so a whole call can be compared as one string.
// The argument should match one of the three types: a plain int would fit bool and int64_t equally
// well and not compile.
std::string argText(const std::string& s) { return s; }
std::string argText(bool b) { return b ? "true" : "false"; }
std::string argText(int64_t v) { return std::to_string(v); }

// Records the arguments of every call, joined by '|', and returns `err`.
struct Recorder {
  // Slots run on the server's threads, so calls is guarded while it grows. Tests read it after the
  // answer has arrived, when the slot has returned.
  std::mutex mu;
  std::vector<std::string> calls;
  Error err;

  template <typename... A>
  Error Call(const A&... args) {
    // The fields T1, true and 2 become "T1|true|2". A call without arguments adds an empty string,
    // so it still counts as a call.
    std::string joined;
    bool first = true;
    ((joined += (first ? "" : "|") + argText(args), first = false), ...);
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(joined);
    return err;
  }
};

// The members of each request record in their order on the wire of the
// callback, so the expectations read as before.
Error CallWith(Recorder& r, const SetGateStateRequest& q) {
  // GateID comes first. The set_state body in the table has no such key, so its expected text
  // starts with a bar: "|open|operator|...".
  return r.Call(q.GateID, q.State, q.Reason, q.PlateNumber, q.InDate, q.OutDate, q.MemberName, q.PlateImage,
                q.VehicleImage, q.FaceImage);
}
Error CallWith(Recorder& r, const SetLprStateRequest& q) {
  return r.Call(q.TransactionID, q.PlateNumber, q.LprData, q.LprDetected, q.IsMember, q.IsMembership);
}
Error CallWith(Recorder& r, const SetNFCRequest& q) { return r.Call(q.Status, q.Raw, q.CardType, q.CardNumber); }
Error CallWith(Recorder& r, const SetParkingRateRequest& q) {
  // Rate and fine lead here and the two ids come near the end, while the request line in the log
  // starts with the ids.
  return r.Call(q.ParkingRate, q.Fine, q.QrisValue, q.InDate, q.OutDate, q.PlateNumber, q.LprData, q.PlateImage,
                q.VehicleImage, q.FaceImage, q.TransactionID, q.TicketID, q.GenerateQris);
}

// One route as data: what to send, what the slot must receive and what must be logged. An empty
// request or success line, or an empty checkExtras, switches its check off, so the same four tests
// fit each row.
struct CommonRoute {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  std::string method, path;
  std::string body;           // a valid body ("" for routes without one)
  std::string wrongTypeBody;  // a key of the wrong JSON kind ("" for routes without a body)
  std::string expectedArgs;
  std::string requestLine;  // "" when the route logs none
  // Needed in each row, unlike the request and success lines: the failure test looks for it
  // without a condition.
  std::string failureLevel, failureLine;
  std::string successLine;  // "" when the route logs none
  std::function<void(ApiServer&, Recorder&)> install;
  // Extra keys of the success answer, given the slot was set (true) or not.
  std::function<void(const json&, bool)> checkExtras;
};

// gtest finds this by the type of the parameter and prints the name; without it a failing test
// would show the raw bytes of the struct.
void PrintTo(const CommonRoute& r, std::ostream* os) { *os << r.name; }

const std::vector<CommonRoute>& commonRoutes() {
  // Built on the first call and kept, so the reference returned stays valid until the program
  // ends.
  static const std::vector<CommonRoute> routes = {
      {"set_state", "POST", "/api/v1/gate/set_state",
       R"({"state":"open","reason":"operator","plate_number":"B1234XYZ","in_date":"2024-01-02 03:04:05",
           "out_date":"2024-01-02 04:05:06","member_name":"Budi",
           "image":{"license_plate":"lp.jpg","vehicle":"car.jpg","face":"face.jpg"},"unknown":42})",
       R"({"state":"open","image":{"vehicle":7}})",
       "|open|operator|B1234XYZ|2024-01-02 03:04:05|2024-01-02 04:05:06|Budi|lp.jpg|car.jpg|face.jpg",
       "Gate State: {open operator B1234XYZ 2024-01-02 03:04:05 2024-01-02 04:05:06 Budi {lp.jpg car.jpg face.jpg}}",
       "ERROR", "open gate failed", "open gate success",
       [](ApiServer& s, Recorder& r) {
         s.onSetGateStateHandler = [&r](const SetGateStateRequest& q) { return CallWith(r, q); };
       },
       nullptr},
      {"set_lpr", "POST", "/api/v1/gate/set_lpr",
       R"({"transaction_id":"T1","plate_number":"B1","lpr_data":"{\"c\":0.9}","lpr_detected":1,"is_member":0,"is_membership":0.5})",
       R"({"lpr_detected":"yes"})", R"(T1|B1|{"c":0.9}|true|false|true)",
       R"(set LPR: {T1 B1 {"c":0.9} 1 0 0.5})", "ERROR", "set LPR failed", "set LPR success",
       [](ApiServer& s, Recorder& r) {
         // 1, 0 and 0.5 reach the slot as true, false and true, because a number above zero counts
         // as true. The log line keeps the numbers as sent.
         s.onSetLprStateHandler = [&r](const SetLprStateRequest& q) { return CallWith(r, q); };
       },
       nullptr},
      {"set_nfc", "POST", "/api/v1/gate/set_nfc",
       R"({"status":1,"raw":"A1B2","card_type":"mandiri","card_number":"6032"})", R"({"status":"1"})",
       "1|A1B2|mandiri|6032", "set NFC: {1 A1B2 mandiri 6032}", "ERROR", "set NFC failed",
       "set NFC success",
       [](ApiServer& s, Recorder& r) {
         s.onSetNFCHandler = [&r](const SetNFCRequest& q) { return CallWith(r, q); };
       },
       nullptr},
      {"set_nfc_status", "POST", "/api/v1/gate/set_nfc_status", R"({"status":2})", R"({"status":2.5})",
       "2", "", "INFO", "update NFC Status Failed", "",
       [](ApiServer& s, Recorder& r) {
         // Neither a request nor a success is expected in the log for this route, and a failure
         // only as INFO. A status of 2.5 must fail to decode, because it is no integer.
         s.onUpdateNFCStatusHandler = [&r](const UpdateNFCStatusRequest& q) { return r.Call(q.Status); };
       },
       nullptr},
      {"set_parking_rate", "POST", "/api/v1/gate/set_parking_rate",
       R"({"transaction_id":"T9","ticket_id":"K9","parking_rate":"5000.9","amount_fine":"2000",
           "qris_value":"00020101","in_date":"i","out_date":"o","plate_number":"B2","lpr_data":"L",
           "image":{"license_plate":"p","vehicle":"v","face":"f"},"generate_qris":true})",
       R"({"parking_rate":5000})", "5000|2000|00020101|i|o|B2|L|p|v|f|T9|K9|true",
       "set parking rate: {T9 K9 5000.9 2000 00020101 i o B2 L {p v f} true}", "ERROR",
       "set parking rate failed", "set parking rate success",
       [](ApiServer& s, Recorder& r) {
         // The slot gets 5000 for "5000.9", while the log shows the text as sent. A rate sent as a
         // JSON number instead of a string does not decode.
         s.onSetParkingRateHandler = [&r](const SetParkingRateRequest& q) { return CallWith(r, q); };
       },
       nullptr},
      {"logger", "GET", "/api/v1/gate/logger",
       R"({"date_since":"2024-01-01","hour_since":"01:00","date_until":"2024-01-02","hour_until":"02:00","tag":"CONTROL"})",
       R"({"tag":["CONTROL"]})", "2024-01-01|01:00|2024-01-02|02:00|CONTROL",
       "get logger: {2024-01-01 01:00 2024-01-02 02:00 CONTROL}", "ERROR", "get logger Failed",
       "get logger success",
       [](ApiServer& s, Recorder& r) {
         s.onGetLogHandler = [&r](const GetLogRequest& q) {
           // Recorded first, because the error decides the result: with one, the text stays empty
           // and the error travels beside it.
           Error e = r.Call(q.DateSince, q.HourSince, q.DateUntil, q.HourUntil, q.Tag);
           return Result<std::string>{e ? "" : "line one\nline two", e};
         };
       },
       [](const json& j, bool slotSet) { EXPECT_EQ(j["data"], slotSet ? "line one\nline two" : ""); }},
      {"reset_transaction", "POST", "/api/v1/gate/reset_transaction", R"({"gate_id":"G-7"})",
       R"({"gate_id":7})", "G-7", "reset transaction: {G-7}", "ERROR", "reset member transaction failed",
       "reset member transaction success",
       [](ApiServer& s, Recorder& r) {
         s.onResetTransactionHandler = [&r](const ResetTransactionRequest& q) { return r.Call(q.GateID); };
       },
       nullptr},
      {"set_lock_state", "POST", "/api/v1/gate/set_lock_state", R"({"state":"lock"})",
       R"({"state":true})", "lock", "set Manless Lock State request: {lock}", "ERROR",
       "Set Manless Lock State Failed", "set Manless Lock State success",
       [](ApiServer& s, Recorder& r) {
         s.onSetLockGate = [&r](const SetLockGateRequest& q) { return r.Call(q.State); };
       },
       nullptr},
      {"restart_service", "POST", "/api/v1/gate/restart_service", "", "", "",
       "set manless restart service", "INFO", "set manless restart failed", "set manless restart success",
       [](ApiServer& s, Recorder& r) { s.onRestartService = [&r] { return r.Call(); }; }, nullptr},
      {"get_gate_state", "GET", "/api/v1/gate/get_gate_state", "", "", "", "get Gate State Request",
       "ERROR", "Get Gate State failed", "get Gate State success",
       [](ApiServer& s, Recorder& r) {
         s.onGetStateHandler = [&r] {
           // The position and the lock state are filled in even with an error; the failure test
           // checks only status and message.
           Error e = r.Call();
           return Result<GateStateInfo>{{.Position = "opening", .LockState = "unlock"}, e};
         };
       },
       [](const json& j, bool slotSet) {
         EXPECT_EQ(j["position"], slotSet ? "opening" : "");
         EXPECT_EQ(j["state"], slotSet ? "unlock" : "");
       }},
  };
  return routes;
}

class CommonRouteTest : public ServerFixture, public ::testing::WithParamInterface<CommonRoute> {
 protected:
  Recorder rec_;
};

TEST_P(CommonRouteTest, CallsSlotWithDecodedArgumentsAndAnswersSuccess) {
  const auto& route = GetParam();
  route.install(*server_, rec_);
  Start();
  json j = Json(Send(route.method, route.path, route.body));
  EXPECT_EQ(j["status"], true);
  EXPECT_EQ(j["message"], "success");
  if (route.checkExtras) route.checkExtras(j, true);
  ASSERT_EQ(rec_.calls.size(), 1u);
  EXPECT_EQ(rec_.calls[0], route.expectedArgs);
  if (!route.requestLine.empty()) {
    EXPECT_TRUE(Logged("INFO", route.requestLine)) << LogText();
  }
  if (!route.successLine.empty()) {
    EXPECT_TRUE(Logged("INFO", route.successLine)) << LogText();
  }
  EXPECT_FALSE(Logged(route.failureLevel, route.failureLine));
  // Only set_nfc_status has both lines empty, so for it the whole log must be empty.
  if (route.requestLine.empty() && route.successLine.empty()) {
    EXPECT_EQ(LogText(), "");
  }
}

TEST_P(CommonRouteTest, CallbackErrorAnswersStatusFalseWithItsText) {
  const auto& route = GetParam();
  rec_.err = Err("gate is busy: 411");
  route.install(*server_, rec_);
  Start();
  json j = Json(Send(route.method, route.path, route.body));
  EXPECT_EQ(j["status"], false);
  EXPECT_EQ(j["message"], "gate is busy: 411");
  EXPECT_EQ(rec_.calls.size(), 1u);
  // Two rows, set_nfc_status and restart_service, log a failure as INFO, the others as ERROR.
  EXPECT_TRUE(Logged(route.failureLevel, route.failureLine)) << LogText();
  if (!route.successLine.empty()) {
    EXPECT_FALSE(Logged("INFO", route.successLine));
  }
}

TEST_P(CommonRouteTest, UnsetSlotAnswersSuccess) {
  const auto& route = GetParam();
  // Nothing was installed, so the slot is empty. The route still answers success, with empty text
  // for the data a slot would have returned, and logs its success line if it has one.
  Start();
  json j = Json(Send(route.method, route.path, route.body));
  EXPECT_EQ(j["status"], true);
  EXPECT_EQ(j["message"], "success");
  if (route.checkExtras) route.checkExtras(j, false);
  if (!route.successLine.empty()) {
    EXPECT_TRUE(Logged("INFO", route.successLine)) << LogText();
  }
}

TEST_P(CommonRouteTest, BodyThatDoesNotDecodeGetsPlainTextErrorAndCallsNothing) {
  const auto& route = GetParam();
  route.install(*server_, rec_);
  Start();
  // An empty wrongTypeBody marks a route without a body, here restart_service and get_gate_state.
  if (route.wrongTypeBody.empty()) {
    // Routes without a body ignore whatever JSON is sent.
    json j = Json(Send(route.method, route.path, "{not json"));
    EXPECT_EQ(j["status"], true);
    EXPECT_EQ(rec_.calls.size(), 1u);
    if (route.method == "POST") {
      // A request that acts says it is JSON, body or not.
      j = Json(Send(route.method, route.path, "", "text/plain"));
      EXPECT_EQ(j, (json{{"status", false}, {"message", "Content-Type must be application/json"}}));
      // Still the one call from before: the refused request did not reach the slot.
      EXPECT_EQ(rec_.calls.size(), 1u);
    }
    return;
  }
  struct Case {
    std::string body;
    std::optional<std::string> contentType;
    int status;
  };
  // Two kinds of refusal. A body declared as JSON that is cut off, empty, an array or has a key of
  // the wrong type gives 500. A valid body under another content type gives 422, so the type
  // counts even when the text would decode.
  const Case cases[] = {
      {"{\"state\": ", "application/json", 500},
      {"", "application/json", 500},
      {"[1,2]", "application/json", 500},
      {route.wrongTypeBody, "application/json", 500},
      {route.body, "text/plain", 422},
      {route.body, "application/x-www-form-urlencoded", 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " as " + c.contentType.value_or("<none>"));
    auto res = Send(route.method, route.path, c.body, c.contentType);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(res->body.empty());
    if (c.status == 422) {
      EXPECT_EQ(res->body, "Unprocessable Entity");
    }
  }
  if (route.method == "POST") {
    // Without any Content-Type header a request that acts is refused.
    EXPECT_EQ(SendRaw(RawPost(route.path, route.body)), 422);
  }
  EXPECT_TRUE(rec_.calls.empty());
  // The request is logged only after it has been decoded, so a refused one leaves no request line.
  if (!route.requestLine.empty()) {
    EXPECT_FALSE(Logged("INFO", route.requestLine));
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, CommonRouteTest, ::testing::ValuesIn(commonRoutes()),
                         [](const auto& c) { return c.param.name; });

// A lock applied without its configuration rewrite says why in "note".
using LockNoteTest = ServerFixture;

TEST_F(LockNoteTest, NoteOfTheHandlerJoinsTheSuccessAnswer) {
  std::string next;
  // next is captured by reference, so the test can change the note between requests. It makes the
  // change before it sends and then waits for the answer, so the slot does not read the text while
  // it is being written.
  server_->onSetLockGate = [&next](const SetLockGateRequest& q) -> Error {
    // Note is an output for the handler: the pointer is checked first, and the text written
    // through it becomes the "note" key of the answer.
    if (q.Note) *q.Note = next;
    return std::nullopt;
  };
  Start();
  next = "config.yaml left unchanged: it holds comments or keys that a rewrite would drop";
  EXPECT_EQ(Json(Send("POST", "/api/v1/gate/set_lock_state", R"({"state":"lock"})")),
            json({{"status", true}, {"message", "success"}, {"note", next}}));
  // An empty note leaves the key out altogether, which comparing the whole object proves.
  next.clear();
  EXPECT_EQ(Json(Send("POST", "/api/v1/gate/set_lock_state", R"({"state":"lock"})")),
            json({{"status", true}, {"message", "success"}}));
}

// ---- value conversions of set_parking_rate and set_lpr ----

using ConversionTest = ServerFixture;

TEST_F(ConversionTest, ParkingRateStringsAreTruncatedTowardZeroAndGarbageIsZero) {
  Recorder rec;
  server_->onSetParkingRateHandler = [&rec](const SetParkingRateRequest& q) { return CallWith(rec, q); };
  Start();
  struct Case {
    std::string text;
    std::string passed;
  };
  // The whole text must be a number: an exponent or a plus sign is fine, but a leading space or
  // trailing letters give 0. So do NaN and 1e300, which no 64-bit integer can hold. The fraction
  // is cut, not rounded: 0.999 gives 0 and -12.7 gives -12.
  const Case cases[] = {{"5000.9", "5000"}, {"abc", "0"},    {"", "0"},          {"-12.7", "-12"},
                        {"1e3", "1000"},    {"+7.5", "7"},   {" 5", "0"},        {"5000abc", "0"},
                        {"NaN", "0"},       {"1e300", "0"},  {"0.999", "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    rec.calls.clear();
    json body = {{"parking_rate", c.text}, {"amount_fine", c.text}};
    json j = Json(Send("POST", "/api/v1/gate/set_parking_rate", body.dump()));
    EXPECT_EQ(j["status"], true);
    ASSERT_EQ(rec.calls.size(), 1u);
    // The text fields after the two numbers are empty, so the record runs "5000|5000|||..." and
    // cutting at the first three bars leaves just the pair.
    EXPECT_EQ(rec.calls[0].substr(0, rec.calls[0].find("|||")), c.passed + "|" + c.passed);
  }
}

TEST_F(ConversionTest, LprNumbersAreTrueOnlyAboveZero) {
  Recorder rec;
  server_->onSetLprStateHandler = [&rec](const SetLprStateRequest& q) { return CallWith(rec, q); };
  Start();
  struct Case {
    std::string body;
    std::string flags;
  };
  // A value above zero is true, even 1e-9. Zero and negative numbers are false, and so are null
  // and a missing key.
  const Case cases[] = {
      {R"({"lpr_detected":0.5,"is_member":-1})", "true|false|false"},
      {R"({"lpr_detected":0,"is_member":2,"is_membership":1e-9})", "false|true|true"},
      {R"({})", "false|false|false"},
      {R"({"lpr_detected":null,"is_member":-0.5,"is_membership":3})", "false|false|true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    rec.calls.clear();
    Json(Send("POST", "/api/v1/gate/set_lpr", c.body));
    ASSERT_EQ(rec.calls.size(), 1u);
    // The three bars follow the empty transaction id, plate number and LPR data.
    EXPECT_EQ(rec.calls[0], "|||" + c.flags);
  }
}

TEST_F(ConversionTest, MissingKeysTakeZeroValues) {
  Recorder rec;
  server_->onSetGateStateHandler = [&rec](const SetGateStateRequest& q) { return CallWith(rec, q); };
  server_->onSetNFCHandler = [&rec](const SetNFCRequest& q) { return CallWith(rec, q); };
  Start();
  // An image that is null counts as missing: its three names stay empty.
  Json(Send("POST", "/api/v1/gate/set_state", R"({"state":"close","image":null})"));
  Json(Send("POST", "/api/v1/gate/set_nfc", R"({})"));
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[0], "|close||||||||");
  EXPECT_EQ(rec.calls[1], "0|||");
  // Six spaces separate close, five empty fields and the image group, whose three empty names
  // leave two spaces.
  EXPECT_TRUE(Logged("INFO", "Gate State: {close      {  }}")) << LogText();
}

}  // namespace
}  // namespace manless::testing
