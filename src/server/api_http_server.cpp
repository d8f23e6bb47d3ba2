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
#include <optional>
#include <string_view>

#include "foundation/executor.h"

// This class replaces the library's per-connection loop and calls its
// protected request processing directly; both are internals that change
// between releases. Check them again before building against another one.
static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
              "ApiHttpServer was written against cpp-httplib 0.11.4: check process_and_close_socket, "
              "process_request and the TaskQueue contract of the new version");

namespace manless::server_detail {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A request head longer than this is not a request of this API.
constexpr size_t kMaxHead = 64 * 1024;
// What the poller keeps of one connection at most: a head, a small body and
// the start of a pipelined next request.
constexpr size_t kMaxWaitingBytes = kMaxHead + ApiServerLimits::kSmallBody + 16 * 1024;
constexpr size_t kReadChunk = 16 * 1024;

// The library's accept loop hands each connection to its task queue; this
// one runs the hand-over (a few system calls) right there.
class InlineQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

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

}  // namespace

// ---- one connection ----

struct ApiHttpServer::Conn {
  int fd = -1;
  std::string buf;  // bytes received and not yet consumed, from `pos` on
  size_t pos = 0;
  Clock::time_point since;     // when its current wait began (eviction order)
  Clock::time_point deadline;  // when the poller drops it
  bool idle = false;           // between keep-alive requests, no byte yet
  size_t served = 0;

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
      ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, limit - buf.size()), MSG_DONTWAIT);
      if (n > 0) {
        buf.append(chunk, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
  }
};

// The library's view of a connection on a worker: buffered bytes first, then
// the socket, every read bounded by the request's read deadline and the
// whole answer by the write time-out (not per call, so a slow peer cannot
// stretch either).
class ApiHttpServer::ConnStream : public httplib::Stream {
 public:
  ConnStream(Conn& conn, Clock::time_point readDeadline, std::chrono::milliseconds writeTimeout)
      : c_(conn), readDeadline_(readDeadline), writeTimeout_(writeTimeout) {}

  bool is_readable() const override { return c_.available() > 0 || waitFor(c_.fd, POLLIN, readDeadline_); }
  bool is_writable() const override { return waitFor(c_.fd, POLLOUT, writeDeadline()); }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.available() == 0) {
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
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::send(c_.fd, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(c_.fd, POLLOUT, writeDeadline())) continue;
      return -1;
    }
    return static_cast<ssize_t>(done);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(c_.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) addressText(addr, len, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) addressText(addr, len, ip, port);
  }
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
};

// ---- server ----

ApiHttpServer::ApiHttpServer(ApiServerLimits limits)
    : limits_(limits), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which
  // lets a second instance bind the same port silently and share requests.
  set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Request bodies above this are refused (HTTP 413) before they are
  // buffered; the largest real body, an SDP offer, is a few kilobytes.
  set_payload_max_length(8 * 1024 * 1024);
  // Answers are written in two pieces (head, body); without this a
  // keep-alive client waits for the delayed ACK on every request.
  set_tcp_nodelay(true);
  new_task_queue = [] { return new InlineQueue(); };
}

ApiHttpServer::~ApiHttpServer() {
  Halt();
  if (wakeFd_ >= 0) ::close(wakeFd_);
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
  socket_t s = svr_sock_.load();
  if (s != INVALID_SOCKET) ::listen(s, SOMAXCONN);
  std::lock_guard<std::mutex> lock(mu_);
  if (!started_ && !halted_) {
    started_ = true;
    poller_ = std::thread([this] { pollLoop(); });
    for (size_t i = 0; i < std::max<size_t>(1, limits_.workers); ++i)
      workers_.emplace_back([this] { workerLoop(); });
  }
  return bound;
}

void ApiHttpServer::wake() {
  if (wakeFd_ < 0) return;
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void ApiHttpServer::Halt() {
  std::vector<std::unique_ptr<Conn>> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    halted_ = true;
    // A worker waiting on its client wakes up at once.
    for (int fd : serving_) ::shutdown(fd, SHUT_RDWR);
    for (auto& c : jobs_) dropped.push_back(std::move(c));
    jobs_.clear();
    for (auto& c : incoming_) dropped.push_back(std::move(c));
    incoming_.clear();
  }
  jobsCv_.notify_all();
  wake();
  socket_t s = svr_sock_.exchange(INVALID_SOCKET);
  if (s != INVALID_SOCKET) {
    ::shutdown(s, SHUT_RDWR);
    ::close(s);
  }
  const auto self = std::this_thread::get_id();
  auto finish = [&](std::thread& t) {
    if (!t.joinable()) return;
    if (t.get_id() == self) {
      // Halted from inside a request: this thread cannot join itself, so
      // another one does once the request returns.
      auto own = std::make_shared<std::thread>(std::move(t));
      if (!ProcessExecutor().PostBlocking([own](std::stop_token) { own->join(); })) own->detach();
    } else {
      t.join();
    }
  };
  finish(poller_);
  for (auto& t : workers_) finish(t);
  dropped.clear();
}

