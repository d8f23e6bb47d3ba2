#include "controller/operator_flow.h"

#include <chrono>
#include <optional>
#include <type_traits>

#include "controller/journal.h"
#include "controller/time_helpers.h"
#include "display/icons.h"
#include "foundation/amount.h"
#include "foundation/config.h"
#include "foundation/gate_type.h"
#include "foundation/strings.h"
#include "maintenance/version_file.h"
#include "peripherals/audio/prompts.h"

namespace manless {

using namespace std::chrono_literals;

namespace {

constexpr const char* kStopped = "controller stopped";

template <class R>
R stoppedAnswer() {
  if constexpr (std::is_same_v<R, Error>) {
    return Err(kStopped);
  } else {
    return R{{}, Err(kStopped)};
  }
}

}  // namespace

OperatorFlow::OperatorFlow(FlowContext& ctx, Barrier& barrier, LoopEdges& loops, Prompts& prompts,
                           Completion& completion, QrisPayment& qris, ExitRate& rate, CardSession& cards)
    : ctx_(ctx),
      barrier_(barrier),
      loops_(loops),
      prompts_(prompts),
      completion_(completion),
      qris_(qris),
      rate_(rate),
      cards_(cards) {}

void OperatorFlow::SetExitProcess(std::function<void(int)> exitProcess) {
  std::lock_guard<std::mutex> l(hookMu_);
  exitProcess_ = std::move(exitProcess);
}

void OperatorFlow::SetConfigPath(std::string path) {
  std::lock_guard<std::mutex> l(hookMu_);
  configPath_ = std::move(path);
}

void OperatorFlow::SetVersionDir(std::string dir) {
  std::lock_guard<std::mutex> l(hookMu_);
  versionDir_ = std::move(dir);
}

namespace {

// A member function of the flow as a slot callback that runs inside the
// controller's task guard. The callback holds the guard, never the
// controller, so a request after the controller was taken down touches
// nothing of it.
template <class R, class... A>
std::function<R(const A&...)> guardedSlot(Tasks& tasks, OperatorFlow* flow, R (OperatorFlow::*method)(const A&...)) {
  using Out = std::shared_ptr<std::optional<R>>;
  auto inner = tasks.GuardedArgs<Out, const A&...>(std::function<void(Out, const A&...)>(
      [flow, method](Out out, const A&... args) { out->emplace((flow->*method)(args...)); }));
  return [inner](const A&... args) -> R {
    auto out = std::make_shared<std::optional<R>>();
    inner(out, args...);
    if (!out->has_value()) return stoppedAnswer<R>();
    return std::move(**out);
  };
}

}  // namespace

void OperatorFlow::RegisterApiHandlers(ApiServer& server) {
  Tasks& t = ctx_.tasks();
  server.onSetLprStateHandler = guardedSlot(t, this, &OperatorFlow::serverSetLprHandler);
  server.onSetGateStateHandler = guardedSlot(t, this, &OperatorFlow::serverSetGateState);
  server.onResetTransactionHandler = guardedSlot(t, this, &OperatorFlow::serverResetTransaction);
  server.onUpdateNFCStatusHandler = guardedSlot(t, this, &OperatorFlow::serverUpdateNfcStatusHandler);
  server.onSetNFCHandler = guardedSlot(t, this, &OperatorFlow::serverNfcHandler);
  server.onGetLogHandler = guardedSlot(t, this, &OperatorFlow::serverGetLogHandler);
  server.onSetLockGate = guardedSlot(t, this, &OperatorFlow::serverSetGateLockState);
  server.onRestartService = guardedSlot(t, this, &OperatorFlow::serverRestartServiceHandler);
  server.onGetStateHandler = guardedSlot(t, this, &OperatorFlow::serverGetGateStateHandler);
  server.onCVLoopEventHandler = guardedSlot(t, this, &OperatorFlow::cvasLoopEventhandler);
  server.onCVLoopStateHandler = guardedSlot(t, this, &OperatorFlow::cvasLoopStateHandler);
  server.onUpdatePropertyHandler = guardedSlot(t, this, &OperatorFlow::updatePropertyHandler);
  server.onVehicleLockCheckHandler = guardedSlot(t, this, &OperatorFlow::vehicleLockCheckHandler);
  server.onGetManlessVersionHandler = guardedSlot(t, this, &OperatorFlow::getManlessVersionHandler);
  server.onSetParkingRateHandler = guardedSlot(t, this, &OperatorFlow::serverSetParkingRateHandler);
}

Error OperatorFlow::serverSetLprHandler(const SetLprStateRequest& req) {
  GateState& s = ctx_.state();
  const Cycle cycle = s.CurrentCycle();
  ctx_.log()->Info("LPR set from mobile");
  if (!barrier_.loop1Occupied()) {
    ctx_.log()->Error("security try to set LPR, but there is no vehicle detected");
    return Err("there is no vehicle detected");
  }
  if (s.flag().GetParkingRateChecked()) {
    ctx_.log()->Error("security try to set LPR, but parking rate has been checked");
    return Err("parking rate has been checked. Please reset gate to retry the transaction");
  }
  // A plate set by an operator always counts as detected, whatever the
  // request's own flag says. It settles the plate check in the same step: an
  // answer of a check still waiting on the cloud is dropped, and a check not
  // yet started is not run.
  if (!s.UpdateTransaction(cycle, "operator plate", [&](Transaction& t) {
        (void)s.flag().SetStepStateInCycle(cycle.id, Flag::Step::CheckLpr, StateDone);
        t.LprDetected = true;
        t.TransactionId = req.TransactionID;
        t.LprData = req.LprData;
        t.IsMember = req.IsMember;
        t.IsMembership = req.IsMembership;
        t.LicensePlate = req.PlateNumber;
      })) {
    return Err(kCycleEnded);
  }

  const auto gate = s.gate();
  if (TypeOf(*gate) == GateType::In) {
    if (!s.InCycle(cycle, "operator plate")) return std::nullopt;
    (void)ctx_.parts().ui->Alert("Silakan tempelkan kartu atau tekan tombol tiket", "111",
                                 Icons()->TempelKartuAtauTombolTiket);
    if (s.InCycle(cycle, "operator plate prompt")) prompts_.playPrompt(prompts::kTapKartuAtauTombolTiket);
  } else if (TypeOf(*gate) == GateType::Out) {
    if (!gate->STIDisable && s.InCycle(cycle, "operator plate")) cards_.readCardsAgain();
    if (!s.InCycle(cycle, "operator plate")) return std::nullopt;
    (void)ctx_.parts().ui->Alert("Silakan tempelkan kartu atau scan tiket", "111", Icons()->TempelKartuAtauScanTiket);
    if (s.InCycle(cycle, "operator plate prompt")) prompts_.playPrompt(prompts::kTapKartuAtauScanTiket);
  }
  return std::nullopt;
}

Error OperatorFlow::serverSetGateState(const SetGateStateRequest& req) {
  GateState& s = ctx_.state();
  const Cycle cycle = s.CurrentCycle();
  ctx_.log()->Infof("API set gate %s state %s", LogSafe(req.GateID), LogSafe(req.State));
  if (req.State != "open" && req.State != "close") return Err("invalid state");

  if (req.Reason == "member") {
    bool same;
    s.Read(GateState::Record::Vehicle, [&](const TransactionData& t) {
      same = t.LicensePlate == req.PlateNumber;
    });
    if (!same) {
      ctx_.log()->Error("license plate mismatch with transaction");
      return Err("license plate mismatch with transaction");
    }
  }

  if (req.State == "close") {
    // Refused before anything changes: a close that is not carried out must
    // not leave the vehicle's transaction marked complete. (A close that is
    // carried out empties the records anyway.)
    const auto& gpio = ctx_.parts().gpioHandler;
    if (gpio && gpio->GetLoop2State()) {
      ctx_.log()->Error("can not close gate when loop 2 detected");
      return Err("can not close gate. a vehicle detected in front of gate");
    }
    // A driver whose card is being debited or whose exit is being reported
    // has paid or is paying: the barrier is not shut on them.
    if (Error busy = resetByOperator("close gate")) return busy;
    ctx_.log()->Infof("gate %s from server/monitoring with reason: %s", req.State, LogSafe(req.Reason));
    ctx_.tasks().Spawn([this] { barrier_.closeGate(); });
    (void)ctx_.parts().ui->Standby();
    return std::nullopt;
  }

  const double confidence = req.PlateNumber.empty() ? 0.0 : 1.0;
  // The record and the completion in one step of this cycle: a reset cannot
  // come between them and leave the next vehicle marked complete.
  bool completed = false;
  if (!s.UpdateTransaction(cycle, "operator open", [&](Transaction& t) {
        t.InDate = req.InDate;
        t.OutDate = req.OutDate;
        if (!req.PlateNumber.empty()) t.LicensePlate = req.PlateNumber;
        if (!req.Reason.empty()) t.PaymentMethod = req.Reason;
        if (!req.MemberName.empty()) t.MemberName = req.MemberName;
        completed = s.flag().CompleteInCycle(cycle.id);
      }) ||
      !completed) {
    return Err(kCycleEnded);
  }
  ctx_.log()->Infof("gate %s from server/monitoring with reason: %s", req.State, LogSafe(req.Reason));
  openByOperator(cycle, req, confidence);
  return std::nullopt;
}

Error OperatorFlow::resetByOperator(const char* what) {
  Flag::Busy busy = completion_.resetControlUnlessBusy();
  if (busy == Flag::Busy::Debit) {
    // The session is deducting (or looking for the card to deduct from): its
    // outcome comes within seconds. Decide on it: a debit has claimed the
    // exit by then (refused below), an attempt without a card has not.
    Flag& flag = ctx_.state().flag();
    if (flag.WaitNoDebit(ctx_.clock(), ctx_.tasks().StopToken(), ctx_.clock().Now() + kDebitWait))
      busy = completion_.resetControlUnlessBusy();
  }
  switch (busy) {
    case Flag::Busy::None: return std::nullopt;
    case Flag::Busy::GateIn: return Err("GateIn transaction in progress");
    case Flag::Busy::GateOut:
      ctx_.log()->Errorf("%s refused: the exit is being reported", what);
      return Err("GateOut transaction in progress");
    case Flag::Busy::Debit:
      ctx_.log()->Errorf("%s refused: a card is being debited", what);
      return Err("card payment in progress");
  }
  return std::nullopt;
}

void OperatorFlow::openByOperator(const Cycle& cycle, const SetGateStateRequest& req, double confidence) {
  GateState& s = ctx_.state();
  ctx_.tasks().Spawn([this, cycle] { barrier_.openGate(cycle); });

  TransactionData shown = s.Snapshot(GateState::Record::Vehicle);
  const auto gate = s.gate();
  const GateType type = TypeOf(*gate);
  if (type == GateType::Other) return;
  const bool entry = type == GateType::In;

  if (s.InCycle(cycle, "operator open screen")) {
    if (entry) {
      (void)ctx_.parts().ui->GateIn({.Message = "Selamat Datang",
                                     .MemberName = shown.MemberName,
                                     .LicensePlate = shown.LicensePlate,
                                     .TimeIn = req.InDate,
                                     .Image1 = req.PlateImage,
                                     .Image2 = req.VehicleImage,
                                     .Image3 = req.FaceImage});
    } else {
      (void)ctx_.parts().ui->GateOut({.Message = "Selamat jalan",
                                      .MemberName = shown.MemberName,
                                      .CardBalance = "",
                                      .LicensePlate = shown.LicensePlate,
                                      .TimeIn = req.InDate,
                                      .TimeOut = req.OutDate,
                                      .Price = formatRupiah(shown.Price),
                                      .TotalPrice = AmountTotalRupiah(shown.Price, shown.Fine),
                                    .Duration = getDuration(req.InDate, req.OutDate, ctx_.log().get()),
                                    .Image1 = req.PlateImage,
                                    .Image2 = req.VehicleImage,
                                    .Image3 = req.FaceImage});
    }
  }

  const char* greeting = entry ? prompts::kSelamatDatang : prompts::kSelamatJalan;
  if (s.InCycle(cycle, "operator open prompt")) {
    if (!req.MemberName.empty()) {
      // The member hears the plate first; the answer does not wait for it.
      prompts_.playReadout(cycle, shown.LicensePlate, confidence, greeting);
    } else if (ctx_.parts().runAudio) {
      ctx_.parts().runAudio(greeting);
    }
  }
  // The card payment kept aside belongs to this vehicle only.
  if (!entry) (void)s.ResetInCycle(GateState::Record::CardPayment, cycle);
}

Error OperatorFlow::serverSetGateLockState(const SetLockGateRequest& req) {
  const GateLock lock = ParseGateLock(req.State);
  if (lock == GateLock::Invalid) return Err(Sprintf("%s is invalid command", req.State));
  std::string path;
  {
    std::lock_guard<std::mutex> l(hookMu_);
    path = configPath_;
  }
  std::lock_guard<std::mutex> l(paramsMu_);
  // Read first: a file that cannot be read is left exactly as it is (never
  // replaced by an empty record) and the lock state stays unchanged.
  std::optional<ConfigRead> config = ReadConfig(path);
  if (!config) {
    ctx_.log()->Errorf("lock state %s not applied: %s cannot be read", LogSafe(req.State), path);
    return Err("cannot read " + path + ", lock state unchanged");
  }
  GateState& s = ctx_.state();
  s.flag().SetGateLockState(lock);
  (void)s.UpdateParameters([&](GateParams& next) {
    if (next.gate.GateLockState == req.State) return false;
    next.gate.GateLockState = req.State;
    return true;
  });
  // The file has no lock state of its own: the lock lasts until the next
  // start, which takes it from the gate parameters. Written back only when
  // the record stands for the whole file: a value that did not decode would
  // be written as 0, and comments or other keys would be lost.
  std::string note;
  if (!config->Whole()) {
    note = path + " left unchanged: " + config->problems.front();
  } else if (config->hasExtras) {
    note = path + " left unchanged: it holds comments or keys that a rewrite would drop";
  } else {
    return UpdateConfig(config->config, path);
  }
  ctx_.log()->Warnf("lock state %s applied; %s", LogSafe(req.State), LogSafe(note));
  if (req.Note) *req.Note = note;
  return std::nullopt;
}

Error OperatorFlow::serverNfcHandler(const SetNFCRequest& req) {
  if (TypeOf(*ctx_.state().gate()) == GateType::In) return serverNfcInHandler(req);
  return serverNfcOutHandler(req);
}

bool OperatorFlow::nfcCardAccepted(const SetNFCRequest& req) {
  GateState& s = ctx_.state();
  if (req.Status == 0) {
    (void)ctx_.parts().ui->Alert("Silahkan tempelkan kembali kartu Anda", "", Icons()->TapKartuKembali);
    prompts_.playPrompt(prompts::kTapKembaliKartu);
    return false;
  }
  ctx_.log()->Info("Got NFC: " + LogSafe(req.Raw) + " | " + LogSafe(req.CardType) + " | " + LogSafe(req.CardNumber));
  const std::string& type = req.CardType;
  const bool always = type == "BCA Flazz" || type == "BRI Brizzi" || type == "BNI Tapcash" || type == "Mandiri E-Money";
  const bool kivo = type == "KTM Card" || type == "Member Card";
  if (!always && !(kivo && s.gate()->IsKivo)) {
    (void)ctx_.parts().ui->Alert("Kartu prepaid yang Anda gunakan tidak didukung oleh sistem", "420",
                                 Icons()->KartuTidakDidukung);
    return false;
  }
  ctx_.log()->Info("card type: " + LogSafe(type));
  if (!barrier_.loop1Occupied()) {
    ctx_.log()->Info("detected card number, but no vehicle detected");
    return false;
  }
  if (!s.LprDetected()) {
    ctx_.log()->Info("detected card number, but LPR not detected");
    return false;
  }
  if (s.flag().GetTransactionStatus()) {
    ctx_.log()->Info("detected card number, but transaction already created");
    return false;
  }
  return true;
}

Error OperatorFlow::serverNfcInHandler(const SetNFCRequest& req) {
  // The bridge reports no balance.
  if (nfcCardAccepted(req)) cards_.cardAtEntry(req.CardType, req.CardNumber, 0);
  return std::nullopt;
}

Error OperatorFlow::serverNfcOutHandler(const SetNFCRequest& req) {
  if (nfcCardAccepted(req)) cards_.cardAtExit(req.CardType, req.CardNumber, 0);
  return std::nullopt;
}

Error OperatorFlow::serverUpdateNfcStatusHandler(const UpdateNFCStatusRequest& req) {
  // The NFC service's heartbeat: only its form is checked.
  if (req.Status <= 0) return Err("status should be 1");
  return std::nullopt;
}

Error OperatorFlow::serverResetTransaction(const ResetTransactionRequest&) {
  GateState& s = ctx_.state();
  if (Error busy = resetByOperator("reset")) return busy;
  if (barrier_.loop1Occupied()) {
    // The waiting vehicle is processed afresh, in the cycle the reset began.
    const Cycle fresh = s.CurrentCycle();
    ctx_.tasks().Spawn([this, fresh] {
      if (!ctx_.state().InCycle(fresh, "operator reset")) return;
      barrier_.checkNextVehicle();
    });
  }
  return std::nullopt;
}

Result<std::string> OperatorFlow::serverGetLogHandler(const GetLogRequest& req) {
  const std::string since = req.DateSince + " " + req.HourSince;
  const std::string until = req.DateUntil + " " + req.HourUntil;
  const std::string tag = req.Tag.empty() || req.Tag == " " ? "all" : req.Tag;
  return GrepJournalCtl({.ServiceName = "manless.service", .Since = since, .Until = until, .Tag = tag}, ctx_.log());
}

Error OperatorFlow::serverRestartServiceHandler() {
  ctx_.tasks().Spawn([this] {
    ctx_.log()->Error("Restart service");
    // The controller taken down first (tests) ends the wait: nothing exits.
    if (!ctx_.tasks().SleepFor("operator.restart_pause", 1s)) return;
    std::function<void(int)> exitProcess;
    {
      std::lock_guard<std::mutex> l(hookMu_);
      exitProcess = exitProcess_;
    }
    if (exitProcess) exitProcess(0);
  });
  return std::nullopt;
}

Result<GateStateInfo> OperatorFlow::serverGetGateStateHandler() {
  Flag& flag = ctx_.state().flag();
  // An invalid lock is answered with the text it came as.
  const GateLock lock = flag.GetGateLockState();
  const std::string lockText = lock == GateLock::Invalid ? ctx_.state().gate()->GateLockState : GateLockText(lock);
  return {{.Position = GatePositionText(flag.GetGatePosition()), .LockState = lockText}, std::nullopt};
}

Error OperatorFlow::cvasLoopEventhandler(const CVLoopEventRequest& req) {
  GpioHandler* gpio = ctx_.parts().gpioHandler.get();
  if (!gpio) return Err("gpio handler not ready");
  LoopEdges& barrier = loops_;
  const Logger& log = ctx_.log();
  // The loop handlers run here, on the request's thread; the answer follows them.
  if (req.LoopType == "loop1") {
    if (req.LoopStatus == "fall") {
      log->Info("Loop 1 fall triggers from CV");
      if (gpio->GetLoop1State()) {
        log->Info("Loop 1 already in fall state, ignore CV trigger");
      } else {
        gpio->SetLoop1CvState(true);
        barrier.loop1FallHandler();
      }
    } else if (req.LoopStatus == "rise") {
      log->Info("Loop 1 rise triggers from CV");
      if (gpio->GetLoop1State()) {
        gpio->SetLoop1CvState(false);
        barrier.loop1RiseHandler();
      } else {
        log->Info("Loop 1 already in rise state, ignore CV trigger");
      }
    } else {
      return Err("wrong loop status");
    }
  } else if (req.LoopType == "loop2") {
    if (req.LoopStatus == "fall") {
      log->Info("Loop 2 fall triggers from CV");
      if (gpio->GetLoop2State()) {
        log->Info("Loop 2 already in fall state, ignore CV trigger");
      } else {
        gpio->SetLoop2CvState(true);
        barrier.loop2FallHandler();
      }
    } else if (req.LoopStatus == "rise") {
      log->Info("Loop 2 rise triggers from CV");
      if (gpio->GetLoop2State()) {
        gpio->SetLoop2CvState(false);
        barrier.loop2RiseHandler();
      } else {
        log->Info("Loop 2 already in rise state, ignore CV trigger");
      }
    } else {
      return Err("wrong loop  status");
    }
  } else {
    return Err("wrong loop type");
  }
  return std::nullopt;
}

Error OperatorFlow::cvasLoopStateHandler(const CVLoopStateRequest& req) {
  GpioHandler* gpio = ctx_.parts().gpioHandler.get();
  if (!gpio) return Err("gpio handler not ready");
  ctx_.log()->Infof("Set loop 1 state from CV: %t", req.Loop1State);
  gpio->SetLoop1CvState(req.Loop1State);
  ctx_.log()->Infof("Set loop 2 state from CV: %t", req.Loop2State);
  gpio->SetLoop2CvState(req.Loop2State);
  return std::nullopt;
}

Error OperatorFlow::vehicleLockCheckHandler(const VehicleLockCheckRequest& req) {
  ctx_.log()->Infof("Vehicle lock state: %t", req.IsLocked);
  if (req.IsLocked) {
    (void)ctx_.parts().ui->Alert("Kendaraan Anda masih terkunci\nBuka kunci kendaraan melalui aplikasi", "115",
                                 Icons()->KendaraanTerkunci);
  } else {
    ctx_.log()->Info("Vehicle unlocked");
  }
  return std::nullopt;
}

Result<ManlessVersionInfo> OperatorFlow::getManlessVersionHandler() {
  std::string dir;
  {
    std::lock_guard<std::mutex> l(hookMu_);
    dir = versionDir_;
  }
  auto [versions, err] = ReadVersionManless(dir);
  if (err) {
    ctx_.log()->Errorf("Failed to read manless version: %v", err);
    return {{}, err};
  }
  const auto gate = ctx_.state().gate();
  return {{.GateID = gate->GateID,
           .LocationName = gate->LocationName,
           .ManlessVersion = versions.ManlessCurrent,
           .OtaManlessVersion = versions.ManlessOta,
           .FeVersion = versions.FeCurrent,
           .OtaFeVersion = versions.FeOta},
          std::nullopt};
}

}  // namespace manless
