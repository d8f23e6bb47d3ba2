#include "foundation/periodic_job.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace manless {

struct PeriodicJob::State {
  State(Executor& e, Clock::WaitName n, Clock::Duration p, Round r)
      : executor(e), name(n), period(p), round(std::move(r)) {}

  Executor& executor;
  const Clock::WaitName name;
  const Clock::Duration period;
  const Round round;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::stop_source stop;
  bool stopped = false;
  bool running = false;              // a round is queued or under way
  uint64_t started = 0;              // rounds queued so far
  std::thread::id runner;            // the thread of the round under way
  Executor::TimerId pending = 0;     // the timer of the next round
  int rounds = 0;
};

PeriodicJob::PeriodicJob(Executor& executor, Clock::WaitName name, Clock::Duration period, Round round,
                         Options options)
    : state_(std::make_shared<State>(executor, name, period, std::move(round))) {
  if (options.runAtOnce) {
    start(state_);
  } else {
    std::lock_guard<std::mutex> l(state_->mu);
    schedule(state_);
  }
}

PeriodicJob::~PeriodicJob() { Stop(); }

// state->mu held.
void PeriodicJob::schedule(const std::shared_ptr<State>& state) {
  if (state->stopped) return;
  // The timer holds the state only weakly: a job stopped and gone leaves a
  // timer that finds nothing.
  state->pending = state->executor.Schedule(state->name, state->period,
                                            [weak = std::weak_ptr<State>(state)](std::stop_token stop) {
                                              auto s = weak.lock();
                                              if (!s || stop.stop_requested()) return;
                                              start(s);
                                            });
}

void PeriodicJob::start(const std::shared_ptr<State>& state) {
  uint64_t n;
  {
    std::lock_guard<std::mutex> l(state->mu);
    state->pending = 0;
    if (state->stopped || state->running) return;
    state->running = true;
    n = ++state->started;
  }
  // A round the closing executor drops never runs: its round ends when the
  // last copy of the job goes.
  auto dropped = std::shared_ptr<void>(nullptr, [state, n](void*) {
    {
      std::lock_guard<std::mutex> l(state->mu);
      if (state->started == n) state->running = false;  // unless a later round began
    }
    state->cv.notify_all();
  });
  (void)state->executor.PostBlocking([state, n, dropped = std::move(dropped)](std::stop_token executorStop) {
    {
      std::lock_guard<std::mutex> l(state->mu);
      if (state->stopped || executorStop.stop_requested()) return;
      state->runner = std::this_thread::get_id();
    }
    state->round(state->stop.get_token());
    {
      std::lock_guard<std::mutex> l(state->mu);
      ++state->rounds;
      state->runner = {};
      if (state->started == n) state->running = false;  // unless a later round began
      if (!executorStop.stop_requested()) schedule(state);
    }
    state->cv.notify_all();
  });
}

void PeriodicJob::Stop() {
  Executor::TimerId pending;
  {
    std::lock_guard<std::mutex> l(state_->mu);
    state_->stopped = true;
    pending = state_->pending;
    state_->pending = 0;
  }
  state_->stop.request_stop();
  if (pending) (void)state_->executor.Cancel(pending);
  std::unique_lock<std::mutex> l(state_->mu);
  if (state_->runner == std::this_thread::get_id()) return;
  state_->cv.wait(l, [&] { return !state_->running; });
}

int PeriodicJob::Rounds() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->rounds;
}

}  // namespace manless
