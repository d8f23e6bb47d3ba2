// The HTTP layer under the local control API: cpp-httplib parses requests,
// routes them and writes the answers, but connections are held differently
// from the library's own model, where every connection ties up one worker
// thread for as long as it is open. Here one poller thread holds every
// connection that is waiting (new, between keep-alive requests, or still
// sending its request head) and hands a connection to a worker only once a
// whole request head, and a small body, has arrived. Each wait has a
// deadline for the whole phase, not per read, so a client that connects and
// sends nothing, or trickles one byte a second, is cut off after a few
// seconds and never holds a worker; operators' requests keep reaching the
// gate.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/api_server.h"

namespace manless::server_detail {

class ApiHttpServer : public httplib::Server {
 public:
  explicit ApiHttpServer(ApiServerLimits limits);
  ~ApiHttpServer() override;
  ApiHttpServer(const ApiHttpServer&) = delete;
  ApiHttpServer& operator=(const ApiHttpServer&) = delete;

  // Binds and listens (backlog SOMAXCONN) and starts the poller and the
  // workers; returns the bound port or -1.
  int Bind(const std::string& host, int port);

  // Like stop(), but also effective before the accept loop has started.
  // Drops every open connection and joins the poller and the workers (a
  // request being served finishes first). Idempotent.
  void Halt();

  // Marks a GET whose body the server was made to read (see markGetWithBody).
  static constexpr const char* kGetWithBodyHeader = "X-Manless-Get-With-Body";

  // Whether `buf` (the bytes a connection sent so far) holds a request that a
  // worker can serve without waiting on the client: a complete head, and the
  // whole body when it is announced and at most ApiServerLimits::kSmallBody.
  // Chunked bodies, "Expect" and unreadable lengths are left to the worker.
  static bool RequestReady(std::string_view buf);

 protected:
  // Called by the library's accept loop for each new connection: hands it to
  // the poller and returns at once.
  bool process_and_close_socket(socket_t sock) override;

 private:
  struct Conn;
  class ConnStream;
  using SteadyTime = std::chrono::steady_clock::time_point;

  void pollLoop();
  void workerLoop();
  void serve(std::unique_ptr<Conn> conn);
  // Takes a connection into the poller's set, or hands it on when its buffer
  // already holds a whole request (pipelining).
  void admit(std::unique_ptr<Conn> conn, std::vector<std::unique_ptr<Conn>>& waiting);
  void dispatch(std::unique_ptr<Conn> conn);
  void wake();

  static void markGetWithBody(httplib::Request& req);

  const ApiServerLimits limits_;
  int wakeFd_ = -1;

  std::mutex mu_;
  std::condition_variable jobsCv_;
  bool halted_ = false;
  bool started_ = false;
  std::vector<std::unique_ptr<Conn>> incoming_;  // new and returned connections
  std::deque<std::unique_ptr<Conn>> jobs_;        // whole requests waiting for a worker
  std::set<int> serving_;                         // sockets a worker is on
  size_t inFlight_ = 0;                           // jobs_ + serving_

  std::thread poller_;
  std::vector<std::thread> workers_;
};

}  // namespace manless::server_detail
