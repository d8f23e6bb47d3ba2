// A job that comes round every so often (a log sweep, a token renewal, the
// display mode check) without a thread of its own: between rounds it is one
// entry in the executor's timers, and each round runs on the blocking lane.
// The next round is due one period after the last one ended, so a slow round
// never piles up behind itself.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "foundation/clock.h"
#include "foundation/executor.h"

namespace manless {

class PeriodicJob {
 public:
  using Round = std::function<void(std::stop_token)>;
  struct Options {
    // The first round at once instead of one period after the start.
    bool runAtOnce = false;
  };

  // `name` names the wait between rounds on the executor's clock (a string
  // literal), so a test with a manual clock sees it.
  PeriodicJob(Executor& executor, Clock::WaitName name, Clock::Duration period, Round round, Options options);
  PeriodicJob(Executor& executor, Clock::WaitName name, Clock::Duration period, Round round)
      : PeriodicJob(executor, name, period, std::move(round), Options{}) {}
  // Stops.
  ~PeriodicJob();
  PeriodicJob(const PeriodicJob&) = delete;
  PeriodicJob& operator=(const PeriodicJob&) = delete;

  // No round starts after it; a round under way gets its stop token and is
  // waited for, unless Stop is called from that round. Idempotent.
  void Stop();

  // Rounds that have ended (tests).
  int Rounds() const;

 private:
  struct State;
  static void schedule(const std::shared_ptr<State>& state);
  static void start(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace manless
