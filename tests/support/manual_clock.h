// The test clock: time moves only when a test advances it, and a test can
// see which named waits are blocked on it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>

#include "foundation/clock.h"

namespace manless {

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
