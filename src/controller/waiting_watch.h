// The waiting watch: while the controller waits for a slow cloud answer made
// for the driver (plate check, rate check, exit report), it tells the driver
// to press the help button each time the server time-out passes without the
// answer. The caller holds a WaitingWatch and signals it when the answer came;
// dropping the handle signals too, so every way out ends the watch.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "foundation/clock.h"

namespace manless {

class WaitingWatch {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    bool signalled = false;
  };

  WaitingWatch() = default;
  explicit WaitingWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  WaitingWatch(WaitingWatch&& other) noexcept = default;
  WaitingWatch& operator=(WaitingWatch&& other) noexcept {
    if (this != &other) {
      Signal();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  WaitingWatch(const WaitingWatch&) = delete;
  WaitingWatch& operator=(const WaitingWatch&) = delete;
  ~WaitingWatch() { Signal(); }

  // The answer came: the watch ends at once. Further calls do nothing.
  void Signal();

  // The body of the watch task: calls `onTimeout` each time `period` passes
  // on `clock` without a signal; returns on the signal or when `stop` or
  // `cycleEnded` is requested. A period of zero or less never alerts (there
  // is no time-out to wait for).
  static void Watch(const std::shared_ptr<State>& state, Clock::Duration period, Clock& clock,
                    std::stop_token stop, std::stop_token cycleEnded, const std::function<void()>& onTimeout);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace manless
