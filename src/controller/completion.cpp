// The single completion point and the single reset point of a vehicle cycle.
#include "controller/controller.h"
#include "foundation/strings.h"
#include "peripherals/audio/prompts.h"

namespace manless {

void Controller::transactionSuccess() {
  spawn([this] { openGate(); });
  monitorStop("finish");
  {
    std::lock_guard<std::mutex> l(tracking.mu);
    reachMilestoneLocked(2);
    tracking.Description.clear();
    tracking.SendTracking();
  }

  // An exit paid by card shows the payment kept aside for this vehicle.
  const TransactionData temp = tempTransaction.Snapshot();
  std::string outDate;
  {
    std::lock_guard<std::mutex> l(transaction.mu);
    outDate = transaction.OutDate;
  }
  const bool useTemp = gate.Type == "out" && !temp.CardType.empty() && temp.OutDate == outDate;
  TransactionData shown;
  if (useTemp) {
    shown = temp;
    log->Info("temp transaction success " + shown.TransactionId);
    std::lock_guard<std::mutex> l(tempTransactionTicket.mu);
    tempTransactionTicket.Copy(temp);
  } else {
    shown = transaction.Snapshot();
    log->Info("transaction success " + shown.TransactionId);
  }

  // Exit gates with card payments: the payment session goes back to reading
  // cards once it exists (card payment session).

  const std::string price = "Rp " + std::to_string(shown.Price);
  log->Info("transaction:  | " + shown.LicensePlate + " | " + shown.InDate + " | " + shown.OutDate + " | " + price);
  flag.SetTransactionStatus(true);

  if (gate.Type == "in") {
    (void)ui->GateIn({.Message = "Selamat Datang",
                      .MemberName = shown.MemberName,
                      .LicensePlate = shown.LicensePlate,
                      .TimeIn = shown.InDate,
                      .Image1 = shown.LicensePlateImage,
                      .Image2 = shown.VehicleImage,
                      .Image3 = shown.FaceImage});
    playPrompt(prompts::kSelamatDatang);
  } else if (gate.Type == "out") {
    const std::string cardBalance =
        !temp.CardType.empty() && temp.PaymentMethod == "Prepaid Card" ? formatRupiah(temp.CardBalance) : "";
    (void)ui->GateOut({.Message = "Selamat Jalan",
                       .MemberName = shown.MemberName,
                       .CardBalance = cardBalance,
                       .LicensePlate = shown.LicensePlate,
                       .TimeIn = shown.InDate,
                       .TimeOut = shown.OutDate,
                       .Price = price,
                       .TotalPrice = formatRupiah(shown.Price + shown.Fine),
                       .Duration = getDuration(shown.InDate, shown.OutDate, log.get()),
                       .Image1 = shown.LicensePlateImage,
                       .Image2 = shown.VehicleImage,
                       .Image3 = shown.FaceImage});
    playPrompt(prompts::kSelamatJalan);
  }

  // Stopping the QRIS generation ("transaction success") is wired with the
  // QRIS flow.

  tempTransaction.Reset();
}

void Controller::resetControl() {
  (void)ui->Standby();
  // Stopping the QRIS generation ("reset control") is wired with the QRIS flow.
  transaction.Reset();
  // Cancelling the payment-status checker is wired with the QRIS flow.
  flag.Reset();
  apiClient->SetTrackingCode("");
  // With loop 1 free the monitor has stopped on its own.
  if (loop1Occupied() && cycleMonitor && cycleMonitor->IsRunning()) cycleMonitor->Stop("reset");
  log->Info("reset control.");
  // Exit gates with card payments: the payment session is reset here once it
  // exists (card payment session).
  // The display memory check and restart is wired with the health reporting.
}

}  // namespace manless
