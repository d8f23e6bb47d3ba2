// Who may command the gate: the optional operator key on every route but ping
// and version, the host names a request may carry (no other site's page
// reaches the gate under a name of its own), and the JSON content type every
// request that acts must declare.
#include <unistd.h>

#include <atomic>

#include "server_fixture.h"

namespace manless::testing {
namespace {

using nlohmann::json;

struct RouteCase {
  const char* method;
  const char* path;
  bool open;  // answered without the key
  bool text;  // errors answered in plain text
};

// The order matters: the Host test picks routes by index, 7 for ping, 8 for set_lock_state, 11 for
// version and 17 for update-property. A route inserted before these would shift them. Each entry
// not marked open has exactly one slot in InstallSlots.
const RouteCase kRoutes[] = {
    {"POST", "/api/v1/gate/set_state", false, true},
    {"POST", "/api/v1/gate/set_lpr", false, true},
    {"POST", "/api/v1/gate/set_nfc", false, true},
    {"POST", "/api/v1/gate/set_nfc_status", false, true},
    {"POST", "/api/v1/gate/set_parking_rate", false, true},
    {"GET", "/api/v1/gate/logger", false, true},
    {"POST", "/api/v1/gate/reset_transaction", false, true},
    {"GET", "/api/v1/gate/ping", true, false},
    {"POST", "/api/v1/gate/set_lock_state", false, true},
    {"POST", "/api/v1/gate/restart_service", false, false},
    {"GET", "/api/v1/gate/get_gate_state", false, false},
    {"GET", "/api/v1/gate/version", true, false},
    {"POST", "/api/v1/gate/ota", false, true},
    {"GET", "/api/v1/gate/is-rollbackable", false, false},
    {"POST", "/api/v1/gate/rollback", false, false},
    {"POST", "/api/v1/gate/cv_loop_event", false, false},
    {"POST", "/api/v1/gate/cv_loop_state", false, false},
    {"POST", "/api/v1/gate/update-property", false, false},
    {"POST", "/api/v1/gate/check-vehicle-lock", false, false},
    {"POST", "/api/v1/intercom/signaling", false, false},
    {"GET", "/api/v1/gate/manless-version", false, false},
};

constexpr const char* kKey = "k3y-0f-the-gate-2f9c";

// Gives the server slots that only count, so a test can tell from calls whether a request got past
// the checks, whatever the answer says.
class AccessTest : public ServerFixture {
 protected:
  // Every slot counts its calls.
  void InstallSlots() {
    // The comma operator counts the call and then returns an empty Error, which means success. The
    // slots below work the same way, with a fixed result where the route returns data.
    server_->onSetGateStateHandler = [this](const SetGateStateRequest&) { return ++calls, Error(); };
    server_->onSetLprStateHandler = [this](const SetLprStateRequest&) { return ++calls, Error(); };
    server_->onSetNFCHandler = [this](const SetNFCRequest&) { return ++calls, Error(); };
    server_->onSetParkingRateHandler = [this](const SetParkingRateRequest&) { return ++calls, Error(); };
    server_->onResetTransactionHandler = [this](const ResetTransactionRequest&) { return ++calls, Error(); };
    server_->onUpdateNFCStatusHandler = [this](const UpdateNFCStatusRequest&) { return ++calls, Error(); };
    server_->onGetLogHandler = [this](const GetLogRequest&) { return ++calls, Result<std::string>{"log", {}}; };
    server_->onSetLockGate = [this](const SetLockGateRequest&) { return ++calls, Error(); };
    server_->onRestartService = [this] { return ++calls, Error(); };
    server_->onGetStateHandler = [this] { return ++calls, Result<GateStateInfo>{{"closed", "unlock"}, {}}; };
    server_->onFirmwareUpdateHandler = [this](const FirmwareUpdateRequest&) {
      return ++calls, Result<std::string>{"9.9.9", {}};
    };
    server_->onIsRollbackableHandler = [this] { return ++calls, Result<bool>{true, {}}; };
    server_->onRollbackHandler = [this] { return ++calls, Result<RollbackInfo>{}; };
    server_->onCVLoopEventHandler = [this](const CVLoopEventRequest&) { return ++calls, Error(); };
    server_->onCVLoopStateHandler = [this](const CVLoopStateRequest&) { return ++calls, Error(); };
    server_->onUpdatePropertyHandler = [this](const UpdatePropertyRequest&) { return ++calls, Result<int>{}; };
    server_->onVehicleLockCheckHandler = [this](const VehicleLockCheckRequest&) { return ++calls, Error(); };
    server_->onIntercomEventHandler = [this](const IntercomEventRequest&) {
      return ++calls, Result<std::string>{"sdp", {}};
    };
    server_->onGetManlessVersionHandler = [this] { return ++calls, Result<ManlessVersionInfo>{}; };
  }

