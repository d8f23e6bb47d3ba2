// Gate flags: the process-wide state of the gate and of the current vehicle's
// steps. Every accessor takes the mutex for exactly one read or write; a step
// that must run once per vehicle is claimed by test-and-set under it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "foundation/clock.h"

namespace manless {

enum State : int { StateIdle = 0, StateInProcess = 1, StateDone = 2 };

// The gate's lock, from its "gate_lock_state" parameter or an operator
// ("lock", "unlock"): a locked gate stands open. Invalid stands for any other
// text, which the gate parameters keep for the log.
enum class GateLock { Invalid, Lock, Unlock };

inline GateLock ParseGateLock(std::string_view text) {
  if (text == "lock") return GateLock::Lock;
  if (text == "unlock") return GateLock::Unlock;
  return GateLock::Invalid;
}

inline const char* GateLockText(GateLock lock) {
  switch (lock) {
    case GateLock::Lock: return "lock";
    case GateLock::Unlock: return "unlock";
    case GateLock::Invalid: break;
  }
  return "";
}

// Where the barrier arm was last sent or seen. Unknown only before start-up
// sets it; its text ("" then) is what logs and the gate-state answer show.
enum class GatePosition { Unknown, Opening, Opened, Closing, Closed };

inline const char* GatePositionText(GatePosition p) {
  switch (p) {
    case GatePosition::Opening: return "opening";
    case GatePosition::Opened: return "opened";
    case GatePosition::Closing: return "closing";
    case GatePosition::Closed: return "closed";
    case GatePosition::Unknown: break;
  }
  return "";
}

struct HardwareState {
  bool NFCScannerState = true;
  bool QRScannerState = true;
  bool EmoneyScannerState = true;
  bool PrinterState = true;
  bool EmergencyButtonState = true;
  bool TicketButtonState = true;
  bool IntercomState = false;
  bool MonitorState = true;
  bool SpeakerState = true;
  bool VSMState = false;
};

class Flag {
 public:
#define MANLESS_FLAG_FIELD(Type, Get, Set, field) \
  Type Get() {                                     \
    std::lock_guard<std::mutex> l(mu_);            \
    return field;                                  \
  }                                                \
  void Set(Type v) {                               \
    std::lock_guard<std::mutex> l(mu_);            \
    field = v;                                     \
  }

  MANLESS_FLAG_FIELD(bool, GetParkingRateChecked, SetParkingRateChecked, rateChecked_)
  MANLESS_FLAG_FIELD(bool, GetTransactionStatus, SetTransactionStatus, transactionSuccess_)
  MANLESS_FLAG_FIELD(bool, GetPrintedStatus, SetPrintedStatus, printed_)
  MANLESS_FLAG_FIELD(GateLock, GetGateLockState, SetGateLockState, gateLockState_)
  MANLESS_FLAG_FIELD(bool, GetLPRCheckedStatus, SetLPRCheckedStatus, lprChecked_)
  MANLESS_FLAG_FIELD(GatePosition, GetGatePosition, SetGatePosition, gatePosition_)
  MANLESS_FLAG_FIELD(int, GetCheckParkingRateErrorCode, SetCheckParkingRateErrorCode, checkParkingRateErrorCode_)
  MANLESS_FLAG_FIELD(State, GetCheckLprState, SetCheckLprState, checkLprState_)
  MANLESS_FLAG_FIELD(State, GetCheckParkingRateState, SetCheckParkingRateState, checkParkingRateState_)
  MANLESS_FLAG_FIELD(State, GetGateInState, SetGateInState, gateInState_)
  MANLESS_FLAG_FIELD(State, GetGateOutState, SetGateOutState, gateOutState_)
  MANLESS_FLAG_FIELD(State, GetLoop1FallState, SetLoop1FallState, loop1FallState_)
  MANLESS_FLAG_FIELD(State, GetLoop1RiseState, SetLoop1RiseState, loop1RiseState_)
  MANLESS_FLAG_FIELD(State, GetLoop2FallState, SetLoop2FallState, loop2FallState_)
  MANLESS_FLAG_FIELD(State, GetLoop2RiseState, SetLoop2RiseState, loop2RiseState_)
  MANLESS_FLAG_FIELD(std::string, GetAskHelpType, SetAskHelpType, askHelpType_)
  MANLESS_FLAG_FIELD(bool, GetNFCScannerState, SetNFCScannerState, hw_.NFCScannerState)
  MANLESS_FLAG_FIELD(bool, GetQRScannerState, SetQRScannerState, hw_.QRScannerState)
  MANLESS_FLAG_FIELD(bool, GetEmoneyScannerState, SetEmoneyScannerState, hw_.EmoneyScannerState)
  MANLESS_FLAG_FIELD(bool, GetPrinterState, SetPrinterState, hw_.PrinterState)
  MANLESS_FLAG_FIELD(bool, GetEmergencyButtonState, SetEmergencyButtonState, hw_.EmergencyButtonState)
  MANLESS_FLAG_FIELD(bool, GetTicketButtonState, SetTicketButtonState, hw_.TicketButtonState)
  MANLESS_FLAG_FIELD(bool, GetIntercomState, SetIntercomState, hw_.IntercomState)
  MANLESS_FLAG_FIELD(bool, GetMonitorState, SetMonitorState, hw_.MonitorState)
  MANLESS_FLAG_FIELD(bool, GetSpeakerState, SetSpeakerState, hw_.SpeakerState)
  MANLESS_FLAG_FIELD(bool, GetVSMState, SetVSMState, hw_.VSMState)
#undef MANLESS_FLAG_FIELD

