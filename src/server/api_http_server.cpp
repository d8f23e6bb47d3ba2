#include "server/api_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <thread>

// This class replaces the library's accept loop and per-connection loop and
// calls its protected request processing directly; both are internals that
// change between releases. Check them again before building against another
// one.
static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
              "ApiHttpServer was written against cpp-httplib 0.11.4: check bind_to_port, svr_sock_ "
              "and process_request of the new version");

namespace manless::server_detail {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A request head longer than this is not a request of this API.
constexpr size_t kMaxHead = 16 * 1024;
// A chunked body may carry this much framing beside its data; more is refused.
constexpr size_t chunkedRawLimit(size_t bodyLimit) { return 2 * bodyLimit + 4096; }
// What the poller keeps of one connection at most: a head, the largest body
// (chunked) and the start of a pipelined next request.
constexpr size_t kMaxWaitingBytes = kMaxHead + chunkedRawLimit(ApiServerLimits::kMaxBody) + 16 * 1024;
// A chunk-size or trailer line longer than this is not HTTP.
constexpr size_t kMaxChunkLine = 1024;
// How long, and how much, a refused client may still send before its
// connection closes.
constexpr auto kDrainTime = 2s;
constexpr size_t kMaxDrained = 1024 * 1024;
// Sent by the poller to a client that waits for it before its body.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr size_t kReadChunk = 16 * 1024;
// Answers are gathered up to this size and sent with one call: head and body
// of a small answer leave in one segment.
constexpr size_t kWriteGather = 16 * 1024;
// Connections taken off the listening socket per poller round, so a burst of
// them cannot starve the ones already held.
constexpr int kAcceptsPerRound = 64;
// How long accepting pauses when the process is out of descriptors: the
// listening socket stays readable, and polling it again at once would spin.
constexpr auto kAcceptPause = 50ms;

// The server a thread is serving requests for, or polling for: Halt called
// from there cannot wait for that thread.
thread_local const ApiHttpServer* apiHttpDrainingFor = nullptr;
thread_local const ApiHttpServer* apiHttpPollingFor = nullptr;

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60 * 60 * 1000));
}

// Waits for `events` on `fd` until `deadline`; false on the deadline.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, remainingMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void addressText(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
  char host[NI_MAXHOST] = {0};
  char serv[NI_MAXSERV] = {0};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(serv);
  }
}

using Readiness = ApiHttpServer::Readiness;

// What the poller learns from the bytes a connection sent so far.
struct HeadScan {
  Readiness state = Readiness::Waiting;
  bool headDone = false;
  bool bodiless = false;        // a whole head that announces no body
  bool expectContinue = false;  // the client waits for "100 Continue" before its body
  std::string_view method;
  std::string_view path;  // request target without its query
};

enum class Chunks { Incomplete, Complete, TooLarge, Malformed };

// Walks a chunked body from its start: complete with its last chunk and
// trailers, or larger than `limit` in data.
Chunks scanChunks(std::string_view body, size_t limit) {
  size_t pos = 0;
  size_t total = 0;
  auto line = [&](size_t& end) {
    end = body.find("\r\n", pos);
    if (end == std::string_view::npos) return body.size() - pos > kMaxChunkLine ? Chunks::Malformed : Chunks::Incomplete;
    return Chunks::Complete;
  };
  for (;;) {
    size_t eol = 0;
    if (Chunks c = line(eol); c != Chunks::Complete) return c;
    std::string_view sizeText = trim(body.substr(pos, eol - pos));
    sizeText = trim(sizeText.substr(0, sizeText.find(';')));  // chunk extensions
    size_t n = 0;
    auto [ptr, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), n, 16);
    if (sizeText.empty() || ec != std::errc() || ptr != sizeText.data() + sizeText.size()) {
      return ec == std::errc::result_out_of_range ? Chunks::TooLarge : Chunks::Malformed;
    }
    pos = eol + 2;
    if (n == 0) {
      // Trailer lines up to an empty one.
      for (;;) {
        size_t end = 0;
        if (Chunks c = line(end); c != Chunks::Complete) return c;
        if (end == pos) return Chunks::Complete;
        pos = end + 2;
      }
    }
    if (n > limit - total) return Chunks::TooLarge;
    total += n;
    if (body.size() - pos < n + 2) return Chunks::Incomplete;
    pos += n + 2;  // the data and its line end (the library checks it)
  }
}

