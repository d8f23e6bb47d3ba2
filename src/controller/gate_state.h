// The one owner of the gate's shared state: the gate flags, the three vehicle
// records, the passage record and the parameter records. Every flow reads and
// writes them through here. The records are private: each is read and
// changed only through a function that takes its lock (Read, Update,
// Snapshot, UpdateTracking), and the parameter records are published as
// immutable snapshots so a reader on another thread never sees half an update.
//
// It also keeps the vehicle cycle guard: every step of a passage records the
// cycle it started under (a Cycle) and stores a result, writes a step state,
// claims a step or completes only through the functions below that check the
// cycle in the same step (Claim, Complete, UpdateTransaction, SetStepState).
// The reset ends the cycle (EndCycle): the records are emptied, the number
// advances and the cycle's in-flight cloud and display calls are cancelled
// through its stop token.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/flag.h"
#include "foundation/gate_params.h"
#include "foundation/gate_params_store.h"
#include "foundation/logger.h"
#include "foundation/transaction.h"

namespace manless {

// A vehicle cycle as a step saw it when it started.
struct Cycle {
  uint64_t id = 0;
  std::stop_token stop;  // requested when the cycle ends
};

class GateState {
 public:
  GateState() = default;
  GateState(const GateState&) = delete;
  GateState& operator=(const GateState&) = delete;

  // The logger of the guard's "dropped" lines.
  void SetLogger(Logger log) { log_ = std::move(log); }

  Flag& flag() { return flag_; }

  // The three vehicle records: the vehicle at the gate, the card payment
  // kept aside for it at an exit gate, and the record the exit receipt
  // prints from. Each is read and changed only under its own lock, through
  // the functions below; `f` runs with the lock held, so it must not call
  // back into the same record.
  enum class Record { Vehicle, CardPayment, Receipt };
  template <class F>
  decltype(auto) Read(Record r, F&& f) {
    Transaction& t = record(r);
    std::lock_guard<std::mutex> l(t.mu);
    return std::forward<F>(f)(static_cast<const TransactionData&>(t));
  }
  template <class F>
  decltype(auto) Update(Record r, F&& f) {
    Transaction& t = record(r);
    std::lock_guard<std::mutex> l(t.mu);
    return std::forward<F>(f)(t);
  }
  TransactionData Snapshot(Record r) { return record(r).Snapshot(); }
  // Empties a record but its TID and MID.
  void Reset(Record r) { record(r).Reset(); }
  bool LprDetected() { return transaction_.GetIsLprDetected(); }

  // The passage record, under its lock (SendTracking is called inside `f`).
  template <class F>
  decltype(auto) UpdateTracking(F&& f) {
    std::lock_guard<std::mutex> l(tracking_.mu);
    return std::forward<F>(f)(tracking_);
  }
  // Starts a new passage record (takes the lock itself).
  void ResetTracking() { tracking_.Reset(); }
  void SetTrackingLogger(Logger log) { tracking_.SetLogger(std::move(log)); }

  // Parameter records: a consistent snapshot each call. Take one snapshot
  // per decision rather than reading field by field across calls.
  std::shared_ptr<const GateParams> params() const { return params_.Get(); }
  std::shared_ptr<const Gate> gate() const { return params_.GetGate(); }
  std::shared_ptr<const Pinout> pinout() const { return params_.GetPinout(); }
  // Replaces both records (start-up).
  void SetParameters(Gate gate, Pinout pinout) { params_.Set(GateParams{std::move(gate), std::move(pinout)}); }
  // Copies, changes and publishes when `change` returns true; writers are
  // serialised. Returns the snapshot in force afterwards.
  std::shared_ptr<const GateParams> UpdateParameters(const std::function<bool(GateParams&)>& change) {
    return params_.Update(change);
  }
  void UpdateParameters(const std::function<void(Gate&, Pinout&)>& change) {
    (void)params_.Update([&](GateParams& p) {
      change(p.gate, p.pinout);
      return true;
    });
  }

  // Seconds the controller waits for a cloud answer before it tells the
  // driver to press the help button (the `timeout` of config.yaml).
  int64_t serverTimeoutTime() const { return serverTimeoutTime_; }
  void SetServerTimeoutTime(int64_t seconds) { serverTimeoutTime_ = seconds; }

  // --- The vehicle cycle guard ---

  // The cycle running now.
  Cycle CurrentCycle();
  // Claims a once-per-vehicle step; the cycle it was claimed in, or nothing
  // when the step is taken. For the step that starts a vehicle's work.
  std::optional<Cycle> Claim(Flag::Step step);
  // Claims a step for the vehicle of `cycle`: Taken when another path holds
  // it, CycleEnded (logged as dropped) when that vehicle's cycle is over, so
  // a late path never takes the next vehicle's step.
  Flag::ClaimResult Claim(Flag::Step step, const Cycle& cycle, std::string_view name);
  // Marks the transaction of `cycle` complete, checked against the cycle
  // under the flags' lock; false (logged as dropped) once it has ended.
  bool Complete(const Cycle& cycle, std::string_view name);
  // True while `cycle` is still the current one. Otherwise logs once per call
  // "<step>: vehicle cycle N has ended, result dropped" and returns false.
  bool InCycle(const Cycle& cycle, std::string_view step);
  // Changes the vehicle record only while `cycle` is current (checked with
  // the record's lock held, so a reset cannot slip in between).
  bool UpdateTransaction(const Cycle& cycle, std::string_view step, const std::function<void(Transaction&)>& change);
  // The same, only while step `which` is still in state `expected`: a step
  // that another path has settled meanwhile (an operator's plate over the
  // plate check's) leaves the record alone.
  bool UpdateTransactionIfStep(const Cycle& cycle, std::string_view step, Flag::Step which, State expected,
                               const std::function<void(Transaction&)>& change);
  // Empties `r` only while `cycle` is current (a late completion never
  // empties the next vehicle's record).
  bool ResetInCycle(Record r, const Cycle& cycle);
  // Writes a step state only while `cycle` is current.
  bool SetStepState(const Cycle& cycle, std::string_view step, Flag::Step which, State value);
  // Ends the cycle: empties the vehicle record and the card payment kept
  // aside, resets the flags (which advances the number), all under the
  // records' locks so nothing of this cycle is written after it, and cancels
  // the calls started under it. Returns the new cycle.
  Cycle EndCycle();
  // The same for an operator's command, unless an entry or exit is being
  // registered or a card debited: then nothing changes and the reason is
  // returned.
  Flag::Busy EndCycleUnlessBusy();

 private:
  Transaction& record(Record r) {
    switch (r) {
      case Record::Vehicle: return transaction_;
      case Record::CardPayment: return tempTransaction_;
      case Record::Receipt: break;
    }
    return tempTransactionTicket_;
  }
  Cycle cycleFor(uint64_t id);
  void dropped(const Cycle& cycle, std::string_view step);
  // Empties the vehicle and card-payment records and resets the flags with
  // `reset`, in the lock order of UpdateTransaction (records, then flags).
  Flag::Busy endCycle(const std::function<Flag::Busy()>& reset);

  Logger log_;
  Flag flag_;
  Transaction transaction_;
  Transaction tempTransaction_;
  Transaction tempTransactionTicket_;
  LifeCycleTracking tracking_;
  int64_t serverTimeoutTime_ = 0;

  GateParamsStore params_;

  std::mutex cycleMu_;  // the cycle number and its stop source change together
  std::stop_source cycleStop_;
};

}  // namespace manless
