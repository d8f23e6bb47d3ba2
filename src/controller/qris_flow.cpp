#include "controller/qris_flow.h"

#include <condition_variable>

#include "controller/payment_screen.h"
#include "foundation/strings.h"

namespace manless {

namespace {

// Waits on the controller's clock until `deadline`; false when `stop` came first.
bool waitUntil(Clock& clock, Clock::WaitName name, std::stop_token stop, Clock::SteadyTime deadline) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> l(m);
  (void)clock.WaitUntil(name, l, cv, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

bool barrierOpen(GatePosition position) {
  return position == GatePosition::Opening || position == GatePosition::Opened;
}

}  // namespace

// One payment-status checker: its own stop, the transaction it polls and the
// vehicle it belongs to.
struct QrisFlow::Checker {
  std::stop_source stop;
  std::string trxID;
  Cycle cycle;
  // The payment was confirmed while another path held the exit step: the
  // next tick claims again instead of polling.
  bool confirmed = false;
};

QrisFlow::QrisFlow(FlowContext& ctx, Barrier& barrier, Completion& completion, CardSession& cards)
    : ctx_(ctx), barrier_(barrier), completion_(completion), cards_(cards) {
  generateQRISRequest_ = [this](std::stop_token cancel, const std::string& trxId, const std::string& gateId,
                                const std::string& date) {
    return ctx_.parts().apiClient->GenerateQRIS(std::move(cancel), trxId, gateId, date);
  };
}

void QrisFlow::setGenerateQRISRequest(GenerateRequest request) {
  std::lock_guard<std::mutex> l(generateQRISMu_);
  generateQRISRequest_ = std::move(request);
}

void QrisFlow::startGenerateQRIS(const Cycle& cycle, bool eWalletState) {
  ctx_.tasks().Spawn([this, cycle, eWalletState] {
    generateQRIS(
        cycle, [this] { return ctx_.state().flag().GetGateOutState(); }, [this] { return barrier_.loop1Occupied(); },
        eWalletState);
  });
}

void QrisFlow::generateQRIS(const Cycle& cycle, const std::function<State()>& gateOutState,
                            const std::function<bool()>& loop1State, bool eWalletState) {
  GateState& s = ctx_.state();
  const Logger& log = ctx_.log();
  if (s.flag().GetTransactionStatus()) {
    log->Info("generate QRIS stopped. transaction already success");
    return;
  }
  auto cancel = std::make_shared<std::stop_source>();
  uint64_t generation;
  GenerateRequest request;
  {
    std::lock_guard<std::mutex> l(generateQRISMu_);
    // Checked under the generation's lock, which the reset takes after the
    // cycle ended: a generation of a vehicle that left never cancels the
    // next one's.
    if (!s.InCycle(cycle, "generate QRIS")) return;
    if (generateQRISCancel_) {
      log->Info("stopping previous generate QRIS process");
      generateQRISCancel_->request_stop();
    }
    generation = ++generateQRISGeneration_;
    generateQRISCancel_ = cancel;
    request = generateQRISRequest_;
  }
  // The vehicle leaving and the controller going down end it too.
  std::stop_callback onCycleEnd(cycle.stop, [cancel] { cancel->request_stop(); });
  std::stop_callback onShutdown(ctx_.tasks().StopToken(), [cancel] { cancel->request_stop(); });
  struct Finish {
    QrisFlow& self;
    std::shared_ptr<std::stop_source> cancel;
    uint64_t generation;
    ~Finish() {
      cancel->request_stop();
      std::lock_guard<std::mutex> l(self.generateQRISMu_);
      if (self.generateQRISGeneration_ == generation) self.generateQRISCancel_.reset();
    }
  } finish{*this, cancel, generation};
  const std::stop_token token = cancel->get_token();
  const std::string gateId = s.gate()->GateID;

  auto newest = [&] {
    std::lock_guard<std::mutex> l(generateQRISMu_);
    return generateQRISGeneration_ == generation;
  };

  for (int attempt = 0; attempt < kGenerateAttempts; ++attempt) {
    if (token.stop_requested()) {
      log->Info("generate QRIS stopped. context cancelled");
      return;
    }
    if (s.flag().GetTransactionStatus()) {
      log->Info("generate QRIS stopped. transaction already success");
      return;
    }
    if (gateOutState() != StateIdle) {
      log->Warn("generate QRIS stopped. gate out has taken by another process");
      return;
    }
    if (!loop1State()) {
      log->Warn("generate QRIS stopped. loop 1 is not active");
      return;
    }
    std::string trxId, outDate;
    s.Read(GateState::Record::Vehicle, [&](const TransactionData& t) {
      trxId = t.TransactionId;
      outDate = t.OutDate;
    });
    GenerateQRISResult r = request(token, trxId, gateId, outDate);
    if (token.stop_requested()) {
      log->Info("generate QRIS stopped. context cancelled");
      return;
    }
    if (r.err) {
      if (r.err->find("415") != std::string::npos) {
        log->Warn("generate QRIS stopped. ticket has already been used");
        return;
      }
      if (!waitUntil(ctx_.clock(), "qris.retry", token, ctx_.clock().Now() + kGenerateRetryDelay)) {
        log->Info("generate QRIS stopped. context cancelled");
        return;
      }
      continue;
    }
    bool published = false;
    {
      std::lock_guard<std::mutex> l(generateQRISMu_);
      if (generateQRISGeneration_ == generation) {
        published = s.UpdateTransaction(cycle, "generate QRIS", [&](Transaction& t) { t.QRIS = r.qris; });
        if (published) {
          s.Update(GateState::Record::CardPayment, [&](Transaction& temp) {
            temp.QRIS = r.qris;
          });
        }
      } else {
        log->Info("generate QRIS stopped. a newer process is active");
        return;
      }
    }
    if (published) showQris(cycle, eWalletState);
    return;
  }
  if (!newest()) {
    log->Info("generate QRIS stopped. a newer process is active");
    return;
  }
  log->Error("failed generate QRIS for 5x attempts");
  showQris(cycle, eWalletState);
}

void QrisFlow::showQris(const Cycle& cycle, bool eWalletState) {
  GateState& s = ctx_.state();
  // A string that comes after the vehicle completed or left is not shown.
  if (!s.InCycle(cycle, "show QRIS") || s.flag().GetTransactionStatus()) return;
  const TransactionData t = s.Snapshot(GateState::Record::Vehicle);
  PaymentScreen screen = PaymentScreenFrom(t, kPaymentHeadline, ctx_.log().get());
  if (t.QRIS.empty()) {
    screen.Qris = kQrisUnavailable;
    screen.QrisMessage = kQrisUnavailableMessage;
  }
  if (eWalletState) {
    screen.Message =
        Sprintf("Saldo %s Anda tidak cukup\nSaldo Anda tersisa %s", t.EWalletType, formatRupiah(t.EWalletBalance));
    (void)ShowPayment(*ctx_.parts().ui, screen);
  } else {
    (void)ShowQRIS(*ctx_.parts().ui, screen);
  }
}

void QrisFlow::stopGenerateQRIS(const std::string& reason) {
  std::lock_guard<std::mutex> l(generateQRISMu_);
  if (!generateQRISCancel_) return;
  ctx_.log()->Info("stopping generate QRIS process: " + reason);
  generateQRISCancel_->request_stop();
  generateQRISCancel_.reset();
  ++generateQRISGeneration_;
}

void QrisFlow::showParkingRate(const std::string& message, const Cycle& cycle) {
  GateState& s = ctx_.state();
  const TransactionData t = s.Snapshot(GateState::Record::Vehicle);
  const PaymentScreen screen = PaymentScreenFrom(t, message, ctx_.log().get());
  if (!s.InCycle(cycle, "show parking rate")) return;
  (void)ShowPayment(*ctx_.parts().ui, screen);
  // After the screen, so that a string that comes back at once redraws it.
  if (t.QRIS.empty()) startGenerateQRIS(cycle, false);
}

void QrisFlow::startXenditChecker(const std::string& trxID, const Cycle& cycle) {
  auto checker = std::make_shared<Checker>();
  checker->trxID = trxID;
  checker->cycle = cycle;
  {
    std::lock_guard<std::mutex> l(xenditCancelMu_);
    // Checked under the checker's lock, which the reset takes after the cycle
    // ended: a checker of a vehicle that left never replaces the next one's.
    if (!ctx_.state().InCycle(cycle, "start Xendit checker")) return;
    if (xenditChecker_) {
      ctx_.log()->Info("Stopping previous checker");
      xenditChecker_->stop.request_stop();
    }
    xenditChecker_ = checker;
  }
  ctx_.tasks().Spawn([this, checker] { runChecker(checker); });
}

void QrisFlow::stopXenditChecker() {
  std::lock_guard<std::mutex> l(xenditCancelMu_);
  if (!xenditChecker_) return;
  xenditChecker_->stop.request_stop();
  xenditChecker_.reset();
}

void QrisFlow::endChecker(const std::shared_ptr<Checker>& checker) {
  checker->stop.request_stop();
  std::lock_guard<std::mutex> l(xenditCancelMu_);
  if (xenditChecker_ == checker) xenditChecker_.reset();
}

Clock::Duration QrisFlow::checkPeriod() {
  const int64_t seconds = ctx_.state().gate()->ManlessDelayCheckXendit;
  if (seconds > 0) return std::chrono::seconds(seconds);
  if (!periodWarned_.exchange(true))
    ctx_.log()->Warnf("Manless Check Xendit Delay is %d s; the payment status is checked every %d s instead", seconds,
                      static_cast<int64_t>(kDefaultCheckPeriod.count()));
  return kDefaultCheckPeriod;
}

void QrisFlow::runChecker(const std::shared_ptr<Checker>& checker) {
  std::stop_callback onCycleEnd(checker->cycle.stop, [checker] { checker->stop.request_stop(); });
  std::stop_callback onShutdown(ctx_.tasks().StopToken(), [checker] { checker->stop.request_stop(); });
  const std::stop_token stop = checker->stop.get_token();
  Flag& flag = ctx_.state().flag();
  const Clock::Duration period = checkPeriod();
  // The barrier position kept from start-up ("opening") says nothing about
  // this vehicle: only a position reached since the checker started counts.
  const GatePosition startPosition = flag.GetGatePosition();
  bool seenClosed = !barrierOpen(startPosition);
  Clock::SteadyTime next = ctx_.clock().Now() + period;
  for (;;) {
    if (!waitUntil(ctx_.clock(), "qris.checker", stop, next)) {
      ctx_.log()->Info("Xendit checker stopped");
      return;
    }
    const Clock::SteadyTime now = ctx_.clock().Now();
    while (next <= now) next += period;

    const GatePosition position = flag.GetGatePosition();
    if (!barrierOpen(position)) seenClosed = true;
    const bool opened = barrierOpen(position) && (seenClosed || position != startPosition);
    const bool stiPaid = cards_.paid();
    if (opened || stiPaid) {
      ctx_.log()->Infof("Stop checker, condition met: gate=%s, stiPaid=%v", GatePositionText(position), stiPaid);
      endChecker(checker);
      return;
    }
    if (checkStatus(checker)) {
      endChecker(checker);
      return;
    }
    if (stop.stop_requested()) {
      ctx_.log()->Info("Xendit checker stopped");
      return;
    }
  }
}

bool QrisFlow::completePaid(const std::shared_ptr<Checker>& checker) {
  GateState& s = ctx_.state();
  Flag& flag = s.flag();
  const Cycle& cycle = checker->cycle;
  const Flag::ClaimResult claimed = s.Claim(Flag::Step::GateOut, cycle, "QRIS paid");
  if (claimed == Flag::ClaimResult::CycleEnded) return true;
  if (claimed == Flag::ClaimResult::Taken) {
    ctx_.log()->Info("gate out has taken by another process");
    // The path holding the step may still fail and hand it back (a cash
    // report refused, a free exit not reported): this payment then completes
    // the exit. Only an exit done or complete ends the checker.
    if (flag.GetTransactionStatus() || flag.GetGateOutState() == StateDone) return true;
    checker->confirmed = true;
    return false;
  }
  checker->confirmed = false;
  // Confirmed by the cloud: complete before the greeting is shown.
  if (!completion_.markComplete(cycle)) return true;
  (void)s.SetStepState(cycle, "QRIS paid", Flag::Step::GateOut, StateDone);
  completion_.announceComplete(cycle);
  return true;
}

bool QrisFlow::checkStatus(const std::shared_ptr<Checker>& checker) {
  GateState& s = ctx_.state();
  // Already confirmed: only the exit step was missing.
  if (checker->confirmed) return completePaid(checker);
  CheckXenditStatusResult r = ctx_.parts().apiClient->CheckXenditStatus(checker->trxID);
  if (checker->stop.stop_requested()) return false;
  // No answer, or one that could not be read: poll again.
  if (r.err && r.code == 0) {
    ctx_.log()->Infof("Xendit check error: %v", LogSafe(*r.err));
    return false;
  }
  if (r.code == 200) {
    // A card payment kept aside for this vehicle carries the transaction the
    // QRIS was made for; otherwise the vehicle record does.
    std::string expected;
    s.Read(GateState::Record::CardPayment, [&](const TransactionData& temp) {
      if (!temp.CardType.empty()) expected = temp.TransactionId;
    });
    if (expected.empty()) {
      s.Read(GateState::Record::Vehicle, [&](const TransactionData& t) {
        expected = t.TransactionId;
      });
    }
    // Two empty ids confirm nothing: a record without an id cannot be paid.
    if (expected.empty() || r.transactionId != expected) {
      ctx_.log()->Infof(
          "Transaction Id from xendit status API response not match. Expected: %s, Actual: %s, Stopping checker",
          LogSafe(expected), LogSafe(r.transactionId));
      return true;
    }
    ctx_.log()->Info("Xendit status PAID, open gate");
    return completePaid(checker);
  }
  if (r.code == 404) {
    ctx_.log()->Info("Status PAID from Webhook, stopping checker");
    return true;
  }
  ctx_.log()->Infof("Xendit checker continue, status code: %d", r.code);
  return false;
}

}  // namespace manless