// `limitOf` gives the body limit of the request's route (none: the largest).
template <typename LimitOf>
HeadScan scanHead(std::string_view buf, LimitOf limitOf) {
  HeadScan scan;
  const size_t headEnd = buf.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return scan;
  scan.headDone = true;
  std::string_view head = buf.substr(0, headEnd + 2);
  const std::string_view body = buf.substr(headEnd + 4);
  const size_t lineEnd = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, lineEnd);
  const size_t sp1 = requestLine.find(' ');
  if (sp1 != std::string_view::npos) {
    scan.method = requestLine.substr(0, sp1);
    std::string_view target = requestLine.substr(sp1 + 1);
    target = target.substr(0, target.find(' '));
    scan.path = target.substr(0, target.find('?'));
  }
  std::optional<size_t> length;
  bool chunked = false;
  bool libraryRefuses = false;  // a head the library answers with an error itself
  size_t lineStart = lineEnd;
  while (lineStart != std::string_view::npos && lineStart + 2 < head.size()) {
    size_t from = lineStart + 2;
    size_t end = head.find("\r\n", from);
    std::string_view line = head.substr(from, end - from);
    lineStart = end;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (sameName(name, "transfer-encoding")) {
      // The library reads a body only for exactly "chunked"; with anything
      // else it reads none.
      chunked = value == "chunked";
    } else if (sameName(name, "expect")) {
      scan.expectContinue = value == "100-continue";
    } else if (sameName(name, "content-length")) {
      size_t n = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc::result_out_of_range) {
        n = std::numeric_limits<size_t>::max();
      } else if (value.empty() || ec != std::errc() || ptr != value.data() + value.size()) {
        libraryRefuses = true;
      }
      length = n;
    }
  }
  if (libraryRefuses) {
    scan.state = Readiness::Ready;
    return scan;
  }
  const size_t limit = std::min(limitOf(scan.method, scan.path), ApiServerLimits::kMaxBody);
  if (chunked) {
    switch (scanChunks(body, limit)) {
      case Chunks::Complete:
      case Chunks::Malformed:  // answered by the library from what is buffered
        scan.state = Readiness::Ready;
        break;
      case Chunks::TooLarge:
        scan.state = Readiness::TooLarge;
        break;
      case Chunks::Incomplete:
        scan.state = body.size() > chunkedRawLimit(limit) ? Readiness::TooLarge : Readiness::Waiting;
        break;
    }
    return scan;
  }
  if (length && *length > limit) {
    scan.state = Readiness::TooLarge;
    return scan;
  }
  scan.bodiless = !length || *length == 0;
  scan.state = body.size() >= length.value_or(0) ? Readiness::Ready : Readiness::Waiting;
  return scan;
}

HeadScan scanHead(std::string_view buf, const ApiHttpServer::BodyLimitFn& limit) {
  return scanHead(buf, [&](std::string_view method, std::string_view path) {
    return limit ? limit(method, path) : ApiServerLimits::kMaxBody;
  });
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    default: return status >= 500 ? "Internal Server Error" : "Error";
  }
}

}  // namespace

// ---- one connection ----

struct ApiHttpServer::Conn {
  int fd = -1;
  std::string buf;  // bytes received and not yet consumed, from `pos` on
  size_t pos = 0;
  Clock::time_point since;     // when its current wait began (eviction order)
  Clock::time_point deadline;  // when the poller drops it
  bool idle = false;           // between keep-alive requests, no byte yet
  bool continued = false;      // "100 Continue" sent for the current request
  // Answered and half-closed: what the client still sends is read and
  // dropped until it ends, so that it gets the answer rather than a reset.
  bool draining = false;
  size_t drained = 0;
  size_t served = 0;

  // An answer the poller wrote and the client has not taken whole yet: the
  // blocking lane sends the rest from `outPos` on.
  std::string out;
  size_t outPos = 0;
  bool closeAfterOut = false;

  // The peer's address as accepted, and both ends as text once asked for
  // (every request reports them; the system is asked once per connection).
  sockaddr_storage peer{};
  socklen_t peerLen = 0;
  mutable std::optional<std::pair<std::string, int>> remote, local;

