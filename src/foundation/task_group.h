// The background tasks of one owner (a maintenance unit, the card session),
// run on the executor's blocking lane. Every task gets the group's stop token
// and ends its waits when it is triggered; the owner waits for its tasks on
// destruction (keep the group its last member), so a task never outlives
// what it works on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "foundation/executor.h"

namespace manless {

class TaskGroup {
 public:
  explicit TaskGroup(Executor& executor = ProcessExecutor()) : executor_(executor) {}
  ~TaskGroup() { StopAndWait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Queues `fn`; refused (false) once the group stops or the executor closes.
  bool Spawn(std::function<void(std::stop_token)> fn) {
    {
      std::lock_guard<std::mutex> l(state_->mu);
      if (state_->stop.stop_requested()) return false;
      ++state_->running;
    }
    // The count drops when the last copy of the job goes, whether it ran or
    // the executor dropped it.
    auto done = std::shared_ptr<void>(nullptr, [state = state_](void*) {
      std::lock_guard<std::mutex> l(state->mu);
      --state->running;
      state->cv.notify_all();
    });
    return executor_.PostBlocking(
        [done = std::move(done), token = state_->stop.get_token(), fn = std::move(fn)](std::stop_token) { fn(token); });
  }

  std::stop_token Token() const { return state_->stop.get_token(); }

  void StopAndWait() {
    state_->stop.request_stop();
    std::unique_lock<std::mutex> l(state_->mu);
    state_->cv.wait(l, [&] { return state_->running == 0; });
  }

  // Waits, in real time, until no task runs; false when `timeout` passed first.
  bool WaitIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(state_->mu);
    return state_->cv.wait_for(l, timeout, [&] { return state_->running == 0; });
  }

  // True once no task runs (tests).
  bool Idle() const {
    std::lock_guard<std::mutex> l(state_->mu);
    return state_->running == 0;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    std::stop_source stop;
  };
  Executor& executor_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace manless
