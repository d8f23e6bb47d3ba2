/*
 * Serves JSON requests on a Unix-domain socket from one background thread, which reads a request,
 * replies and closes before it accepts the next connection. The setters change the answer state
 * under mu_, and the next request handled reads it under the same lock. A request is recorded and
 * announced before its reply is sent, so a woken waiter may run before the client has its answer.
 */
#include "fake_companion.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace manless::testing {

FakeCompanion::FakeCompanion(std::string socketPath) : path_(std::move(socketPath)) {
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  // A socket file left at this path would make bind fail with an address in use.
  unlink(path_.c_str());
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path_);
  // The check above leaves room for the terminating zero: with Linux's 108-byte sun_path, 107
  // characters is the longest path.
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 16) != 0)
    throw std::runtime_error("cannot listen on " + path_ + ": " + std::strerror(errno));
  if (pipe2(wakeFd_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  thread_ = std::thread([this] { serveLoop(); });
}

FakeCompanion::~FakeCompanion() {
  (void)!write(wakeFd_[1], "x", 1);
  // The byte in the pipe ends serveLoop's poll; the join comes before the closes because the
  // thread still uses these descriptors and may add to held_.
  if (thread_.joinable()) thread_.join();
  for (int fd : held_) close(fd);
  close(listenFd_);
  close(wakeFd_[0]);
  close(wakeFd_[1]);
  unlink(path_.c_str());
}

void FakeCompanion::SetCsvState(const std::string& state) {
  std::lock_guard<std::mutex> l(mu_);
  csvState_ = state;
}

std::string FakeCompanion::CsvState() const {
  std::lock_guard<std::mutex> l(mu_);
  return csvState_;
}

void FakeCompanion::AnswerIdleAfter(int n) {
  std::lock_guard<std::mutex> l(mu_);
  idleAfter_ = n;
}

void FakeCompanion::SetState(const std::string& state) {
  std::lock_guard<std::mutex> l(mu_);
  state_ = state;
}

void FakeCompanion::SetVersion(const std::string& version) {
  std::lock_guard<std::mutex> l(mu_);
  version_ = version;
}

void FakeCompanion::SetSilent(bool silent) {
  std::lock_guard<std::mutex> l(mu_);
  silent_ = silent;
}

void FakeCompanion::SetRawAnswer(const std::string& raw) {
  std::lock_guard<std::mutex> l(mu_);
  raw_ = raw;
}

std::vector<std::string> FakeCompanion::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

bool FakeCompanion::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return requests_.size() >= count; });
}

void FakeCompanion::serveLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) handle(fd);
    }
  }
}

void FakeCompanion::handle(int fd) {
  // The request has no terminator: read until it decodes (or the peer stops).
  std::string request;
  char buf[1024];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Two seconds without data, end of input or an error stops the reading; whatever arrived, even
    // nothing, is still recorded.
    if (poll(&p, 1, 2000) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
    if (nlohmann::json::accept(request)) break;
  }

  std::string answer;
  {
    std::lock_guard<std::mutex> l(mu_);
    requests_.push_back(request);
    cv_.notify_all();
    // The descriptor stays open in held_, so the client waits instead of seeing the connection
    // end; the CSV flag and countdown stay untouched.
    if (silent_) {
      held_.push_back(fd);
      return;
    }
    auto j = nlohmann::json::parse(request, nullptr, false);
    std::string command = j.is_object() ? j.value("command", "") : "";
    std::string asked;
    if (j.is_object() && j.contains("data") && j["data"].is_object()) asked = j["data"].value("csv_state", "");
    std::string gateType = (j.is_object() && j.contains("data") && j["data"].is_object())
                               ? j["data"].value("gate_type", "")
                               : "";
    if (command == "csv") {
      if (asked.empty()) {
        // After AnswerIdleAfter(3) three questions lower the count from 3 to 0 with the flag
        // unchanged; the fourth finds 0, sets idle and leaves -1, which switches the countdown
        // off.
        if (idleAfter_ == 0) csvState_ = "idle";
        if (idleAfter_ >= 0) --idleAfter_;
      } else {
        csvState_ = asked;
      }
    }
    nlohmann::json reply = {{"status", command == "csv" || command == "ping"},
                            {"message", command.empty() ? "unknown command" : "success"},
                            {"data",
                             {{"version", version_},
                              {"state", state_},
                              {"csv_state", csvState_},
                              {"gate_type", gateType}}}};
    // A raw answer replaces only the text sent; the flag and countdown have already moved.
    answer = raw_.empty() ? reply.dump() : raw_;
  }
  size_t off = 0;
  while (off < answer.size()) {
    // MSG_NOSIGNAL turns a client that has gone into an error return, where SIGPIPE would end the
    // test process.
    ssize_t n = send(fd, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(fd);
}

}  // namespace manless::testing
