// Clients that connect and do not send, or send a byte at a time, must not
// keep operators' requests from reaching the gate; nor may what a client sends
// come back whole in an answer or forge a line in the log.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>

#include "server/api_http_server.h"
#include "test_files.h"
#include "server_fixture.h"

namespace manless::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ConnectionLimitsTest : public ServerFixture {
 protected:
  void TearDown() override {
    stopTrickle();
    for (int fd : sockets_) ::close(fd);
    ServerFixture::TearDown();
  }

  void UseLimits(ApiServerLimits limits) { server_ = NewApiServer(log_, limits); }

  int Connect() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server_->Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    sockets_.push_back(fd);
    return fd;
  }

  // True while the server has not closed `fd` (nothing to read yet).
  static bool StillOpen(int fd) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // Waits up to `limit` for the server to close `fd` (or answer on it);
  // returns what it sent before closing.
  static std::optional<std::string> WaitClosed(int fd, std::chrono::milliseconds limit) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }

  // Sends `text` on each of `fds`, one byte per socket every `every`, from a
  // thread of its own; counts the bytes each socket took.
  void Trickle(std::vector<int> fds, std::string text, std::chrono::milliseconds every) {
    trickleSent_ = std::vector<size_t>(fds.size(), 0);
    trickle_ = std::jthread([this, fds, text, every](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      for (size_t i = 0; i < text.size(); ++i) {
        for (size_t s = 0; s < fds.size(); ++s) {
          if (::send(fds[s], &text[i], 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
            std::lock_guard<std::mutex> l(sentMu_);
            ++trickleSent_[s];
          }
        }
        std::unique_lock<std::mutex> l(mu);
        if (cv.wait_for(l, stop, every, [] { return false; }) || stop.stop_requested()) return;
      }
    });
  }
  void stopTrickle() {
    if (trickle_.joinable()) {
      trickle_.request_stop();
      trickle_.join();
    }
  }
  size_t TrickleSent(size_t i) {
    std::lock_guard<std::mutex> l(sentMu_);
    return trickleSent_[i];
  }

  // A client that gives up after `timeout`: the API must answer well before.
  httplib::Result PingWithin(std::chrono::seconds timeout) {
    httplib::Client c("127.0.0.1", server_->Port());
    c.set_connection_timeout(timeout);
    c.set_read_timeout(timeout);
    return c.Get("/api/v1/gate/ping");
  }

  std::vector<int> sockets_;
  std::jthread trickle_;
  std::mutex sentMu_;
  std::vector<size_t> trickleSent_;
};

