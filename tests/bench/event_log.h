// The bench's record of what happened, in order: every event is a JSON object
// with a sequence number ("seq", from 1) and the seconds since the bench
// started ("t"). The page streams it (server-sent events), the terminal prints
// it; events are kept for the whole run so a page opened late still sees all.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace manless::bench {

class EventLog {
 public:
  EventLog();

  // Adds {"kind": kind, ...fields}; returns its sequence number. Added after
  // Close() it is dropped (0).
  int64_t Add(const std::string& kind, nlohmann::json fields = nlohmann::json::object());

  // Events whose seq is above `after`; when there are none yet, waits up to
  // `wait` for one (or for Close). Empty on time-out.
  std::vector<nlohmann::json> After(int64_t after, std::chrono::milliseconds wait) const;
  std::vector<nlohmann::json> All() const { return After(0, std::chrono::milliseconds(0)); }

  // Called for each event as it is added, in order, outside the log's lock
  // (the terminal timeline).
  void SetListener(std::function<void(const nlohmann::json&)> listener);

  // Wakes every waiter for good (the bench is ending).
  void Close();
  bool Closed() const;

 private:
  std::chrono::steady_clock::time_point start_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<nlohmann::json> events_;
  bool closed_ = false;
  std::mutex listenMu_;  // keeps listener calls in sequence order
  std::function<void(const nlohmann::json&)> listener_;
};

}  // namespace manless::bench
