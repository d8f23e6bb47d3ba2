/*
 * Counts the tasks that have entered under one mutex, so that Close can refuse newcomers and then
 * sleep until the count is back at zero.
 */
#include "controller/task_guard.h"

namespace manless {

bool TaskGuard::Enter() {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return false;
  ++active_;
  return true;
}

void TaskGuard::Leave() {
  std::lock_guard<std::mutex> l(mu_);
  if (--active_ == 0) cv_.notify_all();
}

void TaskGuard::Close() {
  std::unique_lock<std::mutex> l(mu_);
  closed_ = true;
  cv_.wait(l, [&] { return active_ == 0; });
}

bool TaskGuard::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return active_ == 0; });
}

bool SleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> l(mu);
  // The predicate is constantly false, so a wake-up without a stop request goes back to waiting
  // for the rest of the time.
  cv.wait_for(l, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace manless