  explicit Conn(int s) : fd(s) {}
  ~Conn() {
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  size_t available() const { return buf.size() - pos; }
  std::string_view pending() const { return std::string_view(buf).substr(pos); }
  void compact() {
    if (pos == 0) return;
    buf.erase(0, pos);
    pos = 0;
  }
  // Reads what the socket holds without blocking, up to `limit` buffered.
  // False on end of stream or a socket error.
  bool readAvailable(size_t limit) {
    compact();
    char chunk[kReadChunk];
    while (buf.size() < limit) {
      const size_t want = std::min(sizeof chunk, limit - buf.size());
      ssize_t n = ::recv(fd, chunk, want, MSG_DONTWAIT);
      if (n > 0) {
        buf.append(chunk, static_cast<size_t>(n));
        // Less than asked for: the socket is empty now (poll says when more comes).
        if (static_cast<size_t>(n) < want) return true;
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
  }

  void remoteAddress(std::string& ip, int& port) const {
    if (!remote) {
      remote.emplace(std::string(), 0);
      sockaddr_storage addr = peer;
      socklen_t len = peerLen;
      if (len == 0) {
        len = sizeof addr;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) len = 0;
      }
      if (len > 0) addressText(addr, len, remote->first, remote->second);
    }
    ip = remote->first;
    port = remote->second;
  }
  void localAddress(std::string& ip, int& port) const {
    if (!local) {
      local.emplace(std::string(), 0);
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        addressText(addr, len, local->first, local->second);
    }
    ip = local->first;
    port = local->second;
  }
};

// The library's view of a connection on the blocking lane: buffered bytes
// first, then the socket, every read bounded by the request's read deadline
// and the whole answer by the write time-out (not per call, so a slow peer
// cannot stretch either). Small writes are gathered and leave together.
class ApiHttpServer::ConnStream : public httplib::Stream {
 public:
  ConnStream(Conn& conn, Clock::time_point readDeadline, std::chrono::milliseconds writeTimeout)
      : c_(conn), readDeadline_(readDeadline), writeTimeout_(writeTimeout) {}

  bool is_readable() const override { return c_.available() > 0 || waitFor(c_.fd, POLLIN, readDeadline_); }
  bool is_writable() const override { return waitFor(c_.fd, POLLOUT, writeDeadline()); }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.available() == 0) {
      // The client may wait for what was written so far ("100 Continue").
      if (!flush()) return -1;
      c_.buf.clear();
      c_.pos = 0;
      if (!waitFor(c_.fd, POLLIN, readDeadline_)) return -1;
      char chunk[kReadChunk];
      for (;;) {
        ssize_t n = ::recv(c_.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
          c_.buf.assign(chunk, static_cast<size_t>(n));
          break;
        }
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(c_.fd, POLLIN, readDeadline_)) continue;
        return -1;
      }
    }
    size_t n = std::min(size, c_.available());
    std::memcpy(ptr, c_.buf.data() + c_.pos, n);
    c_.pos += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (c_.continued && std::string_view(ptr, size) == kContinue) {
      // The poller has told the client to go on already.
      c_.continued = false;
      return static_cast<ssize_t>(size);
    }
    if (gathered_.size() + size <= kWriteGather) {
      gathered_.append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    if (!flush() || !sendAll(ptr, size)) return -1;
    return static_cast<ssize_t>(size);
  }

  // Sends what was gathered; false when the client did not take it in time.
  bool flush() {
    if (gathered_.empty()) return true;
    const bool ok = sendAll(gathered_.data(), gathered_.size());
    gathered_.clear();
    return ok;
  }

