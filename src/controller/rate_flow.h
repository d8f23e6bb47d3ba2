// What an exit does with the cloud's parking-rate answer: the refusals it
// shows (and whether the exit may go on), the codes that let it go on (exit
// without payment, exit reported with the card data, balance too low), the
// free exit, and the payment screen with QRIS and the payment-status checker
// once an amount is due. Used by the QR ticket, the card payment and the
// operator's rate command; the exit report (gate out) and its single
// completion live here too, so only one exit path reports a vehicle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cloud/client.h"
#include "controller/card_session.h"
#include "controller/flow_context.h"
#include "controller/flow_ports.h"
#include "controller/gate_state.h"
#include "display/icons.h"

namespace manless {

// How the exit answers one three-character rate-check code.
struct RateOutcome {
  bool keepCode = false;    // kept as the flag's checkParkingRateErrorCode
  bool proceed = false;     // the caller stores the answer and goes on
  std::string message;      // alert text; empty: no alert
  bool appendPlate = false; // the plate follows the message
  std::string IconTable::*icon = nullptr;
};

// The outcome of a code; none for codes without one (the exit is refused and
// nothing shown).
std::optional<RateOutcome> RateOutcomeFor(const std::string& code);

class RateFlow : public ExitRate {
 public:
  RateFlow(FlowContext& ctx, Completion& completion, QrisPayment& qris, Prompts& prompts, CardSession& cards)
      : ctx_(ctx), completion_(completion), qris_(qris), prompts_(prompts), cards_(cards) {}

  // Shows the refusal of `err` for the vehicle of `cycle`; true when the
  // caller must store the rate answer and go on. `licensePlate` is the plate
  // the rate check returned.
  bool checkParkingRateErrorIdentification(const CloudError& err, const std::string& licensePlate,
                                           const Cycle& cycle) override;
  // Carries out a code the identification let through ("424", "611", "612",
  // "615"), after the caller stored the rate answer.
  void checkParkingRateErrorHandler(const std::string& err, const Cycle& cycle);
  // Completes an exit with nothing to pay (`pr` 0); a positive `pr` does nothing.
  void isFreeParking(int64_t pr, const Cycle& cycle);

  // The rest of an exit after the rate answer was stored: a code goes to the
  // handler, a total of 0 to the free exit, an amount due to the payment
  // screen with its QRIS, the payment-status checker and the card session.
  void proceedAfterRate(const CheckParkingRatesResult& r, const Cycle& cycle) override;

  // Claims the exit step, reports the exit and completes it. `paymentMethod`
  // is stored when not empty; `takenIsError` picks the level of the line
  // logged when another path holds the step. False when the exit was not
  // completed here.
  bool completeExit(const Cycle& cycle, const ExitReport& report, const std::string& paymentMethod,
                    bool takenIsError) override;

  // The cloud's exit report, made here only (every exit path reports
  // through it).
  GateOutResult reportExit(const ExitReport& report) override;

  // The card session pays the amount due (exit gates with card payments).
  void startCardDeduct();

 private:
  void paymentByCardData(const Cycle& cycle);
  void balanceTooLow(const std::string& code, const Cycle& cycle);

  FlowContext& ctx_;
  Completion& completion_;
  QrisPayment& qris_;
  Prompts& prompts_;
  CardSession& cards_;
};

}  // namespace manless
