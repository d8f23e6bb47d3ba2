// The server runs on the executor it is handed: its poller is a named thread
// of that executor, requests run on its blocking lane, and stopping waits for
// requests being served without any thread of the server's own.
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>

#include "foundation/executor.h"
#include "server_fixture.h"
#include "test_files.h"

namespace manless::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Names of this process's threads now.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    out.push_back(name);
  }
  return out;
}

size_t CountNamed(const std::string& name) {
  auto names = ThreadNames();
  return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

std::string CurrentThreadName() {
  char name[16] = {0};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// A callback's meeting point with the test: it reports that it is inside and
// waits to be let go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  int maxInside = 0;
  bool open = false;

  void Enter() {
    std::unique_lock<std::mutex> l(mu);
    ++inside;
    maxInside = std::max(maxInside, inside);
    cv.notify_all();
    cv.wait_for(l, 20s, [&] { return open; });
    --inside;
  }
  bool WaitInside(int n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 10s, [&] { return inside >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
};

class ExecutorServingTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    Use({});
  }
  void TearDown() override {
    if (gate_) gate_->Open();
    ServerFixture::TearDown();
    server_.reset();
    executor_->Close();
  }
  void Use(ApiServerLimits limits) {
    server_.reset();
    server_ = NewApiServer(log_, limits, *executor_);
  }

  std::future<int> PostLockAsync() {
    const int port = server_->Port();
    return std::async(std::launch::async, [port] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(30, 0);
      auto res = c.Post("/api/v1/gate/set_lock_state", R"({"state":"lock"})", "application/json");
      return res ? res->status : -1;
    });
  }

  std::unique_ptr<Executor> executor_ = std::make_unique<Executor>();
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(ExecutorServingTest, PollerAndRequestsRunOnTheHandedExecutor) {
  std::string servedOn;
  std::mutex mu;
  server_->onGetStateHandler = [&] {
    std::lock_guard<std::mutex> l(mu);
    servedOn = CurrentThreadName();
    return Result<GateStateInfo>{GateStateInfo{.Position = "close", .LockState = "unlock"}, std::nullopt};
  };
  const size_t pollersBefore = CountNamed("api-poll");
  const int executorThreadsBefore = executor_->ThreadsAlive();
  Start();
  // The thread names itself once it runs.
  EXPECT_TRUE(WaitUntil([&] { return CountNamed("api-poll") == pollersBefore + 1; }));
  EXPECT_EQ(executor_->ThreadsAlive(), executorThreadsBefore + 1);  // the poller, nothing waiting for work
  EXPECT_EQ(Json(Send("GET", "/api/v1/gate/get_gate_state"))["status"], true);
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(servedOn.rfind("blocking-", 0), 0u) << servedOn;
  }
  StopServer();
  EXPECT_TRUE(WaitUntil([&] { return CountNamed("api-poll") == pollersBefore; }));
}

TEST_F(ExecutorServingTest, StopWaitsForARequestBeingServed) {
  std::atomic<bool> handlerDone{false};
  server_->onSetLockGate = [&, gate = gate_](const SetLockGateRequest&) {
    gate->Enter();
    handlerDone = true;
    return Error();
  };
  Start();
  auto answer = PostLockAsync();
  ASSERT_TRUE(gate_->WaitInside(1));
  // Stop on a thread of its own, while the request is inside its callback;
  // what it saw of the callback when it returned tells whether it waited.
  auto stopped = std::async(std::launch::async, [&] {
    server_->Stop();
    return handlerDone.load();
  });
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
  gate_->Open();
  EXPECT_TRUE(stopped.get());
  (void)answer.get();
}

TEST_F(ExecutorServingTest, StopFromInsideARequestReturnsAndEndsListen) {
  std::atomic<bool> stopReturned{false};
  server_->onRestartService = [&] {
    server_->Stop();
    stopReturned = true;
    return Error();
  };
  Start();
  (void)Send("POST", "/api/v1/gate/restart_service");
  EXPECT_TRUE(WaitUntil([&] { return stopReturned.load(); }));
  thread_.join();  // Listen has returned
  EXPECT_FALSE(listenErr_.has_value());
}

TEST_F(ExecutorServingTest, RequestsServedAtOnceStayWithinTheWorkerLimit) {
  Use({.workers = 2});
  server_->onSetLockGate = [gate = gate_](const SetLockGateRequest&) {
    gate->Enter();
    return Error();
  };
  Start();
  std::vector<std::future<int>> answers;
  for (int i = 0; i < 4; ++i) answers.push_back(PostLockAsync());
  ASSERT_TRUE(gate_->WaitInside(2));
  // The others wait for a free place, not for a thread: ping still answers.
  EXPECT_EQ(Json(Send("GET", "/api/v1/gate/ping"))["status"], true);
  // Time for a third request to get in, were the limit not kept.
  std::this_thread::sleep_for(200ms);
  gate_->Open();
  for (auto& a : answers) EXPECT_EQ(a.get(), 200);
  std::lock_guard<std::mutex> l(gate_->mu);
  EXPECT_EQ(gate_->maxInside, 2);
}

TEST_F(ExecutorServingTest, ClosingTheExecutorEndsListen) {
  Start();
  EXPECT_EQ(Json(Send("GET", "/api/v1/gate/ping"))["status"], true);
  executor_->Close();
  thread_.join();  // Listen has returned
  EXPECT_FALSE(listenErr_.has_value());
}

TEST_F(ExecutorServingTest, ClientNotReadingItsPingAnswersDoesNotHoldOthers) {
  // Many requests on one connection, so the answers pile up.
  Use({.keepAliveMaxCount = 1000000});
  Start();
  const int hog = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ::setsockopt(hog, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server_->Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(hog, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Pipelined pings, never reading, until the server stops taking them: its
  // answers fill both socket buffers.
  std::string batch;
  for (int i = 0; i < 100; ++i) batch += "GET /api/v1/gate/ping HTTP/1.1\r\nHost: a\r\n\r\n";
  size_t sentBytes = 0;
  bool stuck = false;
  size_t off = 0;
  while (sentBytes < 256u * 1024 * 1024) {
    ssize_t n = ::send(hog, batch.data() + off, batch.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sentBytes += static_cast<size_t>(n);
      off = (off + static_cast<size_t>(n)) % batch.size();
      continue;
    }
    ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << std::strerror(errno);
    pollfd p{hog, POLLOUT, 0};
    if (::poll(&p, 1, 500) == 0) {
      stuck = true;
      break;
    }
  }
  ASSERT_TRUE(stuck) << "the server kept taking requests whose answers nobody read";
  // Another client is answered at once, well within the write time-out the
  // stuck answers wait for.
  httplib::Client other("127.0.0.1", server_->Port());
  other.set_read_timeout(2s);
  auto res = other.Get("/api/v1/gate/ping");
  ASSERT_TRUE(res) << "ping did not answer while another client left its answers unread";
  EXPECT_EQ(res->status, 200);
  // The stuck client gets its answers once it reads.
  char buf[16384];
  std::string head;
  ssize_t n = ::recv(hog, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  head.assign(buf, static_cast<size_t>(n));
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head.substr(0, 200);
  ::close(hog);
}

}  // namespace
}  // namespace manless::testing
