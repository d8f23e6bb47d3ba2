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

void WaitingWatch::Watch(const std::shared_ptr<State>& state, std::chrono::milliseconds period,
                         std::stop_token stop, const std::function<void()>& onTimeout) {
  std::unique_lock<std::mutex> l(state->mu);
  if (period.count() <= 0) {
    state->cv.wait(l, stop, [&] { return state->signalled; });
    return;
  }
  for (;;) {
    if (state->cv.wait_for(l, stop, period, [&] { return state->signalled; })) return;
    if (stop.stop_requested()) return;
    l.unlock();
    if (onTimeout) onTimeout();
    l.lock();
  }
}

}  // namespace manless
