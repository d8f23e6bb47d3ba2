// Lifetime of the controller's background work. Every task the controller
// starts, and every callback it hands to a component that runs it on a task of
// its own (GPIO edges, tracking sends), enters the guard first. Closing the
// guard refuses new entries and waits for the running ones, so a controller
// can be taken down (tests) without a task touching it afterwards. Production
// never closes it: the controller lives as long as the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace manless {

class TaskGuard {
 public:
  // False once the guard is closed: the caller must not run.
  bool Enter();
  void Leave();
  // Refuses new entries and waits until every entered task has left.
  void Close();
  // Waits until no task is inside (true) or the time-out passed (false).
  bool WaitIdle(std::chrono::milliseconds timeout);

  // Leaves on every way out of a scope that entered.
  class Scope {
   public:
    explicit Scope(TaskGuard& guard) : guard_(guard), entered_(guard.Enter()) {}
    ~Scope() {
      if (entered_) guard_.Leave();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    bool Entered() const { return entered_; }

   private:
    TaskGuard& guard_;
    bool entered_;
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;
  bool closed_ = false;
};

// Waits `d` unless `stop` is requested first; false when stopped.
bool SleepFor(std::stop_token stop, std::chrono::milliseconds d);

}  // namespace manless
