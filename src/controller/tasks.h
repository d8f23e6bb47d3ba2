// Lifetime of the controller's background work, run on the executor. Every
// task the controller starts, and every callback it hands to a component that runs it on a task of
// its own (GPIO edges, tracking sends), enters the guard first. Closing refuses
// new entries, stops the waits of running tasks and waits for them, so a
// controller can be taken down (tests) without a task touching it afterwards.
// Production never closes it: the controller lives as long as the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "foundation/clock.h"
#include "foundation/executor.h"

namespace manless {

class Tasks {
 public:
  Tasks(Clock& clock, Executor& executor) : clock_(clock), executor_(executor) {}
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  Clock& clock() { return clock_; }
  Executor& executor() { return executor_; }
  // Requested when the controller is taken down.
  std::stop_token StopToken() const { return stop_.get_token(); }

  // Runs `fn` on the executor's blocking lane inside the guard; dropped
  // once closed.
  void Spawn(std::function<void()> fn);
  // `fn` wrapped so that it runs only inside the guard (for callbacks that a
  // component runs on its own task).
  std::function<void()> Guarded(std::function<void()> fn);
  // The same for a callback with arguments.
  template <typename... A>
  std::function<void(A...)> GuardedArgs(std::function<void(A...)> fn) {
    return [guard = guard_, fn = std::move(fn)](A... args) {
      if (!guard->Enter()) return;
      struct Leave {
        Guard& g;
        ~Leave() { g.Leave(); }
      } leave{*guard};
      fn(args...);
    };
  }
  // Runs `fn` now, inside the guard; false (and `fn` not run) once closed.
  bool RunGuarded(const std::function<void()>& fn);
  // The same as a callable that holds the guard itself, for a callback that
  // may be called after the controller (and this object) are gone.
  std::function<bool(const std::function<void()>&)> GuardedRunner();

  // Waits `d` on the controller's clock; false when the controller is taken
  // down first.
  bool SleepFor(Clock::WaitName name, Clock::Duration d) { return clock_.SleepFor(name, stop_.get_token(), d); }

  // True once no task is inside (tests wait for prompts and alerts).
  bool WaitIdle(std::chrono::milliseconds realTimeout);
  // Refuses new tasks, stops waits and waits until every task started here
  // has ended or been dropped.
  void Close();

 private:
  // Shared with the callbacks handed out, which may outlive the controller.
  struct Guard {
    std::mutex mu;
    std::condition_variable cv;
    int active = 0;
    bool closed = false;
    bool Enter();
    void Leave();
  };
  static bool runInside(Guard& guard, const std::function<void()>& fn);

  Clock& clock_;
  Executor& executor_;
  std::stop_source stop_;
  std::shared_ptr<Guard> guard_ = std::make_shared<Guard>();
};

}  // namespace manless
