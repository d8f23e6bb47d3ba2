/*
 * Turns loop and limit-switch edges into barrier movements, tracking reports and operator calls. A
 * vehicle on loop 1 leads to `vehicleArrived`; loop 2 starts the closing, and the lower switch
 * ends a completed cycle through `cycleEnded` and takes up a vehicle that is already waiting. Edge
 * handlers claim their step in the shared flags first and mark it done on leaving. Opening and
 * closing start watches on spawned tasks, which wait for inputs until a newer watch of their kind
 * or the controller's stop token ends them. `watchMu_` guards the stop sources of these watches
 * and the flags that remember a reported failure.
 */
#include "controller/barrier_flow.h"

#include <functional>

#include "cloud/client.h"
#include "foundation/strings.h"
#include "foundation/timeutil.h"
#include "peripherals/audio/prompts.h"

namespace manless {

using namespace std::chrono_literals;

namespace {

// Marks an edge handler's step done on every way out.
class StepDone {
 public:
  // Build this only after the claim has succeeded; otherwise a refused handler would mark the step
  // done for the one still running.
  StepDone(Flag& flag, void (Flag::*set)(State)) : flag_(flag), set_(set) {}
  ~StepDone() { (flag_.*set_)(StateDone); }
  StepDone(const StepDone&) = delete;
  StepDone& operator=(const StepDone&) = delete;

 private:
  Flag& flag_;
  void (Flag::*set_)(State);
};

// A watch that has called an operator keeps waiting for the switch in
// rounds of this length (any length would do; it only bounds one wait).
constexpr auto kWatchRound = std::chrono::hours(1);

// Stops when either of two tokens does: a watch ends when a newer watch of
// its kind starts or when the controller is taken down.
class EitherStop {
 public:
  // A token that is already stopped runs its callback inside this constructor, so a watch that
  // starts late sees the stop on its first wait.
  EitherStop(const std::stop_token& a, const std::stop_token& b)
      : fromA_(a, [this] { source_.request_stop(); }), fromB_(b, [this] { source_.request_stop(); }) {}
  std::stop_token token() const { return source_.get_token(); }
  bool stopped() const { return source_.stop_requested(); }

