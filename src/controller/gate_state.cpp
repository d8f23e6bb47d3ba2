#include "controller/gate_state.h"

#include <utility>

namespace manless {

Cycle GateState::cycleFor(uint64_t id) {
  std::lock_guard<std::mutex> l(cycleMu_);
  if (flag_.IsCycle(id)) return Cycle{id, cycleStop_.get_token()};
  // Claimed just before a reset: the cycle is already over.
  std::stop_source ended;
  ended.request_stop();
  return Cycle{id, ended.get_token()};
}

Cycle GateState::CurrentCycle() {
  std::lock_guard<std::mutex> l(cycleMu_);
  return Cycle{flag_.CycleId(), cycleStop_.get_token()};
}

std::optional<Cycle> GateState::Claim(Flag::Step step) {
  uint64_t id = 0;
  if (!flag_.Claim(step, &id)) return std::nullopt;
  return cycleFor(id);
}

void GateState::dropped(const Cycle& cycle, std::string_view step) {
  if (log_) log_->Warnf("%s: vehicle cycle %d has ended, result dropped", std::string(step), cycle.id);
}

bool GateState::InCycle(const Cycle& cycle, std::string_view step) {
  if (flag_.IsCycle(cycle.id)) return true;
  dropped(cycle, step);
  return false;
}

bool GateState::UpdateTransaction(const Cycle& cycle, std::string_view step,
                                  const std::function<void(Transaction&)>& change) {
  {
    // Record first, then the flags: the reset never holds the flags' lock
    // while it takes the record's.
    std::lock_guard<std::mutex> l(transaction_.mu);
    if (flag_.IsCycle(cycle.id)) {
      change(transaction_);
      return true;
    }
  }
  dropped(cycle, step);
  return false;
}

bool GateState::SetStepState(const Cycle& cycle, std::string_view step, Flag::Step which, State value) {
  if (flag_.SetStepStateInCycle(cycle.id, which, value)) return true;
  dropped(cycle, step);
  return false;
}

Cycle GateState::EndCycle() {
  std::lock_guard<std::mutex> l(cycleMu_);
  std::stop_source ended = std::exchange(cycleStop_, std::stop_source());
  // The cycle moves on before its calls are cancelled: a call that returns
  // from the cancel finds its cycle over, never still current.
  flag_.Reset();
  ended.request_stop();
  return Cycle{flag_.CycleId(), cycleStop_.get_token()};
}

}  // namespace manless
