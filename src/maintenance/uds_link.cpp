/*
 * Sends a JSON request over a fresh non-blocking Unix socket and decodes the answer, with one
 * deadline for connecting, writing and reading together. cmd and SetGetCsvState just fill in the
 * payload and hand it to exchange; CsvStateWait polls through SetGetCsvState. Transport failures
 * come back as errors, but an answer that cannot be decoded comes back as empty fields without an
 * error, so callers must look at the fields as well.
 */
#include "maintenance/uds_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "foundation/format.h"
#include "foundation/strings.h"

namespace manless {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kMaxAnswer = 1024;

// Gives an empty string for a missing key and for a value of another type, on which
// get<std::string>() would throw.
std::string text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return (it != obj.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// Closes the socket on every way out of exchange, including the early error returns; a negative
// descriptor from a failed socket() is skipped.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits for `events` until the deadline; false on the time-out.
bool waitFor(int fd, short events, SteadyClock::time_point deadline, int& err) {
  for (;;) {
    // Worked out anew on each pass, so a signal that interrupts poll does not lengthen the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    // The cast cuts fractions off, so 0.9 ms left becomes 0 and counts as timed out. Going on with
    // a negative value would make poll wait without limit.
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) {
      // A failed poll also returns true, with the reason in `err`; callers must check `err` before
      // they take the socket as ready.
      err = errno;
      return true;
    }
  }
}

}  // namespace

std::string EncodeUdsRequest(const UdsRequestPayload& request) {
  // ordered_json keeps the fields in the order written here, where plain json would sort them by
  // key.
  nlohmann::ordered_json data = {{"gate_type", request.data.gate_type},
                                 {"hour", request.data.hour},
                                 {"minutes", request.data.minutes},
                                 {"csv_state", request.data.csv_state}};
  nlohmann::ordered_json body = {{"command", request.command}, {"data", data}};
  // With the replace handler, invalid UTF-8 in a value is sent as the replacement character; the
  // default handler would throw.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

UdsResponsePayload DecodeUdsResponse(const std::string& raw) {
  UdsResponsePayload r;
  // With exceptions switched off, bad input yields a discarded value, which the next line turns
  // into the empty payload.
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return r;
  // Accepts a JSON boolean and nothing else: the string "true" leaves status false.
  if (auto it = j.find("status"); it != j.end() && it->is_boolean()) r.status = it->get<bool>();
  r.message = text(j, "message");
  if (auto it = j.find("data"); it != j.end() && it->is_object()) {
    r.data.version = text(*it, "version");
    r.data.state = text(*it, "state");
    r.data.csv_state = text(*it, "csv_state");
    r.data.gate_type = text(*it, "gate_type");
  }
  return r;
}

std::string DescribeUdsResponse(const UdsResponsePayload& r) {
  return Sprintf("{Status:%t Message:%s Data:{Version:%s State:%s CsvState:%s GateType:%s}}", r.status, r.message,
                 r.data.version, r.data.state, r.data.csv_state, r.data.gate_type);
}

UdsLink::UdsLink(Logger log, Clock& clock, std::string socketPath, std::chrono::milliseconds timeout)
    : log_(std::move(log)),
      clock_(clock),
      socketPath_(socketPath.empty() ? std::string(kSocketPath) : std::move(socketPath)),
      timeout_(timeout) {}

Result<UdsResponsePayload> UdsLink::exchange(const UdsRequestPayload& request) {
  // Taken once, so a slow connect leaves less time for the write and the read. It uses the steady
  // clock directly, so the Clock passed to the constructor has no effect on it.
  const auto deadline = SteadyClock::now() + timeout_;
  const std::string dial = "dial unix " + socketPath_ + ": ";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its closing zero byte, which the copy below includes: on Linux, with
  // 108 bytes, the longest path is 107 characters.
  if (socketPath_.size() >= sizeof addr.sun_path) return {{}, Err(dial + "socket path too long")};
  std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);

  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return {{}, Err(dial + "socket: " + std::strerror(errno))};
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return {{}, Err(dial + "connect: " + std::strerror(errno))};
    // A full backlog: wait for the companion to accept, within the limit.
    int err = 0;
    if (!waitFor(fd.get(), POLLOUT, deadline, err)) return {{}, Err(dial + "connect: i/o timeout")};
    socklen_t len = sizeof err;
    if (err == 0) getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return {{}, Err(dial + "connect: " + std::strerror(err))};
  }

  const std::string body = EncodeUdsRequest(request);
  size_t sent = 0;
  while (sent < body.size()) {
    // May take just part of the body, hence the offset. MSG_NOSIGNAL turns a closed peer into an
    // EPIPE error instead of a signal that would by default end the process.
    ssize_t n = send(fd.get(), body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return {{}, Err(std::string("write unix: ") + std::strerror(errno))};
    int err = 0;
    if (!waitFor(fd.get(), POLLOUT, deadline, err)) return {{}, Err("write unix: i/o timeout")};
    if (err) return {{}, Err(std::string("write unix: ") + std::strerror(err))};
  }

  // One answer of at most 1024 bytes: read until it decodes, the companion
  // closes, or the limit passes.
  std::string answer;
  char buf[kMaxAnswer];
  for (;;) {
    // Asks for no more than what is left of the limit: after 1000 bytes, at most 24. The break at
    // the full size keeps the request from reaching 0, where a return of 0 would look like a
    // closed connection.
    ssize_t n = recv(fd.get(), buf, kMaxAnswer - answer.size(), 0);
    if (n > 0) {
      answer.append(buf, static_cast<size_t>(n));
      // A half-received object is not valid JSON, so reading goes on; once it is complete the loop
      // ends without waiting for the companion to close.
      if (answer.size() >= kMaxAnswer || nlohmann::json::accept(answer)) break;
      continue;
    }
    // A close ends the answer, even an empty or cut-off one, which then decodes to empty fields.
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return {{}, Err(std::string("read unix: ") + std::strerror(errno))};
    int err = 0;
    if (!waitFor(fd.get(), POLLIN, deadline, err)) return {{}, Err("read unix: i/o timeout")};
    if (err) return {{}, Err(std::string("read unix: ") + std::strerror(err))};
  }
  return {DecodeUdsResponse(answer), std::nullopt};
}

