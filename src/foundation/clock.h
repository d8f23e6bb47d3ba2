// Time as the gate reads it and waits on it. Production code uses the real
// steady and system clocks (SystemClock()); tests hand a ManualClock to the
// component they drive and advance it, so no test sleeps to wait for a filter,
// a watch or a pulse.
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

// A clock that only moves when a test advances it. Waiters see a new time
// within a few milliseconds of real time. A test advances once the wait it
// means to end is blocked (AwaitWait), so no deadline is taken from a time the
// test has already passed.
class ManualClock : public Clock {
 public:
  explicit ManualClock(WallTime wallStart = WallTime(std::chrono::hours(24 * 365 * 56)));

  SteadyTime Now() const override;
  WallTime WallNow() const override;
  bool WaitUntil(WaitName name, std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 std::stop_token stop, SteadyTime deadline, const Predicate& pred) override;

  // Moves both clocks forward by `d`.
  void Advance(Duration d);
  // Sets the wall clock (the steady clock keeps its own course).
  void SetWallTime(WallTime t);

  // Whether a wait named `name` is blocked with its deadline still ahead. A
  // wait whose deadline the clock has passed is on its way out and does not
  // count: after an Advance the test sees the next wait, not the last one.
  bool Waiting(WaitName name) const;
  // Blocks (in real time, at most `realTimeout`) until Waiting(name). False
  // on the time-out.
  bool AwaitWait(WaitName name, std::chrono::milliseconds realTimeout = std::chrono::seconds(5)) const;
  // The same for a wait named `name` that ends exactly at `deadline`: the
  // wait the test means, taken from the time the test expects.
  bool AwaitWait(WaitName name, SteadyTime deadline,
                 std::chrono::milliseconds realTimeout = std::chrono::seconds(5)) const;
  // True when no wait at all is blocked on this clock (a task that outlives
  // its owner must be done before the clock goes).
  bool Idle() const;
  // The blocked waits, "name (+remaining)" each, for a failure message.
  std::string Waits() const;

 private:
  // Starts well after the epoch: code may treat a zero time point as "never".
  std::atomic<int64_t> steadyNs_{int64_t{1000} * 3600 * 1000000000};
  std::atomic<int64_t> wallOffsetNs_{0};
  const int64_t wallStartNs_;
  // The blocked waits: a list threaded through the waits' own stack records,
  // so waiting never allocates (the GPIO poll loop must not).
  struct Waiter {
    WaitName name;
    SteadyTime deadline;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
  };
  // Whether a blocked wait matches; waitersMu_ held.
  bool anyWaiter(WaitName name, const SteadyTime* deadline) const;
  bool awaitWaiter(WaitName name, const SteadyTime* deadline, std::chrono::milliseconds realTimeout) const;

  mutable std::mutex waitersMu_;
  Waiter* waiters_ = nullptr;
};

}  // namespace manless