const std::string kSlowHead =
    "POST /api/v1/gate/set_lock_state HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    "Content-Length: 18\r\n\r\n{\"state\":\"unlock\"}";

TEST_F(ConnectionLimitsTest, PingAnswersWhileMoreClientsThanWorkersHogTheServer) {
  // Many more than the eight workers: idle sockets, senders trickling their
  // head, and senders trickling a small body after a complete head.
  int calls = 0;
  server_->onSetLockGate = [&](const SetLockGateRequest&) {
    ++calls;
    return Error();
  };
  Start();
  std::vector<int> idle, trickling;
  for (int i = 0; i < 24; ++i) idle.push_back(Connect());
  for (int i = 0; i < 12; ++i) trickling.push_back(Connect());
  const auto headEnd = kSlowHead.find("\r\n\r\n") + 4;
  std::vector<int> bodyTrickling;
  for (int i = 0; i < 12; ++i) {
    int fd = Connect();
    ASSERT_EQ(::send(fd, kSlowHead.data(), headEnd, MSG_NOSIGNAL), static_cast<ssize_t>(headEnd));
    bodyTrickling.push_back(fd);
  }
  Trickle(trickling, kSlowHead, 100ms);
  // The bodies come slowly too: a few bytes while the test runs. The pace
  // between bytes is the input here (a slow sender), so it is real time.
  std::atomic<int> bodyBytes{0};
  std::jthread bodyTrickle([&] {
    for (size_t i = headEnd; i < headEnd + 4; ++i) {
      for (int fd : bodyTrickling) (void)::send(fd, &kSlowHead[i], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      ++bodyBytes;
      std::this_thread::sleep_for(100ms);
    }
  });
  // The hogs are in: every trickling head and body has sent a few bytes.
  ASSERT_TRUE(testing::WaitUntil([&] {
    for (size_t i = 0; i < trickling.size(); ++i)
      if (TrickleSent(i) < 3) return false;
    return bodyBytes >= 2;
  }));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto res = PingWithin(2s);
    ASSERT_TRUE(res) << "ping did not answer while the hogs were connected";
    EXPECT_EQ(res->status, 200);
  }
  // The hogs were still there while ping was answered.
  for (int fd : idle) EXPECT_TRUE(StillOpen(fd));
  for (int fd : trickling) EXPECT_TRUE(StillOpen(fd));
  for (int fd : bodyTrickling) EXPECT_TRUE(StillOpen(fd));
  bodyTrickle.join();
  EXPECT_EQ(calls, 0);
}

TEST_F(ConnectionLimitsTest, TricklingSenderIsCutOffByTheHeadTimeAsAWhole) {
  UseLimits({.headTimeout = 1s});
  int calls = 0;
  server_->onSetLockGate = [&](const SetLockGateRequest&) {
    ++calls;
    return Error();
  };
  Start();
  // Each byte comes well within any per-read time-out, the whole head never
  // within the head time: about 8 s at 50 ms a byte.
  const int head = Connect();
  Trickle({head}, kSlowHead, 50ms);
  auto answer = WaitClosed(head, 10s);
  ASSERT_TRUE(answer) << "the trickling sender was never cut off";
  EXPECT_EQ(answer->find("HTTP/"), std::string::npos) << *answer;
  EXPECT_LT(TrickleSent(0), kSlowHead.size());
  EXPECT_EQ(calls, 0);
}

TEST_F(ConnectionLimitsTest, IdleConnectionsCloseAfterTheirTime) {
  UseLimits({.headTimeout = 300ms, .keepAliveTimeout = 300ms});
  Start();
  // A connection that never sends anything.
  const int silent = Connect();
  // A keep-alive connection after its first answer.
  const int kept = Connect();
  const std::string ping = "GET /api/v1/gate/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(kept, ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
  auto silentEnd = WaitClosed(silent, 5s);
  ASSERT_TRUE(silentEnd);
  EXPECT_EQ(*silentEnd, "");
  auto keptEnd = WaitClosed(kept, 5s);
  ASSERT_TRUE(keptEnd);
  EXPECT_EQ(keptEnd->rfind("HTTP/1.1 200", 0), 0u) << *keptEnd;  // answered, then closed
}

TEST_F(ConnectionLimitsTest, PastTheConnectionLimitTheOldestWaitingOneMakesRoom) {
  UseLimits({.maxConnections = 4});
  Start();
  std::vector<int> idle;
  for (int i = 0; i < 10; ++i) idle.push_back(Connect());
  auto res = PingWithin(2s);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The first ones were dropped to make room; the newest are still held.
  EXPECT_TRUE(WaitClosed(idle.front(), 5s));
  EXPECT_TRUE(StillOpen(idle.back()));
}

TEST_F(ConnectionLimitsTest, PipelinedRequestsAreAllAnswered) {
  Start();
  const int fd = Connect();
  const std::string two =
      "GET /api/v1/gate/ping HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /api/v1/gate/version HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, two.data(), two.size(), MSG_NOSIGNAL), static_cast<ssize_t>(two.size()));
  auto got = WaitClosed(fd, 5s);
  ASSERT_TRUE(got);
  size_t first = got->find("HTTP/1.1 200");
  ASSERT_NE(first, std::string::npos) << *got;
  EXPECT_NE(got->find("HTTP/1.1 200", first + 1), std::string::npos) << *got;
  EXPECT_NE(got->find("change_log"), std::string::npos) << *got;
}

// ---- bodies: limits per route, one deadline for the whole request ----

std::string postHead(const std::string& path, const std::string& framing) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + framing + "\r\n";
}

std::string chunked(const std::string& body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
}

