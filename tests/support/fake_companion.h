// A fake companion service on its Unix-domain socket: one JSON request and one
// JSON answer per connection, like the real companion. It keeps the CSV flag
// ("csv" with "busy"/"idle" sets it, "" reads it), answers "ping" with its
// version and state, records every request, and can stay silent (accept and
// never answer) to test the caller's time limit.
//
//   FakeCompanion companion(root + "/tmp/manless_uds/uds.sock");
//   companion.SetCsvState("busy");
//   companion.AnswerIdleAfter(3);   // the fourth "csv" question reads "idle"
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace manless::testing {

class FakeCompanion {
 public:
  // Listens on `socketPath` (its folder is created).
  explicit FakeCompanion(std::string socketPath);
  ~FakeCompanion();
  FakeCompanion(const FakeCompanion&) = delete;
  FakeCompanion& operator=(const FakeCompanion&) = delete;

  const std::string& SocketPath() const { return path_; }

  void SetCsvState(const std::string& state);
  std::string CsvState() const;
  // After `n` more "csv" questions answered with the current flag, the flag
  // reads "idle".
  void AnswerIdleAfter(int n);
  // The "state" of ping answers ("idle" by default) and the version.
  void SetState(const std::string& state);
  void SetVersion(const std::string& version);
  // Accepts connections and reads requests but never answers.
  void SetSilent(bool silent);
  // Answers every request with this raw text instead (empty: normal answers).
  void SetRawAnswer(const std::string& raw);

  // Requests received, as sent (JSON text), in order.
  std::vector<std::string> Requests() const;
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;

 private:
  void serveLoop();
  void handle(int fd);

  std::string path_;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string csvState_ = "idle";
  int idleAfter_ = -1;
  std::string state_ = "idle";
  std::string version_ = "1.0.0";
  bool silent_ = false;
  std::string raw_;
  std::vector<std::string> requests_;
  std::vector<int> held_;  // silent connections, closed at the end
};

}  // namespace manless::testing
