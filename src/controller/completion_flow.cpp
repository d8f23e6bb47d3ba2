#include "controller/completion_flow.h"

#include "cloud/client.h"
#include "controller/cycle_monitor.h"
#include "controller/time_helpers.h"
#include "foundation/amount.h"
#include "foundation/gate_type.h"
#include "foundation/strings.h"
#include "peripherals/audio/prompts.h"

namespace manless {

bool CompletionFlow::transactionSuccess(const Cycle& cycle) {
  if (!markComplete(cycle)) return false;
  announceComplete(cycle);
  return true;
}

bool CompletionFlow::markComplete(const Cycle& cycle) {
  GateState& s = ctx_.state();
  // Marked complete before anything is shown: a display call can take
  // seconds, and a vehicle leaving loop 1 meanwhile must count as passed,
  // not as gone without paying.
  if (!s.Complete(cycle, "transaction success")) return false;
  ctx_.tasks().Spawn([this, cycle] { barrier_.openGate(cycle); });
  barrier_.monitorStop("finish");
  s.UpdateTracking([&](LifeCycleTracking& tracking) {
    help_.reachMilestoneLocked(tracking, 2);
    tracking.Description.clear();
    tracking.SendTracking();
  });
  // Exit gates with card payments: no card is read until the next reset.
  cards_.completed(cycle);
  return true;
}

void CompletionFlow::announceComplete(const Cycle& cycle) {
  GateState& s = ctx_.state();
  if (!s.InCycle(cycle, "transaction success screen")) return;
  const auto gate = s.gate();
  // An exit paid by card shows the payment kept aside for this vehicle.
  const TransactionData temp = s.Snapshot(GateState::Record::CardPayment);
  std::string outDate;
  s.Read(GateState::Record::Vehicle, [&](const TransactionData& t) {
    outDate = t.OutDate;
  });
  const bool useTemp = TypeOf(*gate) == GateType::Out && !temp.CardType.empty() && temp.OutDate == outDate;
  TransactionData shown;
  if (useTemp) {
    shown = temp;
    ctx_.log()->Info("temp transaction success " + LogSafe(shown.TransactionId));
    s.Update(GateState::Record::Receipt, [&](Transaction& ticket) { ticket.Copy(temp); });
  } else {
    shown = s.Snapshot(GateState::Record::Vehicle);
    ctx_.log()->Info("transaction success " + LogSafe(shown.TransactionId));
  }

  const std::string price = "Rp " + std::to_string(shown.Price);
  ctx_.log()->Info("transaction:  | " + LogSafe(shown.LicensePlate) + " | " + LogSafe(shown.InDate) + " | " +
                   LogSafe(shown.OutDate) + " | " +
                   price);

  if (TypeOf(*gate) == GateType::In) {
    (void)ctx_.parts().ui->GateIn({.Message = "Selamat Datang",
                                   .MemberName = shown.MemberName,
                                   .LicensePlate = shown.LicensePlate,
                                   .TimeIn = shown.InDate,
                                   .Image1 = shown.LicensePlateImage,
                                   .Image2 = shown.VehicleImage,
                                   .Image3 = shown.FaceImage});
    prompts_.playPrompt(prompts::kSelamatDatang);
  } else if (TypeOf(*gate) == GateType::Out) {
    const std::string cardBalance =
        !temp.CardType.empty() && temp.PaymentMethod == "Prepaid Card" ? formatRupiah(temp.CardBalance) : "";
    (void)ctx_.parts().ui->GateOut({.Message = "Selamat Jalan",
                                    .MemberName = shown.MemberName,
                                    .CardBalance = cardBalance,
                                    .LicensePlate = shown.LicensePlate,
                                    .TimeIn = shown.InDate,
                                    .TimeOut = shown.OutDate,
                                    .Price = price,
                                    .TotalPrice = AmountTotalRupiah(shown.Price, shown.Fine),
                                  .Duration = getDuration(shown.InDate, shown.OutDate, ctx_.log().get()),
                                  .Image1 = shown.LicensePlateImage,
                                  .Image2 = shown.VehicleImage,
                                  .Image3 = shown.FaceImage});
    prompts_.playPrompt(prompts::kSelamatJalan);
  }

  if (qris_.stopGeneration) qris_.stopGeneration("transaction success");

  // Only this vehicle's: after a reset the record may be the next one's.
  (void)s.ResetInCycle(GateState::Record::CardPayment, cycle);
}

void CompletionFlow::resetControl() {
  // First end the cycle: the records are emptied with it, the steps still
  // running for the vehicle that left drop their results, and its cloud and
  // display calls are cancelled.
  ctx_.state().EndCycle();
  afterCycleEnd();
}

Flag::Busy CompletionFlow::resetControlUnlessBusy() {
  const Flag::Busy busy = ctx_.state().EndCycleUnlessBusy();
  if (busy == Flag::Busy::None) afterCycleEnd();
  return busy;
}

void CompletionFlow::afterCycleEnd() {
  // Everything of the vehicle that left is stopped before the display call,
  // which can take seconds: done after it, it could hit the next vehicle's
  // QRIS work, tracking code, monitor or card session.
  if (qris_.stopGeneration) qris_.stopGeneration("reset control");
  if (qris_.stopChecker) qris_.stopChecker();
  ctx_.parts().apiClient->SetTrackingCode("");
  // With loop 1 free the monitor has stopped on its own.
  CycleMonitor* monitor = barrier_.cycleMonitor();
  if (barrier_.loop1Occupied() && monitor && monitor->IsRunning()) monitor->Stop("reset");
  // Exit gates with card payments: reading cards again, nothing paid.
  cards_.reset();
  (void)ctx_.parts().ui->Standby();
  ctx_.log()->Info("reset control.");
  // The display may need a restart to free its memory (logs "UI memory check").
  if (Maintenance* m = ctx_.parts().maintenance.get()) m->StartRestartUI();
}

}  // namespace manless
