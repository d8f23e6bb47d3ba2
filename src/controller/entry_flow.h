// Entry by the ticket button: register the entry at the cloud, print the
// ticket, open the barrier; and the printing of tickets and receipts with
// what a failed print means for the vehicle. At an exit gate the same button
// prints the receipt of a completed exit.
#pragma once

#include <string>

#include "cloud/client.h"
#include "controller/flow_context.h"
#include "controller/flow_ports.h"
#include "controller/gate_state.h"
#include "foundation/error.h"

namespace manless {

// The entry by the ticket button: the gate's fields and the vehicle's record.
struct TicketEntry {
  std::string GateID{};
  std::string VehicleType{};
  std::string LprData{};
  std::string TransactionID{};  // the ticket id, or the transaction id without one
  std::string PlateNumber{};
  std::string Date{};  // local time text of the entry
};

class EntryFlow : public CredentialEntry {
 public:
  EntryFlow(FlowContext& ctx, Prompts& prompts, Completion& completion)
      : ctx_(ctx), prompts_(prompts), completion_(completion) {}

  void ticketButtonHandler();
  void gateInErrorHandler(const std::string& err, const Cycle& cycle);

  // Prints the document of this gate's type for the vehicle of `cycle`; on
  // failure cancels the entry (entry gate), alerts "419" and calls an
  // operator. Nothing is printed once the cycle has ended.
  Error printTicket(const Cycle& cycle);

  // The vehicle left while its entry (by button or QR ticket) was at the
  // cloud: an entry that may exist there is cancelled. `err` is the gate-in
  // result; a backend refusal left nothing to cancel.
  void cancelStaleGateIn(const std::string& trxId, const CloudError& err);

  // The rest of an entry by a credential (QR ticket, prepaid card) once the
  // cloud answered `r`: a refusal is shown and the step freed for another
  // try; an entry made is stored, completed and its step marked done, all
  // for the vehicle of `cycle` only (the entry is cancelled otherwise).
  // `step` names the step in the log.
  void finishCredentialGateIn(const Cycle& cycle, const char* step, const std::string& trxId,
                              const GateInResult& r) override;

 private:
  void ticketEntry(const TicketEntry& entry);
  void printFailure(const Cycle& cycle);

  FlowContext& ctx_;
  Prompts& prompts_;
  Completion& completion_;
};

}  // namespace manless