TEST_F(ConnectionLimitsTest, BodiesLargerThanTheRouteTakesAreRefusedUnreadInTheRoutesShape) {
  // Atomic: a call would happen on a worker, seen here only through a socket.
  std::atomic<int> calls{0};
  server_->onSetLockGate = [&](const SetLockGateRequest&) { return ++calls, Error(); };
  server_->onCVLoopStateHandler = [&](const CVLoopStateRequest&) { return ++calls, Error(); };
  server_->onUpdatePropertyHandler = [&](const UpdatePropertyRequest&) { return ++calls, Result<int>{0, {}}; };
  server_->onIntercomEventHandler = [&](const IntercomEventRequest&) {
    return ++calls, Result<std::string>{"answer", {}};
  };
  Start();
  const std::string over16 = std::to_string(ApiServerLimits::kDefaultBody + 1);
  const std::string over64 = std::to_string(ApiServerLimits::kMaxBody + 1);
  struct Case {
    std::string name;
    std::string wire;  // a head announcing a body, without the body
    std::string status;
    std::string body;
  };
  const Case cases[] = {
      {"plain-text route", postHead("/api/v1/gate/set_lock_state", "Content-Length: " + over16 + "\r\n"), "413",
       "Payload Too Large"},
      {"no body sent after Expect", postHead("/api/v1/gate/set_lock_state",
                                        "Expect: 100-continue\r\nContent-Length: " + over16 + "\r\n"),
       "413", "Payload Too Large"},
      {"huge length", postHead("/api/v1/gate/set_lock_state", "Content-Length: 99999999999999999999999\r\n"), "413",
       "Payload Too Large"},
      {"JSON route", postHead("/api/v1/gate/cv_loop_state", "Content-Length: " + over16 + "\r\n"), "200",
       R"({"status":false,"message":"request body too large: at most 16384 bytes"})"},
      {"coded route", postHead("/api/v1/gate/update-property", "Content-Length: " + over16 + "\r\n"), "200",
       R"({"status":false,"code":400,"message":"request body too large: at most 16384 bytes"})"},
      {"signalling", postHead("/api/v1/intercom/signaling", "Content-Length: " + over64 + "\r\n"), "200",
       R"({"sdp":"","code":500,"message":"Internal Server Error: request body too large: at most 65536 bytes"})"},
      {"chunked", postHead("/api/v1/gate/set_lock_state", "Transfer-Encoding: chunked\r\n") +
                      chunked(std::string(ApiServerLimits::kDefaultBody + 1, ' ')),
       "413", "Payload Too Large"},
      // Sent whole without waiting: the rest is read and dropped, so the
      // client still gets its answer rather than a reset.
      {"whole body sent", postHead("/api/v1/gate/set_lock_state", "Content-Length: 200000\r\n") +
                              std::string(200000, ' '),
       "413", "Payload Too Large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = Connect();
    ASSERT_EQ(::send(fd, c.wire.data(), c.wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.wire.size()));
    auto answer = WaitClosed(fd, 5s);
    ASSERT_TRUE(answer) << "no answer before the body";
    EXPECT_EQ(answer->rfind("HTTP/1.1 " + c.status, 0), 0u) << *answer;
    EXPECT_EQ(answer->find("100 Continue"), std::string::npos) << "the client was asked for its body";
    EXPECT_EQ(answer->substr(answer->find("\r\n\r\n") + 4), c.body);
  }
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(Logged("WARN", "request refused: body larger than 16384 bytes: POST /api/v1/gate/set_lock_state"));
}

TEST_F(ConnectionLimitsTest, BodiesWithinTheLimitArriveInEveryFraming) {
  std::vector<std::string> states;
  std::mutex mu;
  server_->onSetLockGate = [&](const SetLockGateRequest& r) {
    std::lock_guard<std::mutex> l(mu);
    states.push_back(r.State);
    return Error();
  };
  std::atomic<size_t> sdpSize{0};
  server_->onIntercomEventHandler = [&](const IntercomEventRequest& r) {
    sdpSize = r.SdpOffer.size();
    return Result<std::string>{"answer", {}};
  };
  Start();
  // Up to the limit, padded with blanks (still one JSON object).
  const std::string full = R"({"state":"lock"})" + std::string(ApiServerLimits::kDefaultBody - 16, ' ');
  ASSERT_EQ(full.size(), ApiServerLimits::kDefaultBody);
  const std::string sdp = std::string(ApiServerLimits::kMaxBody - 20, 'A');
  const std::string offer = R"({"sdp":")" + sdp + R"("})";
  struct Case {
    std::string name;
    std::string headPart, bodyPart;
    std::string want;
  };
  const Case cases[] = {
      {"length", postHead("/api/v1/gate/set_lock_state", "Content-Length: " + std::to_string(full.size()) + "\r\n"),
       full, "lock"},
      {"chunked", postHead("/api/v1/gate/set_lock_state", "Transfer-Encoding: chunked\r\n"),
       chunked(R"({"state":"unlock"})"), "unlock"},
      {"expect", postHead("/api/v1/gate/set_lock_state", "Expect: 100-continue\r\nContent-Length: 16\r\n"),
       R"({"state":"lock"})", "lock"},
      {"signalling offer", postHead("/api/v1/intercom/signaling", "Content-Length: " + std::to_string(offer.size()) + "\r\n"),
       offer, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = Connect();
    ASSERT_EQ(::send(fd, c.headPart.data(), c.headPart.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.headPart.size()));
    if (c.name == "expect") {
      // Told to go on before it sends its body.
      char buf[64] = {0};
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 5000), 1);
      ASSERT_GT(::recv(fd, buf, sizeof buf - 1, 0), 0);
      EXPECT_EQ(std::string(buf), "HTTP/1.1 100 Continue\r\n\r\n");
    }
    ASSERT_EQ(::send(fd, c.bodyPart.data(), c.bodyPart.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bodyPart.size()));
    ::shutdown(fd, SHUT_WR);
    auto answer = WaitClosed(fd, 5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->rfind("HTTP/1.1 200", 0), 0u) << *answer;
    EXPECT_EQ(answer->find("100 Continue", 1), std::string::npos) << "told twice: " << *answer;
    if (!c.want.empty()) {
      std::lock_guard<std::mutex> l(mu);
      ASSERT_FALSE(states.empty());
      EXPECT_EQ(states.back(), c.want);
    }
  }
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(states.size(), 3u);
  EXPECT_EQ(sdpSize.load(), sdp.size());
}

