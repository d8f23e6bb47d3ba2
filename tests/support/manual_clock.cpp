/*
 * Keeps steady and wall time in atomic nanosecond counters that change only through Advance and
 * SetWallTime, and lets code under test block on them by name. Each WaitUntil links a record from
 * its own stack into a list guarded by waitersMu_, and the query methods walk that list. A test
 * first awaits the wait it expects, then advances the clock; the waiter notices at its next
 * recheck.
 */
#include "manual_clock.h"

#include <thread>

namespace manless {

using namespace std::chrono_literals;

namespace {

// How often a waiter on the manual clock looks at its time again: the test
// that advances the clock does not know the waiter's condition variable.
constexpr auto kManualRecheck = 2ms;

}  // namespace

ManualClock::ManualClock(WallTime wallStart)
    : wallStartNs_(std::chrono::duration_cast<std::chrono::nanoseconds>(wallStart.time_since_epoch()).count()) {}

Clock::SteadyTime ManualClock::Now() const {
  return SteadyTime(std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(steadyNs_.load())));
}

Clock::WallTime ManualClock::WallNow() const {
  // Wall time is a fixed start plus an offset, so setting it never touches the steady counter.
  const auto ns = std::chrono::nanoseconds(wallStartNs_ + wallOffsetNs_.load());
  return WallTime(std::chrono::duration_cast<WallTime::duration>(ns));
}

bool ManualClock::WaitUntil(WaitName name, std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                            std::stop_token stop, SteadyTime deadline, const Predicate& pred) {
  // Links the wait in at the head of the list and unlinks it on every way out, an exception from
  // the predicate included. The list holds a pointer into this stack frame, so a record left
  // behind would dangle.
  struct Listed {
    ManualClock& c;
    Waiter w;
    Listed(ManualClock& clock, WaitName name, SteadyTime deadline) : c(clock) {
      w.name = name;
      w.deadline = deadline;
      std::lock_guard<std::mutex> l(c.waitersMu_);
      w.next = c.waiters_;
      if (c.waiters_) c.waiters_->prev = &w;
      c.waiters_ = &w;
    }
    ~Listed() {
      std::lock_guard<std::mutex> l(c.waitersMu_);
      if (w.prev) {
        w.prev->next = w.next;
      } else {
        c.waiters_ = w.next;
      }
      if (w.next) w.next->prev = w.prev;
    }
  } listed(*this, name, deadline);
  for (;;) {
    // The predicate is asked first, so a true condition wins over a stop request or a deadline
    // that has already passed.
    if (pred()) return true;
    if (stop.stop_requested() || Now() >= deadline) return false;
    // Releases the caller's lock for up to 2 ms. A notify ends the wait sooner, but Advance
    // notifies nobody, so the loop has to come round to see a new time.
    if (cv.wait_for(lock, stop, kManualRecheck, pred)) return true;
  }
}

void ManualClock::Advance(Duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  steadyNs_ += ns;
  wallOffsetNs_ += ns;
}

void ManualClock::SetWallTime(WallTime t) {
  // Replaces the whole offset: with a start of 100 s, setting 130 s stores 30 s, and a later
  // Advance of 5 s reads as 135 s.
  wallOffsetNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() - wallStartNs_;
}

bool ManualClock::anyWaiter(WaitName name, const SteadyTime* deadline) const {
  const SteadyTime now = Now();
  for (const Waiter* w = waiters_; w; w = w->next) {
    // A deadline equal to the present time counts as passed, matching the test in WaitUntil.
    if (w->name != name || w->deadline <= now) continue;
    if (!deadline || w->deadline == *deadline) return true;
  }
  return false;
}

bool ManualClock::awaitWaiter(WaitName name, const SteadyTime* deadline, std::chrono::milliseconds realTimeout) const {
  const auto until = std::chrono::steady_clock::now() + realTimeout;
  for (;;) {
    {
      // The lock covers a single look and is released before the sleep, so waits can enter and
      // leave the list meanwhile.
      std::lock_guard<std::mutex> l(waitersMu_);
      if (anyWaiter(name, deadline)) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
}

bool ManualClock::Waiting(WaitName name) const {
  std::lock_guard<std::mutex> l(waitersMu_);
  return anyWaiter(name, nullptr);
}

bool ManualClock::AwaitWait(WaitName name, std::chrono::milliseconds realTimeout) const {
  return awaitWaiter(name, nullptr, realTimeout);
}

bool ManualClock::AwaitWait(WaitName name, SteadyTime deadline, std::chrono::milliseconds realTimeout) const {
  return awaitWaiter(name, &deadline, realTimeout);
}

bool ManualClock::Idle() const {
  std::lock_guard<std::mutex> l(waitersMu_);
  return waiters_ == nullptr;
}

std::string ManualClock::Waits() const {
  const SteadyTime now = Now();
  std::string out;
  std::lock_guard<std::mutex> l(waitersMu_);
  for (const Waiter* w = waiters_; w; w = w->next) {
    if (!out.empty()) out += ", ";
    out += w->name;
    // The cast drops fractions, so a wait with less than 1 ms left is shown as "due".
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(w->deadline - now).count();
    out += " (" + (left > 0 ? "+" + std::to_string(left) + " ms" : std::string("due")) + ")";
  }
  return out.empty() ? "no wait" : out;
}

}  // namespace manless
