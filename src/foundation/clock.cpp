#include "foundation/clock.h"

#include <thread>

namespace manless {

using namespace std::chrono_literals;

namespace {

class RealClock final : public Clock {
 public:
  SteadyTime Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::stop_token stop,
                 SteadyTime deadline, const Predicate& pred) override {
    return cv.wait_until(lock, stop, deadline, pred);
  }
};

// How often a waiter on the manual clock looks at its time again: the test
// that advances the clock does not know the waiter's condition variable.
constexpr auto kManualRecheck = 2ms;

}  // namespace

bool Clock::SleepFor(std::stop_token stop, Duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> l(mu);
  (void)WaitFor(l, cv, stop, d, [] { return false; });
  return !stop.stop_requested();
}

Clock& SystemClock() {
  static RealClock* clock = new RealClock();  // never freed: tasks may outlive statics
  return *clock;
}

ManualClock::ManualClock(WallTime wallStart)
    : wallStartNs_(std::chrono::duration_cast<std::chrono::nanoseconds>(wallStart.time_since_epoch()).count()) {}

Clock::SteadyTime ManualClock::Now() const {
  return SteadyTime(std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(steadyNs_.load())));
}

Clock::WallTime ManualClock::WallNow() const {
  const auto ns = std::chrono::nanoseconds(wallStartNs_ + wallOffsetNs_.load());
  return WallTime(std::chrono::duration_cast<WallTime::duration>(ns));
}

bool ManualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                            std::stop_token stop, SteadyTime deadline, const Predicate& pred) {
  struct Sleeper {
    ManualClock& c;
    Waiter w;
    Sleeper(ManualClock& clock, SteadyTime deadline) : c(clock) {
      w.deadline = deadline;
      {
        std::lock_guard<std::mutex> l(c.waitersMu_);
        w.next = c.waiters_;
        if (c.waiters_) c.waiters_->prev = &w;
        c.waiters_ = &w;
      }
      ++c.sleepers_;
    }
    ~Sleeper() {
      --c.sleepers_;
      std::lock_guard<std::mutex> l(c.waitersMu_);
      if (w.prev) {
        w.prev->next = w.next;
      } else {
        c.waiters_ = w.next;
      }
      if (w.next) w.next->prev = w.prev;
    }
  } sleeper(*this, deadline);
  for (;;) {
    if (pred()) return true;
    if (stop.stop_requested() || Now() >= deadline) return false;
    if (cv.wait_for(lock, stop, kManualRecheck, pred)) return true;
  }
}

void ManualClock::Advance(Duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  steadyNs_ += ns;
  wallOffsetNs_ += ns;
}

void ManualClock::SetWallTime(WallTime t) {
  wallOffsetNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() - wallStartNs_;
}

bool ManualClock::AwaitDeadline(SteadyTime deadline, std::chrono::milliseconds realTimeout) const {
  const auto until = std::chrono::steady_clock::now() + realTimeout;
  for (;;) {
    {
      std::lock_guard<std::mutex> l(waitersMu_);
      for (const Waiter* w = waiters_; w; w = w->next)
        if (w->deadline == deadline) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
}

bool ManualClock::AwaitSleepers(int n, std::chrono::milliseconds realTimeout) const {
  const auto until = std::chrono::steady_clock::now() + realTimeout;
  while (sleepers_.load() < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace manless
