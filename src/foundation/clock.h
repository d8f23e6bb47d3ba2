// Time as the gate reads it and waits on it. Production code uses the real
// steady and system clocks (SystemClock()); tests hand a ManualClock to the
// component they drive and advance it, so no test sleeps to wait for a filter,
// a watch or a pulse.
//
// Every wait goes through Clock::WaitUntil on the caller's own mutex and
// condition variable: the caller's notifications (a stop, a signal, an edge)
// wake it at once as usual, and the clock's deadline ends it on the clock's
// own time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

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

  // Waits on `cv` (with `lock` held on entry and on return) until `pred`
  // holds, `deadline` passes on this clock or `stop` is requested. Returns
  // the last value of `pred` (false on a time-out or stop).
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::stop_token stop,
                         SteadyTime deadline, const Predicate& pred) = 0;

  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::stop_token stop,
               Duration d, const Predicate& pred) {
    return WaitUntil(lock, cv, std::move(stop), Now() + d, pred);
  }

  // Sleeps `d` unless `stop` is requested first; false when stopped.
  bool SleepFor(std::stop_token stop, Duration d);
  // Sleeps `d`; cannot be interrupted.
  void SleepFor(Duration d) { (void)SleepFor(std::stop_token(), d); }
};

// The real clocks. Lives for the whole process.
Clock& SystemClock();

// A clock that only moves when a test advances it. Waiters see a new time
// within a few milliseconds of real time; Sleepers() lets a test advance only
// once the task it drives is waiting, so no deadline is taken from a time the
// test has already passed.
class ManualClock : public Clock {
 public:
  explicit ManualClock(WallTime wallStart = WallTime(std::chrono::hours(24 * 365 * 56)));

  SteadyTime Now() const override;
  WallTime WallNow() const override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::stop_token stop,
                 SteadyTime deadline, const Predicate& pred) override;

  // Moves both clocks forward by `d`.
  void Advance(Duration d);
  // Sets the wall clock (the steady clock keeps its own course).
  void SetWallTime(WallTime t);
  // Number of waits with a deadline that are blocked right now.
  int Sleepers() const { return sleepers_.load(); }
  // Blocks (in real time, at most `realTimeout`) until at least `n` waits
  // with a deadline are blocked. False on the time-out.
  bool AwaitSleepers(int n, std::chrono::milliseconds realTimeout = std::chrono::seconds(5)) const;
  // Blocks (in real time, at most `realTimeout`) until a wait for exactly
  // `deadline` is blocked: the wait a test means to end, not one that some
  // other task happens to be in. False on the time-out.
  bool AwaitDeadline(SteadyTime deadline, std::chrono::milliseconds realTimeout = std::chrono::seconds(5)) const;

 private:
  // Starts well after the epoch: code may treat a zero time point as "never".
  std::atomic<int64_t> steadyNs_{int64_t{1000} * 3600 * 1000000000};
  std::atomic<int64_t> wallOffsetNs_{0};
  const int64_t wallStartNs_;
  std::atomic<int> sleepers_{0};
  // The deadlines of the blocked waits: a list threaded through the waits'
  // own stack records, so waiting never allocates (the GPIO poll loop must
  // not).
  struct Waiter {
    SteadyTime deadline;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
  };
  mutable std::mutex waitersMu_;
  Waiter* waiters_ = nullptr;
};

}  // namespace manless