  // The vehicle cycle: a number that Reset advances. A step records the
  // number it started under and checks it before it acts, so work that ends
  // after the reset never lands on the next vehicle.
  uint64_t CycleId() {
    std::lock_guard<std::mutex> l(mu_);
    return cycle_;
  }
  bool IsCycle(uint64_t id) {
    std::lock_guard<std::mutex> l(mu_);
    return cycle_ == id;
  }

  // The once-per-vehicle steps.
  enum class Step { CheckLpr, CheckParkingRate, GateIn, GateOut };

  // Claimed only from StateIdle; `cycle` (when given) receives the cycle the
  // claim belongs to, read under the same lock.
  bool ClaimCheckLprState(uint64_t* cycle = nullptr) { return claimOnce(checkLprState_, cycle); }
  bool ClaimCheckParkingRateState(uint64_t* cycle = nullptr) { return claimOnce(checkParkingRateState_, cycle); }
  bool ClaimGateInState(uint64_t* cycle = nullptr) { return claimOnce(gateInState_, cycle); }
  bool ClaimGateOutState(uint64_t* cycle = nullptr) { return claimOnce(gateOutState_, cycle); }
  bool Claim(Step step, uint64_t* cycle = nullptr) { return claimOnce(stepField(step), cycle); }

  // Claims a once-per-vehicle step only while `cycle` is still the current
  // one: a step of a vehicle that has left never takes the next one's.
  enum class ClaimResult { Claimed, Taken, CycleEnded };
  ClaimResult ClaimInCycle(uint64_t cycle, Step step) {
    std::lock_guard<std::mutex> l(mu_);
    if (cycle_ != cycle) return ClaimResult::CycleEnded;
    State& s = stepField(step);
    if (s != StateIdle) return ClaimResult::Taken;
    s = StateInProcess;
    return ClaimResult::Claimed;
  }
  // True while `cycle` is current and the step is in state `v`.
  bool IsStepInCycle(uint64_t cycle, Step step, State v) {
    std::lock_guard<std::mutex> l(mu_);
    return cycle_ == cycle && stepField(step) == v;
  }
  // Marks the transaction of `cycle` complete; false once that cycle ended.
  bool CompleteInCycle(uint64_t cycle) {
    std::lock_guard<std::mutex> l(mu_);
    if (cycle_ != cycle) return false;
    transactionSuccess_ = true;
    return true;
  }

  // A card debit runs from the moment the session was handed an amount of
  // `cycle` until its outcome was handled. It outlives the cycle (money may
  // be taken after a vehicle left), so Reset leaves it alone.
  bool BeginDebitInCycle(uint64_t cycle) {
    std::lock_guard<std::mutex> l(mu_);
    if (cycle_ != cycle) return false;
    debitRunning_ = true;
    return true;
  }
  void EndDebit() {
    {
      std::lock_guard<std::mutex> l(mu_);
      debitRunning_ = false;
    }
    debitEnded_.notify_all();
  }
  // Waits on `clock` until no debit runs, at most until `deadline`; true
  // when none runs.
  bool WaitNoDebit(Clock& clock, std::stop_token stop, Clock::SteadyTime deadline) {
    std::unique_lock<std::mutex> l(mu_);
    (void)clock.WaitUntil("flag.debit_end", l, debitEnded_, std::move(stop), deadline,
                          [this] { return !debitRunning_; });
    return !debitRunning_;
  }
  bool DebitRunning() {
    std::lock_guard<std::mutex> l(mu_);
    return debitRunning_;
  }

