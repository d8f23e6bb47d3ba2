#include "controller/cycle_monitor.h"

namespace manless {

using namespace std::chrono_literals;

namespace {
// How long Start lets a running monitor take to stop before it asks again.
constexpr auto kRegenerateWait = 200ms;
}  // namespace

CycleMonitor::CycleMonitor(Logger log, std::function<bool()> loop1Occupied, std::function<void(int64_t)> alarm,
                           int64_t timeoutSeconds, Clock& clock, std::chrono::milliseconds recheck)
    : log_(std::move(log)),
      loop1Occupied_(std::move(loop1Occupied)),
      alarm_(std::move(alarm)),
      clock_(clock),
      recheck_(recheck.count() > 0 ? recheck : kDefaultRecheck),
      timeout_(timeoutSeconds) {}

CycleMonitor::~CycleMonitor() { Shutdown(); }

void CycleMonitor::Start() {
  std::lock_guard<std::mutex> starting(startMu_);
  std::unique_lock<std::mutex> l(mu_);
  while (running_ && !shutdown_) {
    cv_.wait(l, [&] { return !stopSignal_ || !running_ || shutdown_; });
    if (running_ && !shutdown_ && !stopSignal_) {
      stopSignal_ = "regenerate";
      cv_.notify_all();
    }
    (void)clock_.WaitFor("cycle.regenerate", l, cv_, {}, kRegenerateWait, [&] { return !running_ || shutdown_; });
  }
  if (shutdown_) return;
  // A stop request that reached no monitor belongs to an earlier vehicle.
  stopSignal_.reset();
  notified_ = false;
  running_ = true;
  const int64_t timeout = timeout_.load();
  const Clock::SteadyTime deadline = clock_.Now() + std::chrono::seconds(timeout);
  l.unlock();
  if (!tasks_.Spawn([this, deadline, timeout](std::stop_token) { run(deadline, timeout); })) {
    // No task will ever end this monitor: roll it back, or every later
    // Start would wait for it.
    log_->Error("cycle monitor task could not start");
    l.lock();
    running_ = false;
    cv_.notify_all();
  }
}

void CycleMonitor::run(Clock::SteadyTime deadline, int64_t timeout) {
  log_->Info("generate cycle monitor");
  std::string reason;
  bool alarmed = false;
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (shutdown_) {
      reason = "shutdown";
      break;
    }
    if (!loop1Occupied_()) {
      reason = "loop 1 no vehicle";
      break;
    }
    if (stopSignal_) {
      reason = std::move(*stopSignal_);
      stopSignal_.reset();
      break;
    }
    const Clock::SteadyTime now = clock_.Now();
    if (!alarmed && now >= deadline) {
      alarmed = true;
      l.unlock();
      if (alarm_) alarm_(timeout);
      l.lock();
      continue;
    }
    Clock::SteadyTime wake = now + recheck_;
    if (!alarmed && deadline < wake) wake = deadline;
    (void)clock_.WaitUntil("cycle.monitor", l, cv_, {}, wake,
                           [&] { return notified_ || stopSignal_.has_value() || shutdown_; });
    notified_ = false;
  }
  l.unlock();
  log_->Infof("cycle monitor stopped because %s", reason);
  l.lock();
  running_ = false;
  cv_.notify_all();
}

void CycleMonitor::Stop(const std::string& reason) {
  if (!running_) {
    log_->Warn("try to stop monitor, but there is no cycle monitor running");
    return;
  }
  log_->Infof("stopping cycle monitor with: %s", reason);
  {
    std::lock_guard<std::mutex> l(mu_);
    // The queue holds one request; a further one is dropped. A request that
    // arrives just after the monitor ended is discarded by the next Start.
    if (!stopSignal_) stopSignal_ = reason;
  }
  cv_.notify_all();
}

void CycleMonitor::Notify() {
  {
    std::lock_guard<std::mutex> l(mu_);
    notified_ = true;
  }
  cv_.notify_all();
}

void CycleMonitor::Shutdown() {
  {
    std::lock_guard<std::mutex> l(mu_);
    shutdown_ = true;
  }
  cv_.notify_all();
  // The group counts a task until it has returned, so the monitor may go
  // once this returns.
  tasks_.StopAndWait();
}

}  // namespace manless
