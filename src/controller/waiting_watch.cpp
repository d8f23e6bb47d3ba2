/*
 * The handle and the watch task meet in a shared State: Signal sets its flag and wakes the task,
 * which otherwise alerts after every full period.
 */
#include "controller/waiting_watch.h"

namespace manless {

void WaitingWatch::Signal() {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> l(state_->mu);
    state_->signalled = true;
  }
  state_->cv.notify_all();
  state_.reset();
}

void WaitingWatch::Watch(const std::shared_ptr<State>& state, Clock::Duration period, Clock& clock,
                         std::stop_token stop, std::stop_token cycleEnded, const std::function<void()>& onTimeout) {
  std::stop_callback wake(cycleEnded, [&] {
    std::lock_guard<std::mutex> l(state->mu);
    state->cv.notify_all();
  });
  // Locked after the callback is registered: if the cycle has already ended, the callback runs
  // inside its constructor and takes this same mutex.
  std::unique_lock<std::mutex> l(state->mu);
  auto over = [&] { return state->signalled || cycleEnded.stop_requested(); };
  // Without a period there is nothing to time out: wait for the end alone.
  const Clock::Duration round = period.count() > 0 ? period : std::chrono::hours(24);
  for (;;) {
    if (clock.WaitFor("waiting.watch", l, state->cv, stop, round, over)) return;
    if (stop.stop_requested()) return;
    if (period.count() <= 0) continue;
    // Released during the alert, so that Signal does not have to wait for onTimeout to finish.
    l.unlock();
    if (onTimeout) onTimeout();
    l.lock();
  }
}

}  // namespace manless
