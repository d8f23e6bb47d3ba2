// Routing, body acceptance, the listen life cycle and concurrent requests.
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "server_fixture.h"

namespace manless::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using TransportTest = ServerFixture;

// Four spellings of one route must reach one handler, so its counter ends at 4; a spelling that
// was answered elsewhere would leave it lower.
TEST_F(TransportTest, PathsMatchWithoutRegardToCaseOrATrailingSlash) {
  int lockCalls = 0;
  int stateCalls = 0;
  server_->onVehicleLockCheckHandler = [&](const VehicleLockCheckRequest&) {
    ++lockCalls;
    return Error();
  };
  server_->onSetGateStateHandler = [&](const SetGateStateRequest&) {
    ++stateCalls;
    return Error();
  };
  Start();
  const char* lockPaths[] = {
      "/api/v1/gate/check-vehicle-lock",
      "/API/V1/GATE/CHECK-VEHICLE-LOCK",
      "/api/v1/gate/check-vehicle-lock/",
      "/Api/V1/Gate/Check-Vehicle-Lock/",
  };
  for (const char* p : lockPaths) {
    SCOPED_TRACE(p);
    json j = Json(Send("POST", p, R"({"is_lock":true})"));
    EXPECT_EQ(j["code"], 200);
  }
  EXPECT_EQ(lockCalls, 4);
  for (const char* p : {"/API/v1/Gate/Set_State/", "/api/v1/gate/set_state"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(Json(Send("POST", p, R"({"state":"open"})"))["status"], true);
  }
  EXPECT_EQ(stateCalls, 2);
  for (const char* p : {"/api/v1/gate/PING", "/api/v1/gate/ping/", "/API/V1/GATE/VERSION/"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(Json(Send("GET", p))["status"], true);
  }
}

TEST_F(TransportTest, UnknownPathsAndWrongMethodsAreRefused) {
  int calls = 0;
  server_->onRestartService = [&] {
    ++calls;
    return Error();
  };
  Start();
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  // A path no route has gives 404, a known path with the wrong method 405. Only one trailing slash
  // is forgiven, so ping// is unknown, and pingx shows that a route does not match as a prefix.
  const Case cases[] = {
      {"GET", "/api/v1/gate/nothing", 404},
      {"GET", "/api/v1/gate/ping//", 404},
      {"POST", "/api/v1/gate/pingx", 404},
      {"GET", "/api/v1/gate/restart_service", 405},
      {"POST", "/api/v1/gate/ping", 405},
      {"PUT", "/api/v1/gate/restart_service", 405},
      {"DELETE", "/api/v1/gate/set_state", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto res = Send(c.method, c.path, "{}");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
  // The two restart_service rows must be refused before the callback is reached.
  EXPECT_EQ(calls, 0);
}

TEST_F(TransportTest, RequestsThatActMustBeJsonOthersAnswer422AndChangeNothing) {
  int calls = 0;
  server_->onSetLockGate = [&](const SetLockGateRequest&) {
    ++calls;
    return Error();
  };
  Start();
  struct Case {
    std::optional<std::string> contentType;
    int status;
  };
  // The media type is compared as a whole and without regard to case. Parameters after the
  // semicolon, and a space before it, do not matter. application/jsonp would pass a mere prefix
  // check, and text/json is refused although its name suggests JSON.
  const Case cases[] = {
      {"", 422},
      {"application/json", 200},
      {"application/json; charset=utf-8", 200},
      {"Application/JSON ; charset=UTF-8", 200},
      {"text/plain", 422},
      {"application/x-www-form-urlencoded", 422},
      {"application/xml", 422},
      {"text/json", 422},
      {"application/jsonp", 422},
  };
  // Counts the rows that expect 200, which is three, so the table can grow without a second number
  // to keep in step.
  int expectedCalls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType.value_or("<absent>"));
    auto res = Send("POST", "/api/v1/gate/set_lock_state", R"({"state":"unlock"})", c.contentType);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 200) ++expectedCalls;
  }
  // Without any Content-Type header (a page's cross-site fetch sends none,
  // and needs no permission to send it).
  EXPECT_EQ(SendRaw(RawPost("/api/v1/gate/set_lock_state", R"({"state":"unlock"})")), 422);
  // A refused request that still ran the handler would push calls above 3; this covers the raw
  // request as well, since it never raises expectedCalls.
  EXPECT_EQ(calls, expectedCalls);
  EXPECT_TRUE(Logged("WARN", "request refused: Content-Type text/plain is not application/json: POST "
                             "/api/v1/gate/set_lock_state"))
      << LogText();
}

TEST_F(TransportTest, LoggerGetBodyIsReadAndTheConnectionStaysUsable) {
  std::string tag;
  server_->onGetLogHandler = [&](const GetLogRequest& r) {
    tag = r.Tag;
    return Result<std::string>{"ok", std::nullopt};
  };
  Start();
  // All rounds share one connection. Body bytes the server left unread would be taken for the
  // start of the next request, and the ping in the same round would fail.
  client_->set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Without this, the tag from the round before would satisfy the check even if the handler had
    // not received the new one.
    tag.clear();
    json j = Json(Send("GET", "/api/v1/gate/logger", R"({"tag":"GPIO"})"));
    EXPECT_EQ(j["data"], "ok");
    EXPECT_EQ(tag, "GPIO");
    // The next request on the same connection is not confused by the body.
    EXPECT_EQ(Json(Send("GET", "/api/v1/gate/ping"))["status"], true);
  }
  // A GET without a body on the logger route is a body that does not decode.
  auto res = client_->Get("/api/v1/gate/logger");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
}

