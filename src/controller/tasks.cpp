#include "controller/tasks.h"


namespace manless {

bool Tasks::Guard::Enter() {
  std::lock_guard<std::mutex> l(mu);
  if (closed) return false;
  ++active;
  return true;
}

void Tasks::Guard::Leave() {
  std::lock_guard<std::mutex> l(mu);
  if (--active == 0) cv.notify_all();
}

void Tasks::Spawn(std::function<void()> fn) {
  // Counted from now, not from when a thread takes it, so that a wait for
  // idle never misses a task just queued. The count is returned when the
  // job is gone, run or not (dropped by a closing executor).
  if (!guard_->Enter()) return;
  std::shared_ptr<void> entered(nullptr, [guard = guard_](void*) { guard->Leave(); });
  (void)executor_.PostBlocking([entered = std::move(entered), fn = std::move(fn)](std::stop_token) { fn(); });
}

std::function<void()> Tasks::Guarded(std::function<void()> fn) {
  // The callback holds the guard, never the controller: once closed it does nothing.
  return [guard = guard_, fn = std::move(fn)] {
    if (!guard->Enter()) return;
    struct Leave {
      Guard& g;
      ~Leave() { g.Leave(); }
    } leave{*guard};
    fn();
  };
}

bool Tasks::runInside(Guard& guard, const std::function<void()>& fn) {
  if (!guard.Enter()) return false;
  struct Leave {
    Guard& g;
    ~Leave() { g.Leave(); }
  } leave{guard};
  fn();
  return true;
}

bool Tasks::RunGuarded(const std::function<void()>& fn) { return runInside(*guard_, fn); }

std::function<bool(const std::function<void()>&)> Tasks::GuardedRunner() {
  return [guard = guard_](const std::function<void()>& fn) { return runInside(*guard, fn); };
}

bool Tasks::WaitIdle(std::chrono::milliseconds realTimeout) {
  std::unique_lock<std::mutex> l(guard_->mu);
  return guard_->cv.wait_for(l, realTimeout, [&] { return guard_->active == 0; });
}

void Tasks::Close() {
  stop_.request_stop();
  std::unique_lock<std::mutex> l(guard_->mu);
  guard_->closed = true;
  guard_->cv.wait(l, [&] { return guard_->active == 0; });
}

}  // namespace manless