  bool sendAll(const char* ptr, size_t size) const {
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::send(c_.fd, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(c_.fd, POLLOUT, writeDeadline())) continue;
      return false;
    }
    return true;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { c_.remoteAddress(ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { c_.localAddress(ip, port); }
  socket_t socket() const override { return c_.fd; }

 private:
  // The answer's time starts with its first byte, not with the request: the
  // callback before it may take its time.
  Clock::time_point writeDeadline() const {
    if (!writeDeadline_) writeDeadline_ = Clock::now() + writeTimeout_;
    return *writeDeadline_;
  }

  Conn& c_;
  Clock::time_point readDeadline_;
  std::chrono::milliseconds writeTimeout_;
  mutable std::optional<Clock::time_point> writeDeadline_;
  std::string gathered_;
};

// The library's view of a connection on the poller: the request is already
// buffered whole (nothing is read from the socket), and the answer goes into
// the connection's output, sent by the poller without waiting.
class ApiHttpServer::QuickStream : public httplib::Stream {
 public:
  explicit QuickStream(Conn& conn) : c_(conn) {}

  bool is_readable() const override { return c_.available() > 0; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, c_.available());
    std::memcpy(ptr, c_.buf.data() + c_.pos, n);
    c_.pos += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    c_.out.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { c_.remoteAddress(ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { c_.localAddress(ip, port); }
  socket_t socket() const override { return c_.fd; }

 private:
  Conn& c_;
};

// ---- server ----

ApiHttpServer::ApiHttpServer(ApiServerLimits limits, Executor& executor)
    : limits_(limits),
      executor_(executor),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      setupRequest_(&ApiHttpServer::markGetWithBody) {
  // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which
  // lets a second instance bind the same port silently and share requests.
  set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // The poller refuses larger bodies with the route's own answer; this is
  // only the library's backstop.
  set_payload_max_length(ApiServerLimits::kMaxBody);
}

ApiHttpServer::~ApiHttpServer() {
  Halt();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void ApiHttpServer::SetQuickRoutes(std::function<bool(std::string_view, std::string_view)> quick) {
  quick_ = std::move(quick);
}

void ApiHttpServer::SetBodyPolicy(BodyLimitFn limit, RefuseFn refuse) {
  bodyLimit_ = std::move(limit);
  refuse_ = std::move(refuse);
}

int ApiHttpServer::Bind(const std::string& host, int port) {
  int bound = -1;
  if (port == 0) {
    bound = bind_to_any_port(host);
  } else if (bind_to_port(host, port)) {
    bound = port;
  }
  if (bound <= 0) return -1;
  // The library listens with a backlog of 5; allow bursts of connections.
  const socket_t s = svr_sock_.load();
  if (s == INVALID_SOCKET) return -1;
  ::listen(s, SOMAXCONN);
  ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
  ::fcntl(s, F_SETFD, FD_CLOEXEC);
  std::lock_guard<std::mutex> lock(mu_);
  if (halted_ || started_) return halted_ ? -1 : bound;
  started_ = true;
  listenFd_ = s;
  poller_ = executor_.StartThread("api-poll", [this](std::stop_token stop) { pollLoop(stop); });
  if (!poller_) {
    // The executor is closed: nothing would ever accept.
    pollerEnded_ = true;
    return -1;
  }
  return bound;
}

void ApiHttpServer::Serve() {
  std::unique_lock<std::mutex> lock(mu_);
  doneCv_.wait(lock, [&] { return halted_ || pollerEnded_; });
}

void ApiHttpServer::wake() {
  if (wakeFd_ < 0) return;
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void ApiHttpServer::Halt() {
  Conns dropped;
  std::shared_ptr<Executor::Thread> poller;
  {
    std::lock_guard<std::mutex> lock(mu_);
    halted_ = true;
    // A request waiting on its client wakes up at once.
    for (int fd : serving_) ::shutdown(fd, SHUT_RDWR);
    for (auto& c : jobs_) dropped.push_back(std::move(c));
    inFlight_ -= jobs_.size();
    jobs_.clear();
    for (auto& c : incoming_) dropped.push_back(std::move(c));
    incoming_.clear();
    poller = poller_;
  }
  doneCv_.notify_all();
  wake();
  // A quick route never halts; were it to, the poller ends once it returns.
  if (poller && apiHttpPollingFor != this) poller->StopAndWait();
  // The poller has ended: nobody else uses the listening socket.
  socket_t s = svr_sock_.exchange(INVALID_SOCKET);
  if (s != INVALID_SOCKET) {
    ::shutdown(s, SHUT_RDWR);
    ::close(s);
  }
  {
    // Requests being served finish first; one that halts the server from
    // inside waits for the others, not for itself.
    std::unique_lock<std::mutex> lock(mu_);
    const bool inside = apiHttpDrainingFor == this;
    if (inside) ++haltingInside_;
    doneCv_.wait(lock, [&] { return drainJobs_ <= haltingInside_; });
    if (inside) --haltingInside_;
  }
  dropped.clear();
}

ApiHttpServer::Readiness ApiHttpServer::RequestReadiness(std::string_view buf, size_t bodyLimit) {
  return scanHead(buf, [&](std::string_view, std::string_view) { return bodyLimit; }).state;
}

void ApiHttpServer::dispatch(std::unique_ptr<Conn> conn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (halted_) return;  // closed with `conn`
    ++inFlight_;
    jobs_.push_back(std::move(conn));
    // A drain job already running takes it when it is done with its own.
    if (drainers_ >= std::max<size_t>(1, limits_.workers)) return;
    ++drainers_;
    ++drainJobs_;
  }
  // Counted until the job is gone, whether it ran or a closing executor
  // dropped it.
  struct DrainJob {
    explicit DrainJob(ApiHttpServer* s) : server(s) {}
    ~DrainJob() { server->drainJobGone(ran); }
    DrainJob(const DrainJob&) = delete;
    DrainJob& operator=(const DrainJob&) = delete;
    ApiHttpServer* server;
    bool ran = false;
  };
  auto job = std::make_shared<DrainJob>(this);
  (void)executor_.PostBlocking([job](std::stop_token) {
    job->ran = true;
    job->server->drain();
  });
}

void ApiHttpServer::drainJobGone(bool ran) {
  Conns stranded;
  std::lock_guard<std::mutex> lock(mu_);
  --drainJobs_;
  if (!ran) {
    --drainers_;
    if (drainers_ == 0) {
      // No drain job is left to take these.
      for (auto& c : jobs_) stranded.push_back(std::move(c));
      inFlight_ -= jobs_.size();
      jobs_.clear();
    }
  }
  doneCv_.notify_all();
  // `stranded` is declared before the lock: its sockets close after the lock
  // is released, when `this` may already be gone.
}

void ApiHttpServer::drain() {
  const ApiHttpServer* outer = apiHttpDrainingFor;
  apiHttpDrainingFor = this;
  for (;;) {
    std::unique_ptr<Conn> conn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (halted_ || jobs_.empty()) {
        --drainers_;
        break;
      }
      conn = std::move(jobs_.front());
      jobs_.pop_front();
      serving_.insert(conn->fd);
    }
    serve(std::move(conn));
  }
  apiHttpDrainingFor = outer;
}

void ApiHttpServer::afterServe(Conn& conn) const {
  conn.compact();
  conn.idle = conn.available() == 0;
  conn.continued = false;
  conn.since = Clock::now();
  conn.deadline = conn.since + (conn.idle ? limits_.keepAliveTimeout : limits_.headTimeout);
}

void ApiHttpServer::serve(std::unique_ptr<Conn> conn) {
  // The request is buffered whole (or is one the library refuses from its
  // head): reading never waits for the client.
  ConnStream strm(*conn, Clock::now(), limits_.writeTimeout);
  bool keep = false;
  if (!conn->out.empty()) {
    // The rest of an answer written on the poller.
    keep = strm.sendAll(conn->out.data() + conn->outPos, conn->out.size() - conn->outPos) && !conn->closeAfterOut;
    conn->out.clear();
    conn->outPos = 0;
  } else {
    const bool closeConnection = conn->served + 1 >= limits_.keepAliveMaxCount;
    bool connectionClosed = false;
    bool ok = false;
    try {
      ok = process_request(strm, closeConnection, connectionClosed, setupRequest_);
    } catch (...) {
      ok = false;  // the routes answer their own exceptions; anything else ends the connection
    }
    ok = strm.flush() && ok;
    ++conn->served;
    keep = ok && !connectionClosed && !closeConnection;
  }
  std::unique_ptr<Conn> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    serving_.erase(conn->fd);
    --inFlight_;
    if (keep && !halted_) {
      afterServe(*conn);
      incoming_.push_back(std::move(conn));
    } else {
      done = std::move(conn);
    }
  }
  if (!done) wake();
}

bool ApiHttpServer::serveQuick(std::unique_ptr<Conn>& conn) {
  Conn& c = *conn;
  QuickStream strm(c);
  const bool closeConnection = c.served + 1 >= limits_.keepAliveMaxCount;
  bool connectionClosed = false;
  bool ok = false;
  c.out.clear();
  try {
    ok = process_request(strm, closeConnection, connectionClosed, setupRequest_);
  } catch (...) {
    ok = false;
  }
  ++c.served;
  return sendOut(conn, ok && !connectionClosed && !closeConnection);
}

bool ApiHttpServer::sendOut(std::unique_ptr<Conn>& conn, bool keep) {
  Conn& c = *conn;
  size_t sent = 0;
  while (sent < c.out.size()) {
    ssize_t n = ::send(c.fd, c.out.data() + sent, c.out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The client is not taking its answers: the rest is sent with the
      // write time-out on the blocking lane, never waited for here.
      c.outPos = sent;
      c.closeAfterOut = !keep;
      dispatch(std::move(conn));
      return false;
    } else {
      conn.reset();
      return false;
    }
  }
  c.out.clear();
  if (!keep) {
    conn.reset();
    return false;
  }
  afterServe(c);
  return true;
}

void ApiHttpServer::refuseBody(std::unique_ptr<Conn> conn, std::string_view method, std::string_view path,
                               Conns& waiting) {
  httplib::Response res;
  res.status = 413;
  res.set_content("Payload Too Large", "text/plain; charset=utf-8");
  if (refuse_) refuse_(method, path, res);  // the views point into the buffer, untouched until here
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reasonPhrase(res.status) + "\r\n";
  const std::string type = res.get_header_value("Content-Type");
  if (!type.empty()) out += "Content-Type: " + type + "\r\n";
  out += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += res.body;
  // The body is never read; the connection closes once the answer is out.
  conn->buf.clear();
  conn->pos = 0;
  const ssize_t n = ::send(conn->fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n != static_cast<ssize_t>(out.size())) {
    // The client does not take even this: the rest goes from the lane, then
    // the connection closes.
    conn->out = std::move(out);
    conn->outPos = n > 0 ? static_cast<size_t>(n) : 0;
    conn->closeAfterOut = true;
    return dispatch(std::move(conn));
  }
  ::shutdown(conn->fd, SHUT_WR);
  conn->draining = true;
  conn->since = Clock::now();
  conn->deadline = conn->since + kDrainTime;
  waiting.push_back(std::move(conn));
}

bool ApiHttpServer::drain(Conn& conn) {
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = ::recv(conn.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      conn.drained += static_cast<size_t>(n);
      if (conn.drained > kMaxDrained) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

void ApiHttpServer::continueIfAsked(Conn& conn, bool asked) const {
  if (!asked || conn.continued) return;
  conn.continued = true;
  // Tiny, into an empty send buffer: a client that cannot take it simply
  // sends its body later, or runs into the deadline.
  (void)::send(conn.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void ApiHttpServer::route(std::unique_ptr<Conn> conn, Conns& waiting) {
  while (conn->available() > 0) {
    const HeadScan head = scanHead(conn->pending(), bodyLimit_);
    if (head.state == Readiness::TooLarge) return refuseBody(std::move(conn), head.method, head.path, waiting);
    if (head.state == Readiness::Waiting) {
      continueIfAsked(*conn, head.headDone && head.expectContinue);
      break;
    }
    if (!(head.bodiless && quick_ && quick_(head.method, head.path))) return dispatch(std::move(conn));
    if (!serveQuick(conn)) return;
    // A pipelined next request may be buffered already.
  }
  waiting.push_back(std::move(conn));
}

void ApiHttpServer::acceptAll(Conns& waiting) {
  for (int i = 0; i < kAcceptsPerRound; ++i) {
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    // Never inherited by the programs the gate runs.
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) acceptPausedUntil_ = Clock::now() + kAcceptPause;
      return;
    }
    // Answers are written in two pieces when large (head, body); without
    // this a keep-alive client waits for the delayed ACK.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_unique<Conn>(fd);
    conn->peer = peer;
    conn->peerLen = peerLen;
    conn->since = Clock::now();
    conn->deadline = conn->since + limits_.headTimeout;
    // The request often arrives with the connection: no round through poll.
    if (!conn->readAvailable(kMaxWaitingBytes) &&
        scanHead(conn->pending(), bodyLimit_).state == Readiness::Waiting) {
      continue;
    }
    route(std::move(conn), waiting);
  }
}

void ApiHttpServer::pollLoop(std::stop_token stop) {
  apiHttpPollingFor = this;
  std::stop_callback onStop(stop, [this] { wake(); });
  Conns waiting, arrived, still;
  std::vector<pollfd> fds;
  for (;;) {
    size_t inFlight = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (halted_) break;
      arrived.swap(incoming_);
      inFlight = inFlight_;
    }
    if (stop.stop_requested()) break;
    for (auto& c : arrived) route(std::move(c), waiting);
    arrived.clear();
    // Too many connections: the ones that have waited longest make room.
    if (waiting.size() + inFlight > limits_.maxConnections) {
      std::stable_sort(waiting.begin(), waiting.end(),
                       [](const auto& a, const auto& b) { return a->since < b->since; });
      size_t excess = std::min(waiting.size(), waiting.size() + inFlight - limits_.maxConnections);
      waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(excess));
    }

    const bool accepting = Clock::now() >= acceptPausedUntil_;
    fds.clear();
    fds.push_back(pollfd{wakeFd_, POLLIN, 0});
    fds.push_back(pollfd{accepting ? listenFd_ : -1, POLLIN, 0});  // a negative descriptor is skipped
    Clock::time_point next = accepting ? Clock::time_point::max() : acceptPausedUntil_;
    for (const auto& c : waiting) {
      fds.push_back(pollfd{c->fd, POLLIN, 0});
      next = std::min(next, c->deadline);
    }
    int timeout = next == Clock::time_point::max() ? -1 : remainingMs(next);
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) {
      // Cannot happen with valid descriptors; do not spin if it does.
      std::this_thread::sleep_for(10ms);
      continue;
    }
    if (n > 0 && fds[0].revents) {
      uint64_t count;
      while (::read(wakeFd_, &count, sizeof count) > 0) {
      }
    }

    const auto now = Clock::now();
    for (size_t i = 0; i < waiting.size(); ++i) {
      auto& c = waiting[i];
      if (c->draining) {
        if (n > 0 && fds[i + 2].revents && !drain(*c)) continue;  // ended, or sent too much: closed
        if (now < c->deadline) still.push_back(std::move(c));
        continue;
      }
      if (n > 0 && fds[i + 2].revents) {
        const bool wasIdle = c->idle;
        const size_t before = c->available();
        const bool open = c->readAvailable(kMaxWaitingBytes);
        if (wasIdle && c->available() > before) {
          // The next request began: its head now has the head time.
          c->idle = false;
          c->deadline = now + limits_.headTimeout;
        }
        // A client may send its request and then shut its side: still answered.
        const HeadScan head = scanHead(c->pending(), bodyLimit_);
        if (head.state != Readiness::Waiting) {
          route(std::move(c), still);
          continue;
        }
        if (!open) continue;  // end of stream or error: closed
        // No request of this API: closed.
        if (c->available() >= kMaxWaitingBytes || (!head.headDone && c->available() >= kMaxHead)) continue;
        continueIfAsked(*c, head.headDone && head.expectContinue);
      }
      if (now >= c->deadline) continue;  // too slow or idle too long: closed
      still.push_back(std::move(c));
    }
    if (n > 0 && fds[1].revents) acceptAll(still);
    waiting.swap(still);
    still.clear();  // the connections left behind close now, not after the next wait
  }
  waiting.clear();
  arrived.clear();
  still.clear();
  {
    std::lock_guard<std::mutex> lock(mu_);
    pollerEnded_ = true;
  }
  doneCv_.notify_all();
  apiHttpPollingFor = nullptr;
}

// A GET that carries a body (the logger route takes one) is turned into a
// POST before routing, because this library version reads bodies only for
// POST-like methods and would otherwise take the unread body for the next
// request. The dispatcher restores the method from the marker header.
void ApiHttpServer::markGetWithBody(httplib::Request& req) {
  req.headers.erase(kGetWithBodyHeader);  // never trust a client's copy
  if (req.method == "GET" && (req.has_header("Content-Length") || req.has_header("Transfer-Encoding"))) {
    req.method = "POST";
    req.set_header(kGetWithBodyHeader, "1");
  }
}

}  // namespace manless::server_detail
