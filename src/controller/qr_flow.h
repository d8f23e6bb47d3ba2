// QR tickets: every code the scanner reads. At an entry gate the code is the
// driver's credential for the entry; at an exit gate it is the entry ticket
// whose parking rate is checked (then paid by card, QRIS or cash), and an
// attendant's "QRCASH" code records a cash payment. A scanner that is lost
// calls an operator and, once one was reached, ends the process so that the
// service manager starts it again with the scanner opened anew.
#pragma once

#include <string>

#include "cloud/client.h"
#include "controller/flow_context.h"
#include "controller/flow_ports.h"
#include "controller/gate_state.h"

namespace manless {

class QrFlow {
 public:
  QrFlow(FlowContext& ctx, Barrier& barrier, OperatorCall& help, CredentialEntry& entry, ExitRate& rate)
      : ctx_(ctx), barrier_(barrier), help_(help), entry_(entry), rate_(rate) {}

  // The scanner's code callback.
  void qrHandler(const std::string& data);
  void qrHandlerIn(const std::string& data);
  void qrHandlerOut(const std::string& data);
  void qrHandlerOutCash(const std::string& data, const Cycle& cycle);
  // The scanner's lost callback; `reason` is the scanner's own message.
  void scannerLostHandler(const std::string& reason);

 private:
  // What the QR calls send besides the gate's own fields.
  struct QrGateIn {
    std::string Data{};  // the code scanned
    std::string LprData{};
    std::string TransactionID{};
    std::string PlateNumber{};
    std::string Date{};
  };
  struct QrRateCheck {
    std::string TicketID{};
    std::string PlateNumber{};
    std::string LprData{};
    std::string Date{};
  };
  // The cloud calls, each ended at once when the vehicle's cycle ends.
  GateInResult gateIn(const Cycle& cycle, const QrGateIn& entry);
  CheckParkingRatesResult checkParkingRates(const Cycle& cycle, const QrRateCheck& check);

  FlowContext& ctx_;
  Barrier& barrier_;
  OperatorCall& help_;
  CredentialEntry& entry_;
  ExitRate& rate_;
};

}  // namespace manless
