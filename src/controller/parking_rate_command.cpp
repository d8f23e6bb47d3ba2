// set_parking_rate: an operator supplies the rate of the vehicle at an exit.
// An amount due puts up the payment screen (QRIS, payment-status checker,
// card session ready to deduct); nothing due reports the exit and opens.
// Every step belongs to the vehicle cycle the command arrived in: a step that
// finds the vehicle gone (reset, loop 1 left) drops its result.
#include <chrono>

#include "controller/operator_flow.h"
#include "controller/payment_screen.h"
#include "foundation/amount.h"
#include "foundation/gate_type.h"
#include "foundation/strings.h"
#include "peripherals/audio/prompts.h"

namespace manless {

using namespace std::chrono_literals;

namespace {

constexpr const char* kAlreadyPaid = "Transaksi sudah dibayar";

}  // namespace

// What the payment step needs, taken while the command ran.
struct OperatorFlow::OperatorRate {
  Cycle cycle;
  PaymentScreen screen;
  bool generateQris = false;
  std::string transactionId;
};

Error OperatorFlow::serverSetParkingRateHandler(const SetParkingRateRequest& req) {
  GateState& s = ctx_.state();
  const Cycle cycle = s.CurrentCycle();
  if (TypeOf(*s.gate()) == GateType::In) {
    ctx_.log()->Error("security try to set parking rate in gate in");
    return Err("can not set parking rate in manless in");
  }
  if (!barrier_.loop1Occupied()) {
    ctx_.log()->Error("security try to set parking rate, but there is no vehicle detected");
    return Err("there is no vehicle detected");
  }
  // A negative price or fine (or one past the range) is no amount anyone can
  // pay: it would show a negative price, lower the total behind the
  // driver's back or hand the card session a wrapped amount.
  const std::optional<int64_t> total = AmountTotal(req.ParkingRate, req.Fine);
  const int64_t amount = total.value_or(0);
  if (!total) {
    ctx_.log()->Errorf("security try to set parking rate, but the amount is invalid: %d + %d", req.ParkingRate,
                       req.Fine);
    return Err("invalid parking rate");
  }
  if (amount > 0 && !s.LprDetected()) {
    ctx_.log()->Error("security try to set parking rate, but there is no LPR data");
    return Err("there is no LPR data, please set LPR first");
  }

  OperatorRate rate;
  rate.cycle = cycle;
  rate.transactionId = req.TransactionID;
  TransactionData shown;
  if (!s.UpdateTransaction(cycle, "operator rate", [&](Transaction& t) {
        t.TransactionId = req.TransactionID;
        if (!req.TicketID.empty()) t.TicketId = req.TicketID;
        t.Price = req.ParkingRate;
        t.Fine = req.Fine;
        if (!req.GenerateQris && !req.QrisValue.empty()) {
          t.QRIS = req.QrisValue;
        } else if (amount > 0) {
          // A string kept from an earlier rate is for another amount: it must
          // not be offered if the new generation fails.
          t.QRIS.clear();
          rate.generateQris = true;
        }
        t.InDate = req.InDate;
        t.OutDate = req.OutDate;
        t.LicensePlate = req.PlateNumber;
        t.LprData = req.LprData;
        t.LicensePlateImage = req.PlateImage;
        t.VehicleImage = req.VehicleImage;
        t.FaceImage = req.FaceImage;
        shown = t;
      })) {
    return Err(kCycleEnded);
  }
  // The code of a refused rate check no longer applies. (A reset in between
  // clears it as well.)
  s.flag().SetCheckParkingRateErrorCode(0);

  if (amount == 0) {
    ctx_.tasks().Spawn([this, cycle] { operatorRateAlreadyPaid(cycle); });
    return std::nullopt;
  }

  rate.screen = PaymentScreenFrom(shown, kPaymentHeadline, ctx_.log().get());
  if (rate.generateQris) {
    rate.screen.Qris = kQrisLoading;
    rate.screen.QrisMessage = kQrisLoadingMessage;
  } else if (!req.GenerateQris && !req.QrisValue.empty()) {
    rate.screen.Qris = req.QrisValue;
    rate.screen.QrisMessage = kQrisReadyMessage;
  }
  ctx_.tasks().Spawn([this, rate] { operatorRatePayment(rate); });
  // The payment screen is on its way before the operator hears back.
  (void)ctx_.tasks().SleepFor("operator.rate_screen", 500ms);
  return std::nullopt;
}

bool OperatorFlow::markRateChecked(const Cycle& cycle, std::string_view step) {
  GateState& s = ctx_.state();
  s.flag().SetParkingRateChecked(true);
  // A reset between the check and the mark must not leave the mark on the
  // next vehicle.
  if (!s.InCycle(cycle, step)) {
    s.flag().SetParkingRateChecked(false);
    return false;
  }
  return true;
}

void OperatorFlow::operatorRatePayment(const OperatorRate& rate) {
  GateState& s = ctx_.state();
  const Cycle& cycle = rate.cycle;
  if (!s.InCycle(cycle, "operator rate payment")) return;

  ctx_.tasks().Spawn([this, rate] {
    GateState& st = ctx_.state();
    // Nothing to show once the vehicle has left or its exit completed (a
    // card may pay before this screen is drawn).
    if (!st.InCycle(rate.cycle, "operator rate payment screen") || st.flag().GetTransactionStatus()) return;
    (void)ShowPayment(*ctx_.parts().ui, rate.screen);
    // After the screen, so that a string that comes back at once redraws it.
    if (rate.generateQris && st.InCycle(rate.cycle, "operator rate QRIS"))
      qris_.startGenerateQRIS(rate.cycle, false);
  });

  // A driver the attendant is already serving in cash is not asked for QRIS.
  if (s.flag().GetAskHelpType() != "payment_cash" && s.InCycle(cycle, "operator rate prompt"))
    prompts_.playPrompt(prompts::kGunakanQris);
  // The checker replaces the one running: only for this vehicle.
  if (s.InCycle(cycle, "operator rate checker")) qris_.startXenditChecker(rate.transactionId, cycle);
  if (!s.InCycle(cycle, "operator rate payment")) return;
  s.flag().SetAskHelpType("");
  if (!markRateChecked(cycle, "operator rate payment")) return;

  if (s.gate()->STIDisable) return;
  if (s.InCycle(cycle, "operator rate card session")) cards_.deductNewAmount();
}

void OperatorFlow::operatorRateAlreadyPaid(const Cycle& cycle) {
  GateState& s = ctx_.state();
  if (!markRateChecked(cycle, "operator rate paid")) return;

  const TransactionData t = s.Snapshot(GateState::Record::Vehicle);
  PaymentScreen screen = PaymentScreenFrom(t, kAlreadyPaid, ctx_.log().get());
  screen.Qris = kQrisUnavailable;
  screen.QrisMessage = kQrisUnavailableMessage;
  // Shown before the exit is reported, so the farewell of the completed exit
  // is never painted over by it.
  if (!s.InCycle(cycle, "operator rate paid screen")) return;
  (void)ShowPayment(*ctx_.parts().ui, screen);

  ExitReport report;
  report.transactionId = t.TransactionId;
  report.cardType = t.CardType;
  report.cardNumber = t.CardNumber;
  report.licensePlate = t.LicensePlate;
  report.inDateLocal = t.InDateLocal;
  report.outDate = t.OutDate;
  // Whoever finds the exit step idle owns the exit; a failed report gives
  // the step back so that a later attempt can run.
  (void)rate_.completeExit(cycle, report, "", true);
}

}  // namespace manless
