// Entry tickets and exit receipts from the controller's side: which record is
// printed, and what a failed print means for the vehicle.
#include "cloud/client.h"
#include "controller/entry_flow.h"
#include "display/icons.h"
#include "foundation/gate_type.h"
#include "foundation/timeutil.h"
#include "controller/time_helpers.h"

namespace manless {

// A disabled printer counts as success, so the caller goes on, but neither the printed mark nor
// the Receipt record is touched.
Error EntryFlow::printTicket(const Cycle& cycle) {
  GateState& s = ctx_.state();
  if (!s.flag().GetPrinterState()) {
    ctx_.log()->Warn(kPrinterDisabledSkip);
    return std::nullopt;
  }
  if (!s.InCycle(cycle, "print")) return Err("vehicle cycle ended");
  const auto gate = s.gate();
  const TransactionData record = PrintSource(*gate, s.Snapshot(GateState::Record::Vehicle),
                                                   s.Snapshot(GateState::Record::Receipt));
  // Only an exit print carries a parking duration; at other gate types the text stays empty.
  const std::string duration =
      TypeOf(*gate) == GateType::Out ? getDuration(record.InDate, record.OutDate, ctx_.log().get()) : "";
  PrintResult result = ctx_.parts().printer->PrintForGate(*gate, record, duration, ctx_.log());
  // The failure is dealt with here, alert and help request included, and the error still goes back
  // to the caller.
  if (result.err) {
    printFailure(cycle);
    return result.err;
  }
  s.flag().SetPrintedStatus(true);
  // Emptied only after a successful print: a failed one leaves the record as it was.
  s.Reset(GateState::Record::Receipt);
  return std::nullopt;
}

void EntryFlow::printFailure(const Cycle& cycle) {
  GateState& s = ctx_.state();
  const auto gate = s.gate();
  const PrintFailurePlan plan = PrintFailurePlanFor(*gate);
  std::string plate, ticketId, trxId;
  // Copied out first, so that the slow cloud and display calls below run outside the read.
  s.Read(GateState::Record::Vehicle, [&](const TransactionData& t) {
    plate = t.LicensePlate;
    ticketId = t.TicketId;
    trxId = t.TransactionId;
  });
  // If the cancel call fails, the entry step keeps its state and is not offered to another
  // credential here.
  if (plan.cancelGateIn) {
    // Once the entry is cancelled the driver may try a card or a QR ticket
    // (the alert asks for a card), so the entry step is free again.
    if (!ctx_.parts().apiClient->CancelGateIn(trxId, gate->GateID))
      (void)s.SetStepState(cycle, "print failure", Flag::Step::GateIn, StateIdle);
  }
  // The cancel above waits for the cloud and the vehicle may leave meanwhile; without this check
  // the alert would land on the next driver's screen. The help request below goes out either way.
  if (!plan.alertMessage.empty() && s.InCycle(cycle, "print failure alert")) {
    std::string icon;
    if (plan.alertIcon == PrintFailureIcon::GagalCetakStrukIn) icon = Icons()->GagalCetakStrukIn;
    if (plan.alertIcon == PrintFailureIcon::GagalCetakStrukOut) icon = Icons()->GagalCetakStrukOut;
    (void)ctx_.parts().ui->Alert(plan.alertMessage, plan.alertCode, icon);
  }
  // printTicket returns early when the printer is off, so coming from there this catches only a
  // printer switched off while the print ran.
  if (!s.flag().GetPrinterState()) {
    ctx_.log()->Warn(kPrinterHelpSkipped);
    return;
  }
  Error err = ctx_.parts().apiClient->AskHelp({.GateID = gate->GateID,
                                               .Type = plan.askType,
                                               .Title = plan.helpTitle,
                                               .Message = plan.helpMessage,
                                               .Lpr = plate,
                                               .TicketID = ticketId,
                                               .TransactionID = trxId,
                                               .Date = GetTimeStr()});
  ctx_.log()->Info(PrintHelpLogLine(!err));
}

}  // namespace manless