Result<UdsResponsePayload> UdsLink::cmd(const std::string& command, const std::string& gateType, int hours,
                                        int minutes) {
  return exchange({command, {gateType, hours, minutes, ""}});
}

Result<UdsResponsePayload> UdsLink::SetGetCsvState(const std::string& csvState) {
  return exchange({"csv", {"", 0, 0, csvState}});
}

// Polls the flag with an empty csv_state. Failed exchanges are counted over the whole call and an
// answer in between does not reset the count. With four exchanges that each use up the default
// second and three pauses of 250 ms, it gives up after about 4.75 s.
UdsLink::CsvWait UdsLink::CsvStateWait() {
  int errors = 0;
  const auto start = clock_.Now();
  for (;;) {
    auto [answer, err] = SetGetCsvState("");
    if (err) {
      log_->Error("CSV R/W error: " + *err);
      if (++errors > kCsvMaxErrors) {
        log_->Error("CSV R/W maximum retry reached, aborting");
        return CsvWait::Unreachable;
      }
    } else if (answer.data.csv_state == "idle") {
      log_->Info("CSV R/W state is idle, continue the process");
      return CsvWait::Idle;
    } else if (answer.data.csv_state != "busy") {
      log_->Errorf("CSV R/W unexpected answer: %s", DescribeUdsResponse(answer));
    }
    // A companion that stays busy, or answers what is not a state, must not
    // hold a card exit whose money is already taken.
    if (clock_.Now() - start >= kCsvWaitLimit) {
      log_->Errorf("CSV R/W state not idle after %d s, going on without the companion",
                   std::chrono::duration_cast<std::chrono::seconds>(kCsvWaitLimit).count());
      return CsvWait::TimedOut;
    }
    log_->Info("Waiting CSV R/W state to be idle...");
    clock_.SleepFor("uds.csv_retry", kCsvRetryPause);
  }
}

}  // namespace manless
