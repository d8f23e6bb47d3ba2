#include "controller/completion_flow.h"

#include "cloud/client.h"
#include "controller/cycle_monitor.h"
#include "controller/time_helpers.h"
#include "foundation/gate_type.h"
#include "foundation/strings.h"
#include "peripherals/audio/prompts.h"

namespace manless {

bool CompletionFlow::transactionSuccess() { return transactionSuccess(ctx_.state().CurrentCycle()); }

bool CompletionFlow::transactionSuccess(const Cycle& cycle) {
  GateState& s = ctx_.state();
  if (!s.InCycle(cycle, "transaction success")) return false;
  ctx_.tasks().Spawn([this] { barrier_.openGate(); });
  barrier_.monitorStop("finish");
  s.UpdateTracking([&](LifeCycleTracking& tracking) {
    help_.reachMilestoneLocked(tracking, 2);
    tracking.Description.clear();
    tracking.SendTracking();
  });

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
    ctx_.log()->Info("temp transaction success " + shown.TransactionId);
    s.Update(GateState::Record::Receipt, [&](Transaction& ticket) { ticket.Copy(temp); });
  } else {
    shown = s.Snapshot(GateState::Record::Vehicle);
    ctx_.log()->Info("transaction success " + shown.TransactionId);
  }

  // Exit gates with card payments: no card is read until the next reset.
  cards_.completed(cycle);

  const std::string price = "Rp " + std::to_string(shown.Price);
  ctx_.log()->Info("transaction:  | " + shown.LicensePlate + " | " + shown.InDate + " | " + shown.OutDate + " | " +
                   price);
  s.flag().SetTransactionStatus(true);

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
                                    .TotalPrice = formatRupiah(shown.Price + shown.Fine),
                                  .Duration = getDuration(shown.InDate, shown.OutDate, ctx_.log().get()),
                                  .Image1 = shown.LicensePlateImage,
                                  .Image2 = shown.VehicleImage,
                                  .Image3 = shown.FaceImage});
    prompts_.playPrompt(prompts::kSelamatJalan);
  }

  if (qris_.stopGeneration) qris_.stopGeneration("transaction success");

  s.Reset(GateState::Record::CardPayment);
  return true;
}

void CompletionFlow::resetControl() {
  GateState& s = ctx_.state();
  // First end the cycle: the steps still running for the vehicle that left
  // drop their results, and its cloud and display calls are cancelled.
  s.EndCycle();
  (void)ctx_.parts().ui->Standby();
  if (qris_.stopGeneration) qris_.stopGeneration("reset control");
  s.Reset(GateState::Record::Vehicle);
  if (qris_.stopChecker) qris_.stopChecker();
  ctx_.parts().apiClient->SetTrackingCode("");
  // With loop 1 free the monitor has stopped on its own.
  CycleMonitor* monitor = barrier_.cycleMonitor();
  if (barrier_.loop1Occupied() && monitor && monitor->IsRunning()) monitor->Stop("reset");
  ctx_.log()->Info("reset control.");
  // Exit gates with card payments: reading cards again, nothing paid.
  cards_.reset();
  // The display may need a restart to free its memory (logs "UI memory check").
  if (Maintenance* m = ctx_.parts().maintenance.get()) m->StartRestartUI();
}

}  // namespace manless