  httplib::Result Call(const RouteCase& r, const httplib::Headers& headers) {
    httplib::Request req;
    req.method = r.method;
    req.path = r.path;
    req.body = "{}";  // the logger's query is a GET with a body
    req.set_header("Content-Type", "application/json");
    // A Host given here is sent instead of the one the client would fill in, which is how the Host
    // test poses as another site.
    for (const auto& [name, value] : headers) req.set_header(name, value);
    return client_->send(req);
  }

  // Atomic because the slots run on the server's threads while the test reads the count.
  std::atomic<int> calls{0};
};

// The shape of a refusal: plain text on the routes that answer errors so,
// else a JSON answer of the route's kind that says it failed.
void ExpectRefusal(const RouteCase& r, const httplib::Result& res, int status) {
  // The HTTP status is the refusal's own, 401 or 403, on the JSON routes as well. A wrong content
  // type is different: those routes answer it with 200.
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, status);
  if (r.text) {
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->body, status == 401 ? "Unauthorized" : "Forbidden");
    return;
  }
  // Parsing without exceptions turns bad JSON into a discarded value, which the next line reports
  // as a failure. Keys beyond message are checked only where the route's kind of answer has them.
  const json j = json::parse(res->body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << res->body;
  EXPECT_TRUE(j.contains("message")) << res->body;
  if (j.contains("status")) {
    EXPECT_EQ(j["status"], false) << res->body;
  }
  if (j.contains("code")) {
    EXPECT_EQ(j["code"], status) << res->body;
  }
  if (j.contains("sdp")) {
    EXPECT_EQ(j["sdp"], "") << res->body;
  }
}

TEST_F(AccessTest, OperatorKeyOnEveryRouteButPingAndVersion) {
  struct KeyCase {
    std::string name;
    bool configured;
    httplib::Headers headers;
    bool admitted;
  };
  // Near misses sit beside the right key: its first 10 characters, the key with one character
  // more, and the key under the wrong scheme. Comparing only a common prefix would let some of
  // them in.
  const KeyCase cases[] = {
      {"no key configured", false, {}, true},
      {"no key configured, one sent", false, {{"X-Api-Key", "anything"}}, true},
      {"none sent", true, {}, false},
      {"wrong key", true, {{"X-Api-Key", "n0t-the-key"}}, false},
      {"its start", true, {{"X-Api-Key", std::string(kKey).substr(0, 10)}}, false},
      {"longer", true, {{"X-Api-Key", std::string(kKey) + "x"}}, false},
      {"wrong bearer", true, {{"Authorization", "Bearer n0t-the-key"}}, false},
      {"basic scheme", true, {{"Authorization", std::string("Basic ") + kKey}}, false},
      {"right key", true, {{"X-Api-Key", kKey}}, true},
      {"right bearer", true, {{"Authorization", std::string("Bearer ") + kKey}}, true},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so no key or slot carries over from the case before. The slots
    // and the key are set before Start.
    StopServer();
    server_ = NewApiServer(log_);
    calls = 0;
    InstallSlots();
    if (c.configured) server_->SetApiKey(kKey);
    Start();
    for (const RouteCase& r : kRoutes) {
      SCOPED_TRACE(std::string(r.method) + " " + r.path);
      const int before = calls;
      auto res = Call(r, c.headers);
      ASSERT_TRUE(res);
      if (c.admitted || r.open) {
        // Only 401 is ruled out. The body "{}" is enough to reach each slot, but what a route
        // answers to it is not checked here.
        EXPECT_NE(res->status, 401) << res->body;
        // Ping and version have no slot.
        EXPECT_EQ(calls.load(), before + (r.open ? 0 : 1));
      } else {
        ExpectRefusal(r, res, 401);
        EXPECT_EQ(calls.load(), before) << "a refused request reached its slot";
        EXPECT_TRUE(Logged("WARN", std::string("request refused: missing or wrong API key: ") + r.method + " " +
                                       r.path + " from 127.0.0.1"))
            << LogText();
      }
    }
  }
  // Neither the key nor what was sent in its place is ever logged.
  EXPECT_EQ(LogText().find(std::string(kKey).substr(0, 10)), std::string::npos);
  // The search covers all cases, because each server in the loop is given the same log_. The check
  // above looks for just the first 10 characters of the key, so it also finds a key that was
  // logged cut short.
  EXPECT_EQ(LogText().find("n0t-the-key"), std::string::npos);
}

TEST_F(AccessTest, OnlyTheGatesOwnNamesAndAddressesAreAcceptedAsHost) {
  InstallSlots();
  Start();
  char name[256] = {0};
  // One byte less than the buffer, because gethostname need not terminate a name that it cuts off;
  // the last byte stays zero.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  struct HostCase {
    std::string host;
    bool accepted;
  };
  // Accepted are IP addresses with or without a port, localhost in upper or lower case, and the
  // machine's own name alone or with .local. A name that only begins with an accepted one is
  // refused, and so are brackets that hold no address or are not closed.
  const HostCase cases[] = {
      {"127.0.0.1", true},
      {"192.168.1.20:8080", true},
      {"[::1]:8080", true},
      {"[fe80::1]", true},
      {"localhost:8080", true},
      {"LOCALHOST", true},
      {name, true},
      {std::string(name) + ".local:80", true},
      {"evil.example", false},
      {"evil.example:8080", false},
      {"127.0.0.1.evil.example", false},
      {"localhost.evil.example", false},
      {"[not-an-address]", false},
      {"[::1", false},
  };
  const RouteCase& lock = kRoutes[8];
  const RouteCase& ping = kRoutes[7];
  const RouteCase& version = kRoutes[11];
  const RouteCase& property = kRoutes[17];
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.host);
    // One route that answers errors in plain text and one that answers in JSON, so both forms of
    // the 403 are checked.
    for (const RouteCase* r : {&lock, &property}) {
      const int before = calls;
      auto res = Call(*r, {{"Host", c.host}});
      if (c.accepted) {
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << res->body;
        EXPECT_EQ(calls.load(), before + 1);
      } else {
        ExpectRefusal(*r, res, 403);
        EXPECT_EQ(calls.load(), before);
      }
    }
    // Ping and version tell nothing and change nothing.
    for (const RouteCase* r : {&ping, &version}) {
      auto res = Call(*r, {{"Host", c.host}});
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
    }
  }
  EXPECT_TRUE(Logged("WARN", "request refused: host evil.example is not this gate: POST /api/v1/gate/set_lock_state"))
      << LogText();
}

