// Entry tickets and exit receipts from the controller's side: which record is
// printed, and what a failed print means for the vehicle.
#include "controller/controller.h"
#include "display/icons.h"
#include "foundation/timeutil.h"

namespace manless {

Error Controller::printTicket() {
  if (!flag.GetPrinterState()) {
    log->Warn(kPrinterDisabledSkip);
    return std::nullopt;
  }
  const TransactionData record = PrintSource(gate, transaction, tempTransactionTicket);
  const std::string duration = gate.Type == "out" ? getDuration(record.InDate, record.OutDate, log.get()) : "";
  PrintResult result = printer->PrintForGate(gate, record, duration, log);
  if (result.err) {
    printFailure();
    return result.err;
  }
  flag.SetPrintedStatus(true);
  tempTransactionTicket.Reset();
  return std::nullopt;
}

void Controller::printFailure() {
  const PrintFailurePlan plan = PrintFailurePlanFor(gate);
  std::string plate, ticketId, trxId;
  {
    std::lock_guard<std::mutex> l(transaction.mu);
    plate = transaction.LicensePlate;
    ticketId = transaction.TicketId;
    trxId = transaction.TransactionId;
  }
  // The cancellation's result is not examined: the operator is called anyway.
  if (plan.cancelGateIn) (void)apiClient->CancelGateIn(trxId, gate.GateID);
  if (!plan.alertMessage.empty()) {
    std::string icon;
    if (plan.alertIcon == PrintFailureIcon::GagalCetakStrukIn) icon = Icons()->GagalCetakStrukIn;
    if (plan.alertIcon == PrintFailureIcon::GagalCetakStrukOut) icon = Icons()->GagalCetakStrukOut;
    (void)ui->Alert(plan.alertMessage, plan.alertCode, icon);
  }
  if (!flag.GetPrinterState()) {
    log->Warn(kPrinterHelpSkipped);
    return;
  }
  Error err = apiClient->AskHelp({.GateID = gate.GateID,
                                  .Type = plan.askType,
                                  .Title = plan.helpTitle,
                                  .Message = plan.helpMessage,
                                  .Lpr = plate,
                                  .TicketID = ticketId,
                                  .TransactionID = trxId,
                                  .Date = GetTimeStr()});
  log->Info(PrintHelpLogLine(!err));
}

}  // namespace manless