TEST_F(ConnectionLimitsTest, SlowBodiesHoldNoWorkerAndAreCutOffAsAWhole) {
  // One worker: were a slow body read by a worker, nothing else would be served.
  UseLimits({.headTimeout = 1500ms, .workers = 1});
  std::atomic<int> calls{0};
  server_->onSetLockGate = [&](const SetLockGateRequest&) { return ++calls, Error(); };
  Start();
  const std::vector<std::string> slow = {
      postHead("/api/v1/gate/set_lock_state", "Content-Length: 16\r\n") + R"({"sta)",
      postHead("/api/v1/gate/set_lock_state", "Transfer-Encoding: chunked\r\n") + "10\r\n{\"sta",
      postHead("/api/v1/gate/set_lock_state", "Expect: 100-continue\r\nContent-Length: 16\r\n"),
  };
  std::vector<int> fds;
  for (const auto& wire : slow) {
    const int fd = Connect();
    ASSERT_EQ(::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
    fds.push_back(fd);
  }
  // The rest of each body a byte at a time, each byte well within any
  // per-read time-out, the whole never within the request's time.
  Trickle(fds, R"(te":"lock"})", 300ms);
  ASSERT_TRUE(testing::WaitUntil([&] { return TrickleSent(0) >= 1 && TrickleSent(2) >= 1; }));
  auto res = Send("POST", "/api/v1/gate/set_lock_state", R"({"state":"unlock"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(calls, 1);
  // (The third has been told to go on, so it has something to read.)
  EXPECT_TRUE(StillOpen(fds[0]) && StillOpen(fds[1])) << "served only after the slow ones ended";
  for (size_t i = 0; i < fds.size(); ++i) {
    SCOPED_TRACE(i);
    auto answer = WaitClosed(fds[i], 10s);
    ASSERT_TRUE(answer) << "a slow body was never cut off";
    EXPECT_EQ(answer->find("HTTP/1.1 200"), std::string::npos) << *answer;
  }
  EXPECT_EQ(calls, 1);
}