TEST_F(AccessTest, EveryRequestThatActsMustDeclareJson) {
  InstallSlots();
  Start();
  for (const RouteCase& r : kRoutes) {
    // The GET routes are left out, logger included, although it takes a body.
    if (std::string(r.method) != "POST") continue;
    SCOPED_TRACE(r.path);
    // What a page elsewhere can send across sites without asking first.
    for (const std::optional<std::string>& type :
         {std::optional<std::string>(), std::optional<std::string>("text/plain"),
          std::optional<std::string>("application/x-www-form-urlencoded"),
          std::optional<std::string>("multipart/form-data; boundary=x")}) {
      SCOPED_TRACE(type.value_or("<none>"));
      const int before = calls;
      auto res = Send("POST", r.path, "{}", type);
      ASSERT_TRUE(res);
      EXPECT_EQ(calls.load(), before) << "the slot was called";
      if (type && type->rfind("multipart/", 0) == 0) {
        // The HTTP library refuses a multipart body that does not parse itself.
        EXPECT_EQ(res->status, 400);
      } else if (r.text) {
        EXPECT_EQ(res->status, 422);
        EXPECT_EQ(res->body, "Unprocessable Entity");
      } else {
        // The JSON routes report this refusal in the body while the HTTP status stays 200, so a
        // client that looks only at the HTTP status would take it for a success.
        EXPECT_EQ(res->status, 200);
        const json j = json::parse(res->body, nullptr, false);
        ASSERT_TRUE(j.is_object()) << res->body;
        if (j.contains("status")) {
          EXPECT_EQ(j["status"], false);
        }
        if (j.contains("sdp")) {
          // An answer that has an sdp key also carries a code, and it is 500 here although the
          // HTTP status is 200.
          EXPECT_EQ(j["code"], 500);
        }
        EXPECT_NE(j["message"].get<std::string>().find("Content-Type must be application/json"), std::string::npos);
      }
    }
    const int before = calls;
    // A parameter after the media type does no harm: the slot is reached, once.
    auto res = Send("POST", r.path, "{}", "application/json; charset=utf-8");
    ASSERT_TRUE(res);
    EXPECT_EQ(calls.load(), before + 1);
  }
}

}  // namespace
}  // namespace manless::testing
