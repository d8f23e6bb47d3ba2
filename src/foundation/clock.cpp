/*
 * Supplies the real clock and the interruptible sleep. RealClock hands its waits straight to the
 * standard condition variable, while SleepFor is built on WaitFor, so a sleep also runs on
 * whichever clock it is called on.
 */
#include "foundation/clock.h"

namespace manless {

namespace {

class RealClock final : public Clock {
 public:
  SteadyTime Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  bool WaitUntil(WaitName, std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 std::stop_token stop, SteadyTime deadline, const Predicate& pred) override {
    return cv.wait_until(lock, stop, deadline, pred);
  }
};

}  // namespace

// The mutex and condition variable are private to the call and the predicate stays false, so just
// the deadline or a stop ends the wait.
bool Clock::SleepFor(WaitName name, std::stop_token stop, Duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> l(mu);
  (void)WaitFor(name, l, cv, stop, d, [] { return false; });
  return !stop.stop_requested();
}

Clock& SystemClock() {
  static RealClock* clock = new RealClock();  // never freed: tasks may outlive statics
  return *clock;
}

}  // namespace manless
