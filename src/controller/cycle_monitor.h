// The cycle monitor: a watchdog over one vehicle's stay at the gate. Started
// when a vehicle arrives on loop 1, it ends when the vehicle leaves loop 1 or
// when the controller stops it (transaction finished, reset, a new monitor);
// if the vehicle is still there after `timeout` seconds it raises the
// operator alarm once and keeps watching.
//
// It never spins: it sleeps on a condition variable and wakes for a stop
// request, for Notify (the controller calls it whenever loop 1 may have been
// freed, so the monitor ends within milliseconds), for its deadline, and
// otherwise every `recheck` to look at loop 1 in case a change came without a
// notification. The default recheck equals the GPIO poll period: the
// physical loop level is not sampled more often than that anyway.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/clock.h"
#include "foundation/logger.h"
#include "foundation/task_group.h"

namespace manless {

class CycleMonitor {
 public:
  static constexpr std::chrono::milliseconds kDefaultRecheck{100};

  // `loop1Occupied` tells whether a vehicle is at loop 1; `alarm` is called
  // with the time-out in seconds when it passes, and must return at once
  // (it starts the help request on a task of its own).
  CycleMonitor(Logger log, std::function<bool()> loop1Occupied, std::function<void(int64_t)> alarm,
               int64_t timeoutSeconds, Clock& clock = SystemClock(),
               std::chrono::milliseconds recheck = kDefaultRecheck);
  ~CycleMonitor();
  CycleMonitor(const CycleMonitor&) = delete;
  CycleMonitor& operator=(const CycleMonitor&) = delete;

  // Stops a running monitor with "regenerate" first, then starts a new one.
  void Start();
  // Asks the running monitor to stop with `reason`; never waits.
  void Stop(const std::string& reason);
  bool IsRunning() const { return running_.load(); }
  // Seconds; taken by the next Start.
  void SetTimeout(int64_t seconds) { timeout_.store(seconds); }
  int64_t Timeout() const { return timeout_.load(); }
  // Loop 1 may have changed: look at it now.
  void Notify();
  // Ends the running monitor and refuses new ones; returns when its task has
  // ended (used when a controller is taken down).
  void Shutdown();

 private:
  void run(Clock::SteadyTime deadline, int64_t timeout);

  Logger log_;
  std::function<bool()> loop1Occupied_;
  std::function<void(int64_t)> alarm_;
  Clock& clock_;
  const std::chrono::milliseconds recheck_;
  std::atomic<int64_t> timeout_;
  std::atomic<bool> running_{false};

  std::mutex startMu_;  // one Start at a time
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<std::string> stopSignal_;  // the stop queue, room for one request
  bool notified_ = false;
  bool shutdown_ = false;
  TaskGroup tasks_;  // last: the monitor tasks end before the rest goes
};

}  // namespace manless
