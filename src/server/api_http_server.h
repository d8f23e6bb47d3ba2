// The HTTP layer under the local control API: cpp-httplib parses requests,
// routes them and writes the answers, but connections are held differently
// from the library's own model, where every connection ties up one worker
// thread for as long as it is open. Here one poller, a named thread of the
// executor ("api-poll"), accepts connections and holds every connection that
// is waiting (new, between keep-alive requests, or still sending its request
// request); a connection goes to the executor's blocking lane only once a
// whole request, head and body (announced length or chunked, after a "100
// Continue" of its own when asked), has arrived. Each request has one
// deadline for all of it, not per read, so a client that connects and sends
// nothing, or trickles one byte a second, is cut off after a few seconds and
// never holds a thread; a body announced (or found, when chunked) larger than
// its route takes is refused before it is read. Operators' requests keep
// reaching the gate.
//
// Requests whose handler is known to return at once (ping) are answered by
// the poller itself when they have arrived whole and carry no body: no
// hand-over, no wake-up of another thread. Their answer is sent without
// waiting; what the client does not take at once is finished on the blocking
// lane, so a client that stops reading never holds the poller either.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/executor.h"
#include "server/api_server.h"

namespace manless::server_detail {

class ApiHttpServer : public httplib::Server {
 public:
  // Requests are served on `executor`'s blocking lane, at most
  // `limits.workers` at a time, and the poller is one of its named threads.
  explicit ApiHttpServer(ApiServerLimits limits, Executor& executor = ProcessExecutor());
  ~ApiHttpServer() override;
  ApiHttpServer(const ApiHttpServer&) = delete;
  ApiHttpServer& operator=(const ApiHttpServer&) = delete;

  // Routes the poller may answer itself: `quick(method, path)` with the
  // request line's method and path (query removed, as sent). Only for
  // handlers that never block, lock for long or stop the server. Set before
  // Bind.
  void SetQuickRoutes(std::function<bool(std::string_view method, std::string_view path)> quick);

  // How large a body each route takes (`limit`, at most
  // ApiServerLimits::kMaxBody), and the answer to a request whose body is
  // larger (`refuse` fills it; the connection closes after it). Set before
  // Bind.
  using BodyLimitFn = std::function<size_t(std::string_view method, std::string_view path)>;
  using RefuseFn = std::function<void(std::string_view method, std::string_view path, httplib::Response& res)>;
  void SetBodyPolicy(BodyLimitFn limit, RefuseFn refuse);

  // Binds and listens (backlog SOMAXCONN) and starts the poller; returns the
  // bound port or -1.
  int Bind(const std::string& host, int port);

  // Waits until the server is halted or its poller has ended (the executor
  // closed). Returns at once after Halt.
  void Serve();

  // Also effective before Bind. Drops every open connection, stops the
  // poller and waits for the requests being served (a request that halts
  // the server from inside does not wait for itself). Idempotent.
  void Halt();

  // Marks a GET whose body the server was made to read (see markGetWithBody).
  static constexpr const char* kGetWithBodyHeader = "X-Manless-Get-With-Body";

  // What `buf` (the bytes a connection sent so far) holds: a request that a
  // worker can serve without waiting on the client (the complete head and
  // body; a head the library refuses itself, such as an unreadable length,
  // counts too), one whose body is larger than `bodyLimit`, or not enough
  // yet.
  enum class Readiness { Waiting, Ready, TooLarge };
  static Readiness RequestReadiness(std::string_view buf, size_t bodyLimit = ApiServerLimits::kMaxBody);

 private:
  struct Conn;
  class ConnStream;
  class QuickStream;
  using Conns = std::vector<std::unique_ptr<Conn>>;

  void pollLoop(std::stop_token stop);
  // Takes new connections off the listening socket into `waiting`.
  void acceptAll(Conns& waiting);
  // Serves what `conn` holds: answered on the poller when quick, handed to
  // the blocking lane when whole, else kept in `waiting`.
  void route(std::unique_ptr<Conn> conn, Conns& waiting);
  // Answers one quick request on the poller; false when the connection ends
  // here or has gone to the blocking lane to finish its answer.
  bool serveQuick(std::unique_ptr<Conn>& conn);
  // Sends `conn->out` without waiting; what the client does not take at once
  // is finished on the blocking lane. False when the connection ends here or
  // has gone to the lane.
  bool sendOut(std::unique_ptr<Conn>& conn, bool keep);
  // Answers a request whose body is too large, then reads and drops what the
  // client still sends for a short while before the connection closes.
  void refuseBody(std::unique_ptr<Conn> conn, std::string_view method, std::string_view path, Conns& waiting);
  // Drops what a refused client sent; false when it has ended or sent too much.
  static bool drain(Conn& conn);
  // Tells a client that waits for it to send its body (once per request).
  void continueIfAsked(Conn& conn, bool asked) const;
  void dispatch(std::unique_ptr<Conn> conn);
  void drain();
  void serve(std::unique_ptr<Conn> conn);
  void afterServe(Conn& conn) const;
  // A drain job that has ended or was dropped by a closed executor.
  void drainJobGone(bool ran);
  void wake();

  static void markGetWithBody(httplib::Request& req);

  const ApiServerLimits limits_;
  Executor& executor_;
  int wakeFd_ = -1;
  int listenFd_ = -1;  // the poller's copy of the library's listening socket
  std::chrono::steady_clock::time_point acceptPausedUntil_{};  // the poller's own
  std::function<bool(std::string_view, std::string_view)> quick_;
  BodyLimitFn bodyLimit_;
  RefuseFn refuse_;
  const std::function<void(httplib::Request&)> setupRequest_;

  std::mutex mu_;
  std::condition_variable doneCv_;  // drain jobs gone, poller ended
  bool halted_ = false;
  bool started_ = false;
  bool pollerEnded_ = false;
  std::shared_ptr<Executor::Thread> poller_;
  Conns incoming_;                          // connections returned by the blocking lane
  std::deque<std::unique_ptr<Conn>> jobs_;  // whole requests waiting for a drain job
  std::set<int> serving_;                   // sockets a request is being served on
  size_t inFlight_ = 0;                     // jobs_ + serving_
  size_t drainers_ = 0;                     // drain jobs taking requests (at most limits_.workers)
  size_t drainJobs_ = 0;                    // drain jobs posted and not yet gone
  size_t haltingInside_ = 0;                // drain jobs inside Halt
};

}  // namespace manless::server_detail