TEST(RequestReadiness, WholeRequestsOnly) {
  using server_detail::ApiHttpServer;
  using R = ApiHttpServer::Readiness;
  struct Case {
    std::string buf;
    R want;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n", R::Waiting},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", R::Ready},
      {"POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n{}", R::Waiting},
      {"POST / HTTP/1.1\r\ncontent-length:  4 \r\n\r\n{}{}", R::Ready},
      {"POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", R::TooLarge},
      {"POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n", R::Waiting},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", R::Waiting},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n", R::Waiting},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2;x=y\r\n{}\r\n0\r\n\r\n", R::Ready},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nTrailer: 1\r\n\r\n", R::Ready},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n", R::TooLarge},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'x') + "\r\n40\r\n",
       R::TooLarge},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", R::Ready},  // the library answers it
      {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n", R::Waiting},
      {"POST / HTTP/1.1\r\nContent-Length: x4\r\n\r\n", R::Ready},  // the library answers it
  };
  for (const auto& c : cases) EXPECT_EQ(ApiHttpServer::RequestReadiness(c.buf, 100), c.want) << c.buf;
}

// ---- outside text in answers and logs ----

using OutsideTextTest = ServerFixture;

TEST_F(OutsideTextTest, MalformedBodyIsNotEchoedWhole) {
  bool called = false;
  server_->onSetGateStateHandler = [&](const SetGateStateRequest&) {
    called = true;
    return Error();
  };
  Start();
  // An unterminated text (as long as the route takes): the parser quotes
  // what it last read, all of it.
  const std::string runaway = "{\"state\":\"" + std::string(ApiServerLimits::kDefaultBody - 16, 'A');
  auto res = Send("POST", "/api/v1/gate/set_state", runaway);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_FALSE(res->body.empty());
  EXPECT_LT(res->body.size(), 1024u) << res->body.substr(0, 300);
  // The JSON-answering routes do the same, and log it briefly.
  json j = Json(Send("POST", "/api/v1/gate/update-property", runaway));
  EXPECT_EQ(j["code"], 400);
  EXPECT_LT(j["message"].get<std::string>().size(), 1024u);
  EXPECT_LT(LogText().size(), 8u * 1024);
  EXPECT_FALSE(called);
}

TEST_F(OutsideTextTest, FieldsCannotForgeALogLine) {
  server_->onSetGateStateHandler = [](const SetGateStateRequest&) { return Error(); };
  server_->onCVLoopEventHandler = [](const CVLoopEventRequest&) { return Error(); };
  Start();
  const std::string forged = "[2025-03-01 07:15:02.041] [FATAL] [CONTROL]: forged";
  json state = {{"state", "open\n" + forged}, {"reason", "x\r\n" + forged}};
  EXPECT_EQ(Json(Send("POST", "/api/v1/gate/set_state", state.dump()))["status"], true);
  json cv = {{"loop_status", "fall"}, {"loop_type", "loop1\n" + forged}};
  EXPECT_EQ(Json(Send("POST", "/api/v1/gate/cv_loop_event", cv.dump()))["status"], true);
  std::istringstream lines(LogText());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // Every line is one the server wrote: none begins with the forged text.
    EXPECT_NE(line.rfind("[2025-03-01 07:15:02.041]", 0), 0u) << line;
    EXPECT_NE(line.rfind("forged", 0), 0u) << line;
  }
  EXPECT_GT(count, 0);
  EXPECT_TRUE(Logged("INFO", "open\\n" + forged + " gate success")) << LogText();
  EXPECT_TRUE(Logged("INFO", "cv as loop1\\n" + forged + " event success")) << LogText();
}

}  // namespace
}  // namespace manless::testing
