#include "controller/gate_state.h"

namespace manless {

std::shared_ptr<const Gate> GateState::gate() const {
  std::lock_guard<std::mutex> l(paramsMu_);
  return gate_;
}

std::shared_ptr<const Pinout> GateState::pinout() const {
  std::lock_guard<std::mutex> l(paramsMu_);
  return pinout_;
}

void GateState::SetParameters(Gate gate, Pinout pinout) {
  auto g = std::make_shared<const Gate>(std::move(gate));
  auto p = std::make_shared<const Pinout>(std::move(pinout));
  std::lock_guard<std::mutex> w(paramsWriteMu_);
  std::lock_guard<std::mutex> l(paramsMu_);
  gate_ = std::move(g);
  pinout_ = std::move(p);
}

void GateState::UpdateParameters(const std::function<void(Gate&, Pinout&)>& change) {
  std::lock_guard<std::mutex> w(paramsWriteMu_);
  Gate g = *gate();
  Pinout p = *pinout();
  change(g, p);
  auto gp = std::make_shared<const Gate>(std::move(g));
  auto pp = std::make_shared<const Pinout>(std::move(p));
  std::lock_guard<std::mutex> l(paramsMu_);
  gate_ = std::move(gp);
  pinout_ = std::move(pp);
}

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
  cycleStop_.request_stop();
  cycleStop_ = std::stop_source();
  flag_.Reset();
  return Cycle{flag_.CycleId(), cycleStop_.get_token()};
}

}  // namespace manless