 private:
  // Must stay declared before the callbacks. They use it, possibly during their own construction,
  // and members are destroyed in reverse order, so it outlives both of them.
  std::stop_source source_;
  std::stop_callback<std::function<void()>> fromA_;
  std::stop_callback<std::function<void()>> fromB_;
};

}  // namespace

BarrierFlow::BarrierFlow(FlowContext& ctx, OperatorCall& help, Prompts& prompts, BarrierEvents events)
    : ctx_(ctx), help_(help), prompts_(prompts), events_(std::move(events)) {}

BarrierFlow::~BarrierFlow() { shutdown(); }

void BarrierFlow::shutdown() {
  {
    // The lock keeps startWatch from replacing a stop source while the loop goes through them.
    std::lock_guard<std::mutex> l(watchMu_);
    for (auto& w : watches_) w.request_stop();
  }
  if (cycleMonitor_) cycleMonitor_->Shutdown();
}

// Without a GPIO handler the loop counts as free.
bool BarrierFlow::loop1Occupied() const {
  const auto& gpio = ctx_.parts().gpioHandler;
  return gpio && gpio->GetLoop1State();
}

void BarrierFlow::createCycleMonitor(int64_t timeoutSeconds) {
  cycleMonitor_ = std::make_unique<CycleMonitor>(
      ctx_.log(), [this] { return loop1Occupied(); },
      [this](int64_t timeout) { ctx_.tasks().Spawn([this, timeout] { cycleMonitorAlarm(timeout); }); },
      timeoutSeconds, ctx_.clock());
}

void BarrierFlow::monitorStart() {
  if (cycleMonitor_) cycleMonitor_->Start();
}

void BarrierFlow::monitorStop(const std::string& reason) {
  if (cycleMonitor_) cycleMonitor_->Stop(reason);
}

void BarrierFlow::loop1FallHandler() {
  Flag& flag = ctx_.state().flag();
  if (!flag.ClaimLoop1FallState()) {
    ctx_.log()->Warn("loop 1 fall in processing");
    return;
  }
  StepDone done(flag, &Flag::SetLoop1FallState);

  const auto gate = ctx_.state().gate();
  // With HO set, a vehicle is not taken up until the arm is on its lower switch.
  if (gate->HO && !ctx_.parts().gpioHandler->GetLimitDownState()) {
    ctx_.log()->Warn("barier not closed");
    return;
  }
  // The loop is read again after this delay to drop bounces: with CheckLprDelay at 500, a contact
  // that is gone after 500 ms starts nothing. A false result from SleepFor ends the handler before
  // that.
  if (!ctx_.tasks().SleepFor("barrier.lpr_delay", std::chrono::milliseconds(gate->CheckLprDelay))) return;
  if (!loop1Occupied()) {
    ctx_.log()->Warn("loop 1 bouncing detected");
    return;
  }
  // While the checked status is set, another fall of loop 1 does not start a second plate check.
  if (flag.GetLPRCheckedStatus()) {
    ctx_.log()->Warn("LPR has been checked, reset gate to retry the transaction");
    return;
  }
  checkNextVehicle();
}

void BarrierFlow::loop1RiseHandler() {
  // The monitor ends on its own when loop 1 is free; tell it now rather than
  // at its next look.
  if (cycleMonitor_) cycleMonitor_->Notify();
  Flag& flag = ctx_.state().flag();
  if (!flag.ClaimLoop1RiseState()) {
    ctx_.log()->Warn("loop 1 rise in processing");
    return;
  }
  StepDone done(flag, &Flag::SetLoop1RiseState);

  std::string id;
  ctx_.state().Read(GateState::Record::Vehicle, [&](const TransactionData& t) {
    // The ticket id serves as long as there is no transaction id: an empty TransactionId with
    // TicketId "T1" gives "T1".
    id = t.TransactionId.empty() ? t.TicketId : t.TransactionId;
  });
  // With the status set, the passage is reported to the API and the cycle goes on until
  // limitDownFallHandler ends it; without it the cycle ends here.
  if (flag.GetTransactionStatus()) {
    (void)ctx_.parts().apiClient->GateResponse(ctx_.state().gate()->Type, id);
  } else {
    // The vehicle left without completing.
    if (events_.cycleEnded) events_.cycleEnded();
  }
}

void BarrierFlow::loop2FallHandler() {
  Flag& flag = ctx_.state().flag();
  if (!flag.ClaimLoop2FallState()) {
    ctx_.log()->Warn("loop 2 fall in processing");
    return;
  }
  StepDone done(flag, &Flag::SetLoop2FallState);

  // The order check, the milestone and the sending happen in one UpdateTracking call, which hands
  // over the record the Locked helpers work on.
  ctx_.state().UpdateTracking([&](LifeCycleTracking& tracking) {
    // Order 0 means no tracking code is in use yet, so an edge without an earlier step still gets
    // a code to report under.
    if (tracking.Order == 0) help_.newTrackingCodeLocked(tracking);
    help_.reachMilestoneLocked(tracking, 4);
    tracking.Description.clear();
    tracking.SendTracking();
  });
}

void BarrierFlow::loop2RiseHandler() {
  Flag& flag = ctx_.state().flag();
  if (!flag.ClaimLoop2RiseState()) {
    ctx_.log()->Warn("loop 2 rise in processing");
    return;
  }
  StepDone done(flag, &Flag::SetLoop2RiseState);

  ctx_.state().UpdateTracking([&](LifeCycleTracking& tracking) {
    if (tracking.Order == 0) help_.newTrackingCodeLocked(tracking);
    help_.reachMilestoneLocked(tracking, 5);
    tracking.TimeOut = ctx_.clock().WallNow();
    bool anomaly = false;
    // One unreached step is enough: true, true, false, true, true gives anomaly true.
    for (bool reached : tracking.OrderBool) anomaly = anomaly || !reached;
    tracking.Description = Sprintf("duration: %s, anomaly: %v", tracking.GetDuration(), anomaly);
    tracking.SendTracking();
  });
  // The reset follows the sending above, so the report still carries the code and the times of
  // this passage.
  ctx_.state().ResetTracking();
  ctx_.state().Reset(GateState::Record::Receipt);

  // Only Unlock closes the barrier; Lock and Invalid leave it as it is, and Invalid logs the
  // configured text.
  switch (flag.GetGateLockState()) {
    case GateLock::Lock: ctx_.log()->Warn("gate in lock state"); break;
    case GateLock::Unlock: ctx_.tasks().Spawn([this] { closeGate(); }); break;
    case GateLock::Invalid:
      ctx_.log()->Errorf("%s is invalid gate lock state", LogSafe(ctx_.state().gate()->GateLockState));
      break;
  }
}

void BarrierFlow::limitTopFallHandler() {
  const int64_t limit = ctx_.state().gate()->MaxOpenedGateDuration;
  // The watch may wait for the whole open duration, so it runs as a task while this handler goes
  // on to the tracking.
  ctx_.tasks().Spawn([this, limit] { closeGateHelp(limit); });
  ctx_.state().flag().SetGatePosition(GatePosition::Opened);

  ctx_.state().UpdateTracking([&](LifeCycleTracking& tracking) {
    if (tracking.Order == 0) help_.newTrackingCodeLocked(tracking);
    help_.reachMilestoneLocked(tracking, 3);
    tracking.Description.clear();
    tracking.SendTracking();
  });
}

void BarrierFlow::limitTopRiseHandler() {}

void BarrierFlow::limitDownFallHandler() {
  Flag& flag = ctx_.state().flag();
  flag.SetGatePosition(GatePosition::Closed);

  bool isMember, isMembership;
  std::string id, inDateLocal;
  // Copied before `cycleEnded` runs below, since ending the cycle is a reset and the member call
  // still needs these values.
  ctx_.state().Read(GateState::Record::Vehicle, [&](const TransactionData& t) {
    isMember = t.IsMember;
    isMembership = t.IsMembership;
    id = t.TransactionId.empty() ? t.TicketId : t.TransactionId;
    inDateLocal = t.InDateLocal;
  });
  if (isMember && isMembership) {
    ctx_.log()->Info("member lock trigger");
    // Taken now and captured by value, so the call names the gate as it was set at this edge.
    const std::string gateId = ctx_.state().gate()->GateID;
    ctx_.tasks().Spawn([this, id, inDateLocal, gateId] {
      if (Error err = ctx_.parts().apiClient->MemberLock(id, inDateLocal, gateId))
        ctx_.log()->Errorf("member lock trigger failed: %v", err);
    });
  }

  // An arm that comes down without a completed transaction leaves the cycle as it is.
  if (!flag.GetTransactionStatus()) return;
  // The vehicle has passed and the barrier is down.
  if (events_.cycleEnded) events_.cycleEnded();
  // A vehicle already on loop 1 gives no new fall edge, so its check starts from here. It comes
  // after `cycleEnded`, so the reset of the old cycle does not hit the new one.
  if (loop1Occupied()) {
    // The next vehicle is already waiting.
    ctx_.tasks().Spawn([this] { checkNextVehicle(); });
  }
}

// Both ways of taking up a vehicle meet here: the loop 1 edge and the lower switch with a vehicle
// waiting. An unset `vehicleArrived` leaves only the monitor and the tracking code.
void BarrierFlow::checkNextVehicle() {
  monitorStart();
  help_.generateTrackingCode();
  if (events_.vehicleArrived) events_.vehicleArrived();
}

void BarrierFlow::limitDownRiseHandler() {
  const GatePosition position = ctx_.state().flag().GetGatePosition();
  ctx_.log()->Info(std::string("limit down rise, last gate position: ") + GatePositionText(position));
  // openGate sets Opening before it drives the relay, which tells a commanded opening from a
  // forced one; Closed or another position leads to the alarm.
  if (position == GatePosition::Opening) return;
  // The arm left the closed position without an open command.
  prompts_.playPrompt(prompts::kAlarm);
  ctx_.tasks().Spawn([this] {
    ctx_.log()->Error("thief detected from limit top fall event");
    const std::string type = "emergency_gateforcedopen";
    Error err = help_.askHelp({.Type = type,
                                   .TitleFormat = "Barrier di %s %s dibuka secara paksa",
                                   .MessageFormat = "Segera menuju ke %s %s",
                                   .Date = GetTimeStr()});
    help_.logHelpResult(type, err);
  });
}

std::stop_token BarrierFlow::startWatch(WatchKind kind) {
  std::lock_guard<std::mutex> l(watchMu_);
  watches_[kind].request_stop();
  // A stop request cannot be withdrawn, so the new watch needs a fresh source. The older watch
  // keeps its own token, which stays stopped after the slot is overwritten.
  watches_[kind] = std::stop_source();
  return watches_[kind].get_token();
}

void BarrierFlow::openGate() {
  // Must come before the relay: the arm may leave the lower switch right away, and
  // limitDownRiseHandler would take that for a forced opening.
  ctx_.state().flag().SetGatePosition(GatePosition::Opening);
  ctx_.parts().gpioHandler->OpenGate();
  // The watch is registered here and not inside the task, so the order of the open calls decides
  // which watch survives, not the order in which the tasks happen to run.
  std::stop_token watch = startWatch(kWatchOpen);
  ctx_.tasks().Spawn([this, watch] { watchLimit(true, watch); });
}

void BarrierFlow::openGate(const Cycle& cycle) {
  // The vehicle it was for may have been reset away meanwhile (an operator,
  // the vehicle backing off): the next one is not let through.
  if (!ctx_.state().InCycle(cycle, "open gate")) return;
  openGate();
}

void BarrierFlow::closeGate() {
  ctx_.parts().gpioHandler->CloseGate();
  ctx_.state().flag().SetGatePosition(GatePosition::Closing);
  std::stop_token close = startWatch(kWatchClose);
  std::stop_token loop2 = startWatch(kWatchLoop2);
  ctx_.tasks().Spawn([this, close] { watchLimit(false, close); });
  ctx_.tasks().Spawn([this, loop2] { watchLoop2WhileClosing(loop2); });
}

// Waits for the arm to reach its upper (opening) or lower (closing) switch,
// woken by every input change the GPIO poll loop sees; calls an operator once
// when it takes longer than the move limit and keeps watching. Ends early
// when a newer watch of its kind starts or the controller is taken down.
void BarrierFlow::watchLimit(bool upper, std::stop_token stop) {
  GpioHandler& gpio = *ctx_.parts().gpioHandler;
  EitherStop both(stop, ctx_.tasks().StopToken());
  auto reached = [&] { return upper ? gpio.GetLimitUpState() : gpio.GetLimitDownState(); };
  // A reference to the member, so the mark outlives this watch: a watch that is stopped leaves it
  // set for its successor.
  bool& reported = upper ? failedOpenReported_ : failedCloseReported_;
  const Clock::WaitName watchName = upper ? "barrier.open_watch" : "barrier.close_watch";

  // False means that the time ran out or a stop was requested; `both.stopped()` tells the two
  // apart.
  bool ok = gpio.WaitInputs(watchName, reached, ctx_.clock().Now() + barrierMoveLimit_, both.token());
  if (!ok) {
    if (both.stopped()) return;
    bool first;
    {
      std::lock_guard<std::mutex> l(watchMu_);
      // With the default limit of 10 s, a first watch that times out finds false, sets true and
      // calls the operator. If another openGate replaces it and also times out, that watch finds
      // true and only logs. The lock is released before the call goes out.
      first = !reported;
      reported = true;
    }
    ctx_.log()->Error(upper ? "fail to open gate" : "fail to close gate");
    if (first) {
      std::string plate, ticketId, trxId;
      ctx_.state().Read(GateState::Record::Vehicle, [&](const TransactionData& t) {
        plate = t.LicensePlate;
        ticketId = t.TicketId;
        trxId = t.TransactionId;
      });
      const std::string type = upper ? "emergency_failgateopen" : "emergency_failclosegate";
      Error err = help_.askHelp(
          {.Type = type,
           .TitleFormat = upper ? "Sistem gagal membuka barrier di %s %s" : "Sistem gagal menutup barrier di %s %s",
           .MessageFormat = "Segera menuju ke %s %s",
           .Lpr = plate,
           .TicketID = ticketId,
           .TransactionID = trxId,
           .Date = GetTimeStr()});
      help_.logHelpResult(type, err);
    }
    // Each round gets a new deadline, so the wait goes on until the switch is reached or a stop is
    // requested.
    while (!gpio.WaitInputs(watchName, reached, ctx_.clock().Now() + kWatchRound, both.token())) {
      if (both.stopped()) return;
    }
  }
  {
    std::lock_guard<std::mutex> l(watchMu_);
    // Only reaching the switch clears the mark, so the next failure after a good movement calls an
    // operator again.
    reported = false;
  }
  ctx_.log()->Info(upper ? "gate opened" : "gate closed");
}

// A vehicle on loop 2 while the arm comes down opens the barrier again.
void BarrierFlow::watchLoop2WhileClosing(std::stop_token stop) {
  GpioHandler& gpio = *ctx_.parts().gpioHandler;
  EitherStop both(stop, ctx_.tasks().StopToken());
  // Waits for whichever comes first: a vehicle on loop 2, or the arm on its lower switch, after
  // which there is nothing left to watch.
  auto decided = [&] { return gpio.GetLoop2State() || gpio.GetLimitDownState(); };
  while (!gpio.WaitInputs("barrier.loop2_watch", decided, ctx_.clock().Now() + kWatchRound, both.token())) {
    if (both.stopped()) return;
  }
  // Loop 2 is asked first, so it wins when both inputs are active.
  if (gpio.GetLoop2State()) {
    ctx_.log()->Error("loop 2 redetected while closing gate");
    ctx_.tasks().Spawn([this] { openGate(); });
  }
}

void BarrierFlow::closeGateHelp(int64_t limitSeconds) {
  // Registering first ends the watch of an earlier opening, so the time limit counts afresh from
  // the latest arrival at the upper switch.
  std::stop_token watch = startWatch(kWatchOpenTooLong);
  GpioHandler& gpio = *ctx_.parts().gpioHandler;
  std::string ticketId, trxId, lprData, inDateLocal;
  // Copied before the wait, so the call names the vehicle the barrier was opened for even if the
  // record changes meanwhile.
  ctx_.state().Read(GateState::Record::Vehicle, [&](const TransactionData& t) {
    ticketId = t.TicketId;
    trxId = t.TransactionId;
    lprData = t.LprData;
    inDateLocal = t.InDateLocal;
  });
  EitherStop both(watch, ctx_.tasks().StopToken());
  // A true result means the arm came down in time, and a stop means the watch no longer applies;
  // neither calls an operator. With a limit of 60, the call follows only if the arm is still not
  // down after 60 s.
  if (gpio.WaitInputs("barrier.open_too_long", [&] { return gpio.GetLimitDownState(); },
                      ctx_.clock().Now() + std::chrono::seconds(limitSeconds), both.token()) ||
      both.stopped()) {
    return;
  }
  // askHelp returns an Error that tests true on failure, so the first branch is the failed call.
  if (help_.askHelp({.Type = "emergency_closegate",
                         .TitleFormat = "Barrier di %s %s terbuka terlalu lama",
                         .MessageFormat = "Segera menutup %s %s melalui aplikasi",
                         .Lpr = lprData,
                         .TicketID = ticketId,
                         .TransactionID = trxId,
                         .Date = inDateLocal})) {
    ctx_.log()->Error("failed to ask help closing gate");
  } else {
    ctx_.log()->Info("ask help closing gate success");
  }
}

void BarrierFlow::cycleMonitorAlarm(int64_t timeout) {
  ctx_.log()->Warnf("maximum cycle count monitor %ds reached. ", timeout);
  std::string plate, ticketId, trxId;
  // Read when the alarm fires, so the call carries what is known of the vehicle by then; fields
  // not yet filled go out empty.
  ctx_.state().Read(GateState::Record::Vehicle, [&](const TransactionData& t) {
    plate = t.LicensePlate;
    ticketId = t.TicketId;
    trxId = t.TransactionId;
  });
  const std::string type = "emergency_cyclemonitor";
  Error err = help_.askHelp({.Type = type,
                                 .TitleFormat = "Kendaraan berada di %s %s terlalu lama",
                                 .MessageFormat = "Segera menuju ke %s %s",
                                 .Lpr = plate,
                                 .TicketID = ticketId,
                                 .TransactionID = trxId,
                                 .Date = GetTimeStr()});
  ctx_.log()->Infof("Help sent. ask type: %s status: %s", type, err ? "failed" : "success");
}

}  // namespace manless