  // Writes a step's state only while `cycle` is still the current one.
  bool SetStepStateInCycle(uint64_t cycle, Step step, State v) {
    std::lock_guard<std::mutex> l(mu_);
    if (cycle_ != cycle) return false;
    stepField(step) = v;
    return true;
  }
  // The same for the LPR-checked mark.
  bool SetLPRCheckedStatusInCycle(uint64_t cycle, bool v) {
    std::lock_guard<std::mutex> l(mu_);
    if (cycle_ != cycle) return false;
    lprChecked_ = v;
    return true;
  }
  // Edge handlers: refused only while a run is in process.
  bool ClaimLoop1FallState() { return claimEdge(loop1FallState_); }
  bool ClaimLoop1RiseState() { return claimEdge(loop1RiseState_); }
  bool ClaimLoop2FallState() { return claimEdge(loop2FallState_); }
  bool ClaimLoop2RiseState() { return claimEdge(loop2RiseState_); }

  // Sets `printed` and says whether it was clear before.
  bool ClaimPrinted() {
    std::lock_guard<std::mutex> l(mu_);
    if (printed_) return false;
    printed_ = true;
    return true;
  }

  void InitHardwareState() {
    std::lock_guard<std::mutex> l(mu_);
    hw_ = HardwareState{};
  }

  // End of a vehicle cycle: keeps the lock state, position and
  // feature switches.
  // Also starts a new vehicle cycle.
  void Reset() {
    std::lock_guard<std::mutex> l(mu_);
    resetLocked();
  }

  // What keeps an operator's reset from ending the cycle: money that is
  // being taken or reported must first reach its vehicle.
  enum class Busy { None, GateIn, GateOut, Debit };
  // Reset, unless an entry or exit is being registered or a card debited;
  // the test and the reset are one step.
  Busy ResetUnlessBusy() {
    std::lock_guard<std::mutex> l(mu_);
    if (gateInState_ == StateInProcess) return Busy::GateIn;
    if (gateOutState_ == StateInProcess) return Busy::GateOut;
    if (debitRunning_) return Busy::Debit;
    resetLocked();
    return Busy::None;
  }

 private:
  void resetLocked() {
    ++cycle_;
    rateChecked_ = transactionSuccess_ = printed_ = lprChecked_ = false;
    checkParkingRateErrorCode_ = 0;
    checkLprState_ = checkParkingRateState_ = gateInState_ = gateOutState_ = StateIdle;
    askHelpState_ = StateIdle;
    loop1FallState_ = loop1RiseState_ = loop2FallState_ = loop2RiseState_ = StateIdle;
    askHelpType_.clear();
  }

  bool claimOnce(State& s, uint64_t* cycle) {
    std::lock_guard<std::mutex> l(mu_);
    if (s != StateIdle) return false;
    s = StateInProcess;
    if (cycle) *cycle = cycle_;
    return true;
  }
  State& stepField(Step step) {
    switch (step) {
      case Step::CheckLpr: return checkLprState_;
      case Step::CheckParkingRate: return checkParkingRateState_;
      case Step::GateIn: return gateInState_;
      case Step::GateOut: break;
    }
    return gateOutState_;
  }
  bool claimEdge(State& s) {
    std::lock_guard<std::mutex> l(mu_);
    if (s == StateInProcess) return false;
    s = StateInProcess;
    return true;
  }

  std::mutex mu_;
  uint64_t cycle_ = 1;
  bool rateChecked_ = false;
  bool transactionSuccess_ = false;
  bool printed_ = false;
  GateLock gateLockState_ = GateLock::Invalid;
  bool lprChecked_ = false;
  GatePosition gatePosition_ = GatePosition::Unknown;
  int checkParkingRateErrorCode_ = 0;
  State checkLprState_ = StateIdle;
  State checkParkingRateState_ = StateIdle;
  State gateInState_ = StateIdle;
  State gateOutState_ = StateIdle;
  State askHelpState_ = StateIdle;
  State loop1FallState_ = StateIdle;
  State loop1RiseState_ = StateIdle;
  State loop2FallState_ = StateIdle;
  State loop2RiseState_ = StateIdle;
  std::string askHelpType_;
  bool debitRunning_ = false;
  std::condition_variable_any debitEnded_;
  HardwareState hw_;
};

}  // namespace manless
