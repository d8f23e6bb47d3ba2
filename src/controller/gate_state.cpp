#include "controller/gate_state.h"

#include <utility>

namespace manless {

namespace {

// Transaction::Reset without its lock (the caller holds it).
void emptyRecord(Transaction& t) {
  std::string tid = std::move(t.TID), mid = std::move(t.MID);
  static_cast<TransactionData&>(t) = TransactionData{};
  t.TID = std::move(tid);
  t.MID = std::move(mid);
}

}  // namespace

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

Flag::ClaimResult GateState::Claim(Flag::Step step, const Cycle& cycle, std::string_view name) {
  const Flag::ClaimResult r = flag_.ClaimInCycle(cycle.id, step);
  if (r == Flag::ClaimResult::CycleEnded) dropped(cycle, name);
  return r;
}

bool GateState::Complete(const Cycle& cycle, std::string_view name) {
  if (flag_.CompleteInCycle(cycle.id)) return true;
  dropped(cycle, name);
  return false;
}

bool GateState::UpdateTransactionIfStep(const Cycle& cycle, std::string_view step, Flag::Step which, State expected,
                                        const std::function<void(Transaction&)>& change) {
  {
    std::lock_guard<std::mutex> l(transaction_.mu);
    if (flag_.IsStepInCycle(cycle.id, which, expected)) {
      change(transaction_);
      return true;
    }
  }
  if (!flag_.IsCycle(cycle.id)) dropped(cycle, step);
  return false;
}

bool GateState::ResetInCycle(Record r, const Cycle& cycle) {
  Transaction& t = record(r);
  std::lock_guard<std::mutex> l(t.mu);
  if (!flag_.IsCycle(cycle.id)) return false;
  emptyRecord(t);
  return true;
}

bool GateState::SetStepState(const Cycle& cycle, std::string_view step, Flag::Step which, State value) {
  if (flag_.SetStepStateInCycle(cycle.id, which, value)) return true;
  dropped(cycle, step);
  return false;
}

Flag::Busy GateState::endCycle(const std::function<Flag::Busy()>& reset) {
  std::lock_guard<std::mutex> l(cycleMu_);
  Flag::Busy busy;
  {
    // Records first, then the flags, as UpdateTransaction takes them: a step
    // of this cycle either stored before the records were emptied or finds
    // its cycle over; a step of the next cycle never sees this one's record.
    std::scoped_lock records(transaction_.mu, tempTransaction_.mu);
    busy = reset();
    if (busy != Flag::Busy::None) return busy;
    emptyRecord(transaction_);
    emptyRecord(tempTransaction_);
  }
  // The cycle moves on before its calls are cancelled: a call that returns
  // from the cancel finds its cycle over, never still current.
  std::stop_source ended = std::exchange(cycleStop_, std::stop_source());
  ended.request_stop();
  return Flag::Busy::None;
}

Cycle GateState::EndCycle() {
  (void)endCycle([this] {
    flag_.Reset();
    return Flag::Busy::None;
  });
  return CurrentCycle();
}

Flag::Busy GateState::EndCycleUnlessBusy() {
  return endCycle([this] { return flag_.ResetUnlessBusy(); });
}

}  // namespace manless
