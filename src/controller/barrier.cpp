// The physical side of a passage: loop and limit-switch handlers, opening and
// closing the barrier with watches on its limit switches, and the cycle
// monitor's alarm.
#include <chrono>

#include "controller/controller.h"
#include "foundation/timeutil.h"
#include "peripherals/audio/prompts.h"

namespace manless {

using namespace std::chrono_literals;

namespace {

// The arm's switches are read this often while a watch waits for them.
constexpr auto kSwitchPeriod = 100ms;

// Marks an edge handler's step done on every way out.
class StepDone {
 public:
  // Build this only after the matching claim has succeeded. A refused handler that built one would
  // mark the step done while the handler that holds the claim is still working on it.
  StepDone(Flag& flag, void (Flag::*set)(State)) : flag_(flag), set_(set) {}
  ~StepDone() { (flag_.*set_)(StateDone); }
  // A copy would run the setter a second time, and the first of the two to go would report the
  // step done too early.
  StepDone(const StepDone&) = delete;
  StepDone& operator=(const StepDone&) = delete;

 private:
  Flag& flag_;
  void (Flag::*set_)(State);
};

}  // namespace

// Without a GPIO handler the loop counts as free, so callers need no null check of their own.
bool Controller::loop1Occupied() const { return gpioHandler && gpioHandler->GetLoop1State(); }

void Controller::monitorStart() {
  if (cycleMonitor) cycleMonitor->Start();
}

void Controller::monitorStop(const std::string& reason) {
  if (cycleMonitor) cycleMonitor->Stop(reason);
}

// Each early return below leaves the vehicle unchecked but still marks the step done through
// `done`, so a later edge can claim it again.
void Controller::loop1FallHandler() {
  if (!flag.ClaimLoop1FallState()) {
    log->Warn("loop 1 fall in processing");
    return;
  }
  StepDone done(flag, &Flag::SetLoop1FallState);

  if (gate.HO && !gpioHandler->GetLimitDownState()) {
    log->Warn("barier not closed");
    return;
  }
  // The loop is read again after the delay to filter bounces: with CheckLprDelay at 500, a contact
  // that is gone after 500 ms starts nothing. A false result from sleepFor ends the handler before
  // that second look.
  if (!sleepFor(std::chrono::milliseconds(gate.CheckLprDelay))) return;
  if (!loop1Occupied()) {
    log->Warn("loop 1 bouncing detected");
    return;
  }
  // One plate check per transaction: a second fall of loop 1 does not start another one while the
  // checked status is set.
  if (flag.GetLPRCheckedStatus()) {
    log->Warn("LPR has been checked, reset gate to retry the transaction");
    return;
  }
  monitorStart();
  generateTrackingCode();
  checkLPR();
}

void Controller::loop1RiseHandler() {
  // The monitor ends on its own when loop 1 is free; tell it now rather than
  // at its next look.
  if (cycleMonitor) cycleMonitor->Notify();
  if (!flag.ClaimLoop1RiseState()) {
    log->Warn("loop 1 rise in processing");
    return;
  }
  StepDone done(flag, &Flag::SetLoop1RiseState);

  std::string id;
  {
    std::lock_guard<std::mutex> l(transaction.mu);
    // The ticket id stands in while there is no transaction id: an empty TransactionId with
    // TicketId "T1" gives "T1". The id is copied under the lock, so the API call below runs
    // without holding it.
    id = transaction.TransactionId.empty() ? transaction.TicketId : transaction.TransactionId;
  }
  // The transaction status decides what leaving loop 1 means: set, the passage is reported to the
  // API; not set, the cycle is reset.
  if (flag.GetTransactionStatus()) {
    (void)apiClient->GateResponse(gate.Type, id);
  } else {
    // The vehicle left without completing.
    resetControl();
  }
}

void Controller::loop2FallHandler() {
  if (!flag.ClaimLoop2FallState()) {
    log->Warn("loop 2 fall in processing");
    return;
  }
  StepDone done(flag, &Flag::SetLoop2FallState);

  // The lock is held from the Order check to the sending, so another handler cannot change the
  // record between the milestone and its report. The helpers ending in Locked rely on the caller
  // holding it.
  std::lock_guard<std::mutex> l(tracking.mu);
  // Order 0 means no tracking code is in use yet, so an edge that comes without an earlier step
  // still gets a code to report under.
  if (tracking.Order == 0) newTrackingCodeLocked();
  reachMilestoneLocked(4);
  tracking.Description.clear();
  tracking.SendTracking();
}

void Controller::loop2RiseHandler() {
  if (!flag.ClaimLoop2RiseState()) {
    log->Warn("loop 2 rise in processing");
    return;
  }
  StepDone done(flag, &Flag::SetLoop2RiseState);

  {
    std::lock_guard<std::mutex> l(tracking.mu);
    if (tracking.Order == 0) newTrackingCodeLocked();
    reachMilestoneLocked(5);
    tracking.TimeOut = std::chrono::system_clock::now();
    bool anomaly = false;
    // A single unreached step is enough: true, true, false, true, true gives anomaly true.
    for (bool reached : tracking.OrderBool) anomaly = anomaly || !reached;
    tracking.Description = Sprintf("duration: %s, anomaly: %v", tracking.GetDuration(), anomaly);
    tracking.SendTracking();
  }
  tracking.Reset();
  tempTransactionTicket.Reset();

  const std::string lockState = flag.GetGateLockState();
  // Only "unlock" closes the barrier. With "lock" it stays as it is, and so it does with an
  // unknown text, which is logged as an error.
  if (lockState == "lock") {
    log->Warn("gate in lock state");
  } else if (lockState == "unlock") {
    spawn([this] { closeGate(); });
  } else {
    log->Errorf("%s is invalid gate lock state", lockState);
  }
}

void Controller::limitTopFallHandler() {
  const int64_t limit = gate.MaxOpenedGateDuration;
  // The watch can wait for the whole open duration, so it gets a task of its own and the handler
  // goes on to the tracking at once.
  spawn([this, limit] { closeGateHelp(limit); });
  flag.SetGatePosition("opened");

  std::lock_guard<std::mutex> l(tracking.mu);
  if (tracking.Order == 0) newTrackingCodeLocked();
  reachMilestoneLocked(3);
  tracking.Description.clear();
  tracking.SendTracking();
}

void Controller::limitTopRiseHandler() {}

void Controller::limitDownFallHandler() {
  flag.SetGatePosition("closed");

  bool isMember, isMembership;
  std::string id, inDateLocal;
  {
    // The member details are copied before resetControl runs further down, and the spawned call
    // works on these copies rather than on the live transaction.
    std::lock_guard<std::mutex> l(transaction.mu);
    isMember = transaction.IsMember;
    isMembership = transaction.IsMembership;
    id = transaction.TransactionId.empty() ? transaction.TicketId : transaction.TransactionId;
    inDateLocal = transaction.InDateLocal;
  }
  if (isMember && isMembership) {
    log->Info("member lock trigger");
    spawn([this, id, inDateLocal] {
      if (Error err = apiClient->MemberLock(id, inDateLocal, gate.GateID))
        log->Errorf("member lock trigger failed: %v", err);
    });
  }

  // An arm that comes down without a completed transaction ends here, with no reset and no new
  // check.
  if (!flag.GetTransactionStatus()) return;
  // The vehicle has passed and the barrier is down.
  resetControl();
  // A vehicle already standing on loop 1 gives no new fall edge, so its check has to be started
  // from here, after the reset of the previous cycle.
  if (loop1Occupied()) {
    // The next vehicle is already waiting.
    spawn([this] {
      monitorStart();
      generateTrackingCode();
      checkLPR();
    });
  }
}

void Controller::limitDownRiseHandler() {
  const std::string position = flag.GetGatePosition();
  log->Info("limit down rise, last gate position: " + position);
  // openGate sets this position before it drives the relay, which is how a commanded opening is
  // told from a forced one. With "closed" as the last position, the alarm follows.
  if (position == "opening") return;
  // The arm left the closed position without an open command.
  playPrompt(prompts::kAlarm);
  spawn([this] {
    log->Error("thief detected from limit top fall event");
    const std::string type = "emergency_gateforcedopen";
    Error err = askHelp(type, "Barrier di %s %s dibuka secara paksa", "Segera menuju ke %s %s", "", "", "",
                        GetTimeStr());
    logHelpResult(type, err);
  });
}

void Controller::openGate() {
  // Must come before the relay: the arm may leave the lower switch right away, and
  // limitDownRiseHandler would take any position but "opening" for a forced opening.
  flag.SetGatePosition("opening");
  gpioHandler->OpenGate();
  spawn([this] { watchLimit(true); });
}

void Controller::closeGate() {
  gpioHandler->CloseGate();
  flag.SetGatePosition("closing");
  spawn([this] { watchLimit(false); });
  spawn([this] { watchLoop2WhileClosing(); });
}

// Waits for the arm to reach its upper (opening) or lower (closing) switch;
// calls an operator once when it takes longer than barrierMoveLimit and keeps
// watching.
void Controller::watchLimit(bool upper) {
  // The steady clock keeps the limit right when the wall clock is adjusted.
  const auto start = std::chrono::steady_clock::now();
  bool asked = false;
  for (;;) {
    // The switch is read before the time is compared, so an arm that arrives just at the limit
    // still counts as moved.
    if (upper ? gpioHandler->GetLimitUpState() : gpioHandler->GetLimitDownState()) {
      log->Info(upper ? "gate opened" : "gate closed");
      return;
    }
    // With a limit of 10 s and a look every 100 ms, the call goes out at the first look at or
    // after 10 s; `asked` then keeps later looks from repeating it.
    if (!asked && std::chrono::steady_clock::now() - start >= barrierMoveLimit) {
      asked = true;
      log->Error(upper ? "fail to open gate" : "fail to close gate");
      std::string plate, ticketId, trxId;
      {
        std::lock_guard<std::mutex> l(transaction.mu);
        plate = transaction.LicensePlate;
        ticketId = transaction.TicketId;
        trxId = transaction.TransactionId;
      }
      const std::string type = upper ? "emergency_failgateopen" : "emergency_failclosegate";
      Error err = askHelp(type, upper ? "Sistem gagal membuka barrier di %s %s" : "Sistem gagal menutup barrier di %s %s",
                          "Segera menuju ke %s %s", plate, ticketId, trxId, GetTimeStr());
      logHelpResult(type, err);
    }
    if (!sleepFor(kSwitchPeriod)) return;
  }
}

// A vehicle on loop 2 while the arm comes down opens the barrier again.
void Controller::watchLoop2WhileClosing() {
  for (;;) {
    // Loop 2 is looked at before the lower switch, so when both are active the barrier opens
    // again.
    if (gpioHandler->GetLoop2State()) {
      log->Error("loop 2 redetected while closing gate");
      spawn([this] { openGate(); });
      return;
    }
    if (gpioHandler->GetLimitDownState()) return;
    if (!sleepFor(kSwitchPeriod)) return;
  }
}

void Controller::closeGateHelp(int64_t limitSeconds) {
  const auto start = std::chrono::steady_clock::now();
  std::string ticketId, trxId, lprData, inDateLocal;
  {
    // Copied before the wait, so the call names the vehicle the barrier was opened for even if the
    // transaction changes meanwhile.
    std::lock_guard<std::mutex> l(transaction.mu);
    ticketId = transaction.TicketId;
    trxId = transaction.TransactionId;
    lprData = transaction.LprData;
    inDateLocal = transaction.InDateLocal;
  }
  const auto limit = std::chrono::seconds(limitSeconds);
  for (;;) {
    if (gpioHandler->GetLimitDownState()) return;
    // The limit is tested after the switch: with 0 seconds there is one look, and an arm that is
    // not down leads straight to the call.
    if (std::chrono::steady_clock::now() - start >= limit) break;
    if (!sleepFor(kSwitchPeriod)) return;
  }
  // askHelp returns an Error that tests true on failure, so the first branch is the failed call.
  if (askHelp("emergency_closegate", "Barrier di %s %s terbuka terlalu lama", "Segera menutup %s %s melalui aplikasi",
              lprData, ticketId, trxId, inDateLocal)) {
    log->Error("failed to ask help closing gate");
  } else {
    log->Info("ask help closing gate success");
  }
}

void Controller::cycleMonitorAlarm(int64_t timeout) {
  log->Warnf("maximum cycle count monitor %ds reached. ", timeout);
  std::string plate, ticketId, trxId;
  {
    // The lock covers only the copying; the call to the operator runs without it.
    std::lock_guard<std::mutex> l(transaction.mu);
    plate = transaction.LicensePlate;
    ticketId = transaction.TicketId;
    trxId = transaction.TransactionId;
  }
  const std::string type = "emergency_cyclemonitor";
  Error err = askHelp(type, "Kendaraan berada di %s %s terlalu lama", "Segera menuju ke %s %s", plate, ticketId,
                      trxId, GetTimeStr());
  log->Infof("Help sent. ask type: %s status: %s", type, err ? "failed" : "success");
}

}  // namespace manless