// The client itself sends the marker header on a POST. The request must still be handled as an
// ordinary POST: answered 200, with the callback run exactly once.
TEST_F(TransportTest, ClientCannotForgeTheGetWithBodyMarker) {
  // Atomic: the answer that orders the handler before the check travels
  // through the socket, which the thread sanitizer cannot follow.
  std::atomic<int> calls = 0;
  server_->onRestartService = [&] {
    ++calls;
    return Error();
  };
  Start();
  httplib::Request req;
  req.method = "POST";
  req.path = "/api/v1/gate/restart_service";
  req.set_header("X-Manless-Get-With-Body", "1");
  req.set_header("Content-Type", "application/json");
  auto res = client_->send(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(calls, 1);
}

TEST_F(TransportTest, LogTextWithInvalidUtf8StillGivesAJsonAnswer) {
  // The bytes FF and FE occur nowhere in valid UTF-8, and JSON text must be UTF-8. Each is
  // replaced by U+FFFD, encoded EF BF BD, so the two bad bytes come back as two replacement
  // characters and the text around them survives.
  server_->onGetLogHandler = [](const GetLogRequest&) {
    return Result<std::string>{std::string("ok \xff\xfe end"), std::nullopt};
  };
  Start();
  json j = Json(Send("GET", "/api/v1/gate/logger", "{}"));
  ASSERT_FALSE(j.is_discarded());
  EXPECT_EQ(j["data"], "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST_F(TransportTest, RequestsAreServedConcurrently) {
  // Owned by the handler: a worker may still be leaving it when the test's
  // answers are in.
  struct Meeting {
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
  };
  // Each request waits up to 5 s for the other to be inside as well; waiting releases the mutex,
  // which lets the second one enter. The first raises the count to 1 and sleeps, the second raises
  // it to 2 and wakes it. If requests were served one after another, the first would time out and
  // return the error. The count never goes down, so the second would still succeed: both answers
  // have to be checked.
  server_->onSetLockGate = [m = std::make_shared<Meeting>()](const SetLockGateRequest&) {
    std::unique_lock<std::mutex> lock(m->mu);
    ++m->inside;
    m->cv.notify_all();
    const bool bothInside = m->cv.wait_for(lock, 5s, [&] { return m->inside >= 2; });
    return bothInside ? Error() : Err("requests were serialised");
  };
  Start();
  auto call = [&] {
    // Each thread has its own client and so its own connection; sharing one would make the client
    // side queue the requests.
    httplib::Client c("127.0.0.1", server_->Port());
    auto res = c.Post("/api/v1/gate/set_lock_state", R"({"state":"lock"})", "application/json");
    return res ? json::parse(res->body)["status"].get<bool>() : false;
  };
  // The launch policy matters: by default std::async may put the call off until get(), which would
  // run the two requests one after the other.
  auto a = std::async(std::launch::async, call);
  auto b = std::async(std::launch::async, call);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
}

TEST_F(TransportTest, ThrownExceptionFromACallbackIsAnswered500AndLogged) {
  // The return type is written out because a lambda that only throws would be deduced to return
  // void.
  server_->onRestartService = []() -> Error { throw std::runtime_error("relay driver exploded"); };
  Start();
  auto res = Send("POST", "/api/v1/gate/restart_service");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "relay driver exploded");
  EXPECT_TRUE(Logged("ERROR", "request POST /api/v1/gate/restart_service failed: relay driver exploded"))
      << LogText();
  // The exception must cost only its own request; the server goes on answering.
  EXPECT_EQ(Json(Send("GET", "/api/v1/gate/ping"))["status"], true);
}

// ---- listen life cycle ----

TEST_F(TransportTest, ListenReportsAddressesItCannotUse) {
  Start();
  const std::string busy = "127.0.0.1:" + std::to_string(server_->Port());
  // In order: a port already taken, no port, a port that is not a number, one above 65535, a
  // negative one, and a host under .invalid, a domain reserved so that it never resolves.
  const std::string bad[] = {busy, "127.0.0.1", "127.0.0.1:http", "127.0.0.1:70000", "127.0.0.1:-1",
                             "no-such-host.invalid:8080"};
  for (const auto& address : bad) {
    SCOPED_TRACE(address);
    auto other = NewApiServer(log_);
    // Listen blocks for as long as it serves, so it runs on its own thread and the wait below puts
    // a limit on it. The future is declared after the server and is destroyed first, which keeps
    // the server alive until the call has ended.
    auto result = std::async(std::launch::async, [&] { return other->Listen(address); });
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(result.get().has_value());
  }
  // The first server still owns its port.
  EXPECT_EQ(Json(Send("GET", "/api/v1/gate/ping"))["status"], true);
}

TEST_F(TransportTest, StopEndsListenEvenWithAnIdleKeepAliveConnection) {
  Start();
  client_->set_keep_alive(true);
  // This exchange leaves an open connection with no request on it, the state in which a worker
  // sits waiting for the next one.
  EXPECT_EQ(Json(Send("GET", "/api/v1/gate/ping"))["status"], true);
  auto started = std::chrono::steady_clock::now();
  StopServer();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);  // not the 5 s keep-alive wait
  // Being stopped is a normal end for Listen, not an error.
  EXPECT_FALSE(listenErr_.has_value());
}

// A stop that comes before Listen has to be remembered, otherwise a shutdown during startup would
// be lost and Listen would block.
TEST_F(TransportTest, StopBeforeListenMakesListenReturnAtOnce) {
  auto other = NewApiServer(log_);
  other->Stop();
  // Port 0 lets the system pick a free port, so the address itself gives Listen no reason to fail.
  auto result = std::async(std::launch::async, [&] { return other->Listen("127.0.0.1:0"); });
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(result.get().has_value());
  EXPECT_FALSE(other->WaitListening(10ms));
}

}  // namespace
}  // namespace manless::testing
