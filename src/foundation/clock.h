// Time as the gate reads it and waits on it. Production code uses the real
// steady and system clocks (SystemClock()); tests hand a clock of their own
// (tests/support/manual_clock.h) to the component they drive and advance it,
// so no test sleeps to wait for a filter, a watch or a pulse.
//
// Every wait goes through Clock::WaitUntil on the caller's own mutex and
// condition variable: the caller's notifications (a stop, a signal, an edge)
// wake it at once as usual, and the clock's deadline ends it on the clock's
// own time.
//
// Every wait carries a short static name ("gpio.poll", "qris.checker"): a
// test waits for the wait it means to end, whatever else waits meanwhile and
// however the work is spread over threads. The real clocks ignore it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

namespace manless {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  using Predicate = std::function<bool()>;

  virtual ~Clock() = default;

  // Monotonic time: deadlines, filters, latencies.
  virtual SteadyTime Now() const = 0;
  // Wall-clock time: dates for the cloud, records and log files.
  virtual WallTime WallNow() const = 0;

  // What a wait is for: a string literal ("<part>.<wait>"), never a
  // temporary, since a test clock keeps it while the wait lasts.
  using WaitName = std::string_view;

  // Waits on `cv` (with `lock` held on entry and on return) until `pred`
  // holds, `deadline` passes on this clock or `stop` is requested. Returns
  // the last value of `pred` (false on a time-out or stop).
  virtual bool WaitUntil(WaitName name, std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                         std::stop_token stop, SteadyTime deadline, const Predicate& pred) = 0;

  bool WaitFor(WaitName name, std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
               std::stop_token stop, Duration d, const Predicate& pred) {
    return WaitUntil(name, lock, cv, std::move(stop), Now() + d, pred);
  }

  // Sleeps `d` unless `stop` is requested first; false when stopped.
  bool SleepFor(WaitName name, std::stop_token stop, Duration d);
  // Sleeps `d`; cannot be interrupted.
  void SleepFor(WaitName name, Duration d) { (void)SleepFor(name, std::stop_token(), d); }
};

// The real clocks. Lives for the whole process.
Clock& SystemClock();

}  // namespace manless