bool ApiHttpServer::process_and_close_socket(socket_t sock) {
  ::fcntl(sock, F_SETFD, FD_CLOEXEC);  // never inherited by the programs the gate runs
  int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto conn = std::make_unique<Conn>(sock);
  conn->since = Clock::now();
  conn->deadline = conn->since + limits_.headTimeout;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (halted_) return false;  // closed with `conn`
    incoming_.push_back(std::move(conn));
  }
  wake();
  return true;
}

bool ApiHttpServer::RequestReady(std::string_view buf) {
  const size_t headEnd = buf.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return false;
  std::string_view head = buf.substr(0, headEnd + 2);
  std::optional<size_t> length;
  size_t lineStart = head.find("\r\n");
  while (lineStart != std::string_view::npos && lineStart + 2 < head.size()) {
    size_t from = lineStart + 2;
    size_t end = head.find("\r\n", from);
    std::string_view line = head.substr(from, end - from);
    lineStart = end;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (sameName(name, "transfer-encoding") || sameName(name, "expect")) return true;
    if (sameName(name, "content-length")) {
      size_t n = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || ec != std::errc() || ptr != value.data() + value.size()) return true;
      length = n;
    }
  }
  if (!length || *length > ApiServerLimits::kSmallBody) return true;
  return buf.size() - (headEnd + 4) >= *length;
}

void ApiHttpServer::dispatch(std::unique_ptr<Conn> conn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (halted_) return;  // closed with `conn`
    ++inFlight_;
    jobs_.push_back(std::move(conn));
  }
  jobsCv_.notify_one();
}

void ApiHttpServer::admit(std::unique_ptr<Conn> conn, std::vector<std::unique_ptr<Conn>>& waiting) {
  if (conn->available() > 0 && RequestReady(conn->pending())) return dispatch(std::move(conn));
  waiting.push_back(std::move(conn));
}

void ApiHttpServer::pollLoop() {
  std::vector<std::unique_ptr<Conn>> waiting;
  std::vector<pollfd> fds;
  for (;;) {
    std::vector<std::unique_ptr<Conn>> arrived;
    size_t inFlight = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (halted_) break;
      arrived.swap(incoming_);
      inFlight = inFlight_;
    }
    for (auto& c : arrived) admit(std::move(c), waiting);
    // Too many connections: the ones that have waited longest make room.
    if (waiting.size() + inFlight > limits_.maxConnections) {
      std::stable_sort(waiting.begin(), waiting.end(),
                       [](const auto& a, const auto& b) { return a->since < b->since; });
      size_t excess = std::min(waiting.size(), waiting.size() + inFlight - limits_.maxConnections);
      waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(excess));
    }

    fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
    Clock::time_point next = Clock::time_point::max();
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
    if (fds[0].revents) {
      uint64_t count;
      while (::read(wakeFd_, &count, sizeof count) > 0) {
      }
    }

    const auto now = Clock::now();
    std::vector<std::unique_ptr<Conn>> still;
    still.reserve(waiting.size());
    for (size_t i = 0; i < waiting.size(); ++i) {
      auto& c = waiting[i];
      if (n > 0 && fds[i + 1].revents) {
        const bool wasIdle = c->idle;
        const size_t before = c->available();
        const bool open = c->readAvailable(kMaxWaitingBytes);
        if (wasIdle && c->available() > before) {
          // The next request began: its head now has the head time.
          c->idle = false;
          c->deadline = now + limits_.headTimeout;
        }
        // A client may send its request and then shut its side: still answered.
        if (RequestReady(c->pending())) {
          dispatch(std::move(c));
          continue;
        }
        if (!open) continue;                                 // end of stream or error: closed
        if (c->available() >= kMaxWaitingBytes) continue;  // no request of this API: closed
      }
      if (now >= c->deadline) continue;  // too slow or idle too long: closed
      still.push_back(std::move(c));
    }
    waiting.swap(still);
  }
  waiting.clear();
}

void ApiHttpServer::workerLoop() {
  for (;;) {
    std::unique_ptr<Conn> conn;
    {
      std::unique_lock<std::mutex> lock(mu_);
      jobsCv_.wait(lock, [&] { return halted_ || !jobs_.empty(); });
      if (halted_) return;
      conn = std::move(jobs_.front());
      jobs_.pop_front();
      serving_.insert(conn->fd);
    }
    serve(std::move(conn));
  }
}

void ApiHttpServer::serve(std::unique_ptr<Conn> conn) {
  ConnStream strm(*conn, Clock::now() + limits_.bodyTimeout, limits_.writeTimeout);
  const bool closeConnection = conn->served + 1 >= limits_.keepAliveMaxCount;
  bool connectionClosed = false;
  bool ok = false;
  try {
    ok = process_request(strm, closeConnection, connectionClosed, &markGetWithBody);
  } catch (...) {
    ok = false;  // the routes answer their own exceptions; anything else ends the connection
  }
  ++conn->served;
  const bool keep = ok && !connectionClosed && !closeConnection;
  std::unique_ptr<Conn> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    serving_.erase(conn->fd);
    --inFlight_;
    if (keep && !halted_) {
      conn->compact();
      conn->idle = conn->available() == 0;
      conn->since = Clock::now();
      conn->deadline = conn->since + (conn->idle ? limits_.keepAliveTimeout : limits_.headTimeout);
      incoming_.push_back(std::move(conn));
    } else {
      done = std::move(conn);
    }
  }
  if (!done) wake();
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
