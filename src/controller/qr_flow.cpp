/*
 * Handles the texts read by the QR scanner and the loss of the scanner itself. A scan is dropped
 * while the scanner is switched off or the transaction is already done; otherwise the gate type
 * picks its path. At an entry the scan claims the GateIn step, goes to the cloud and leaves the
 * outcome to the entry flow. At an exit a cash code reports the exit directly, while a ticket
 * claims the rate check, fills the vehicle record from the cloud's answer and hands over to the
 * rate flow. An exit answer that arrives after the vehicle has left is dropped.
 */
#include "controller/qr_flow.h"

#include <chrono>

#include "cloud/cloud_time.h"
#include "display/display_codes.h"
#include "foundation/gate_type.h"
#include "foundation/strings.h"
#include "foundation/timeutil.h"

namespace manless {

using namespace std::chrono_literals;

// A gate that is neither entry nor exit ignores the scan without a log line.
void QrFlow::qrHandler(const std::string& data) {
  GateState& s = ctx_.state();
  if (!s.flag().GetQRScannerState()) {
    ctx_.log()->Warn("QR scanner is disabled");
    return;
  }
  if (s.flag().GetTransactionStatus()) {
    ctx_.log()->Error("QR not executed. transaction already exist");
    return;
  }
  const GateType type = TypeOf(*s.gate());
  if (type == GateType::In) {
    qrHandlerIn(data);
  } else if (type == GateType::Out) {
    qrHandlerOut(data);
  }
}

// The process is ended only once the help request has been accepted. After a failed request it
// keeps running with the alert shown, and the scanner's next report tries again.
void QrFlow::scannerLostHandler(const std::string& /*reason*/) {
  GateState& s = ctx_.state();
  if (!s.flag().GetQRScannerState()) {
    ctx_.log()->Warn("QR scanner is disabled");
    return;
  }
  ApiUI& ui = *ctx_.parts().ui;
  (void)ui.Indicator(IndicatorState{});  // every indicator off
  (void)ui.Alert(kAlertQrScannerDisconnected);
  ctx_.log()->Error("qr disconnected");  // the scanner logged its reason
  std::string plate, ticketId, trxId;
  // No vehicle has to be present for this, so these texts may be empty in the request.
  s.Read(GateState::Record::Vehicle, [&](const TransactionData& t) {
    plate = t.LicensePlate;
    ticketId = t.TicketId;
    trxId = t.TransactionId;
  });
  const std::string type = "emergency_qrscannerdisconnected";
  Error err = help_.askHelp({.Type = type,
                                 .TitleFormat = "Pemindai QR tidak terhubung pada %s %s",
                                 .MessageFormat = "Segera lakukan pengecekan pada %s %s",
                                 .Lpr = plate,
                                 .TicketID = ticketId,
                                 .TransactionID = trxId,
                                 .Date = GetTimeStr()});
  if (err) {
    // The scanner reports again at its next attempt to reopen.
    ctx_.log()->Errorf("Help sent. ask type: %s", type);
    return;
  }
  ctx_.log()->Infof("Help sent. ask type: %s success", type);
  // An operator knows: restart so that the scanner is opened anew.
  (void)ctx_.tasks().SleepFor("qr.restart_pause", 100ms);
  // Status 1, unlike the operator's restart command, which ends with 0.
  ctx_.endProcess(1);
}

// Sends the scanned text as it was read; only the exit path trims a ticket id out of a URL. The
// cycle's stop goes along as the request's cancel signal.
GateInResult QrFlow::gateIn(const Cycle& cycle, const QrGateIn& entry) {
  const auto gate = ctx_.state().gate();
  return ctx_.parts().apiClient->GateIn({.GateID = gate->GateID,
                                         .CredType = "ticket",
                                         .CredData = entry.Data,
                                         .VehicleType = gate->VehicleType,
                                         .LprData = entry.LprData,
                                         .TransactionID = entry.TransactionID,
                                         .PlateNumber = entry.PlateNumber,
                                         .Date = entry.Date,
                                         .Cancel = cycle.stop});
}

void QrFlow::qrHandlerIn(const std::string& data) {
  GateState& s = ctx_.state();
  if (!barrier_.loop1Occupied()) return;
  // Claimed before the record is read or the cloud asked, so that two credentials presented
  // together do not both register an entry.
  std::optional<Cycle> claimed = s.Claim(Flag::Step::GateIn);
  if (!claimed) {
    ctx_.log()->Error("gate in process is taken by another process");
    return;
  }
  const Cycle cycle = *claimed;
  std::string lprData, trxId, plate, date;
  s.Read(GateState::Record::Vehicle, [&](const TransactionData& t) {
    lprData = t.LprData;
    trxId = t.TransactionId;
    plate = t.LicensePlate;
    date = t.InDateLocal;
  });
  GateInResult r =
      gateIn(cycle, {.Data = data, .LprData = lprData, .TransactionID = trxId, .PlateNumber = plate, .Date = date});
  ctx_.log()->Info("QR sent");
  // The result is not looked at here, error or not. The entry flow gets it with the transaction id
  // the request was sent with, and the claimed step is not given back in this function.
  entry_.finishCredentialGateIn(cycle, "QR gate in", trxId, r);
}

CheckParkingRatesResult QrFlow::checkParkingRates(const Cycle& cycle, const QrRateCheck& check) {
  return ctx_.parts().apiClient->CheckParkingRates(ctx_.state().gate()->GateID, check.TicketID, 0, check.PlateNumber,
                                                   check.LprData, check.Date, cycle.stop);
}

void QrFlow::qrHandlerOut(const std::string& data) {
  GateState& s = ctx_.state();
  Flag& flag = s.flag();
  if (!barrier_.loop1Occupied()) {
    ctx_.log()->Error("QR detected, but no vehicle detected");
    return;
  }
  // Used by the cash path only; a ticket works with the cycle its claim returns.
  const Cycle current = s.CurrentCycle();
  // Must come before the rate check test below: cash is paid after the rate is known, when
  // ParkingRateChecked is already set and that test would turn the code away. The prefix is
  // case-sensitive: "QRCASH12" is cash, "qrcash12" goes on as a ticket.
  if (data.size() >= 6 && data.compare(0, 6, "QRCASH") == 0) {
    ctx_.log()->Warn("QRCASH detected. cash payment method is used");
    qrHandlerOutCash(data, current);
    return;
  }
  // Plain names, not a structured binding: a lambda below captures them.
  const auto trimmed = TrimTicketIDFromURL(data);
  // The record later keeps both forms: this trimmed id as TicketId and the whole scan as
  // TicketIdURL.
  const std::string& ticketId = trimmed.first;
  const bool isUrlKivo = trimmed.second;
  if (flag.GetParkingRateChecked()) {
    ctx_.log()->Error("QR detected, parking rate has checked");
    return;
  }
  std::optional<Cycle> claimed = s.Claim(Flag::Step::CheckParkingRate);
  if (!claimed) {
    ctx_.log()->Error("QR detected, check parking rate has been taken by another process");
    return;
  }
  const Cycle cycle = *claimed;
  // The step is already claimed at this point, so it has to be set back to idle or a later scan
  // would find it taken.
  if (!s.LprDetected()) {
    ctx_.log()->Error("ticket detected, but LPR not detected");
    (void)s.SetStepState(cycle, "QR rate check", Flag::Step::CheckParkingRate, StateIdle);
    return;
  }
  std::string lprData, plate, date;
  s.Read(GateState::Record::Vehicle, [&](const TransactionData& t) {
    lprData = t.LprData;
    plate = t.LicensePlate;
    date = t.InDateLocal;
  });
  WaitingWatch watch = help_.startWaitingWatch(cycle);
  flag.SetParkingRateChecked(true);
  // A reset between the claim and the mark must not leave the mark on the
  // next vehicle.
  if (!s.InCycle(cycle, "QR rate check")) {
    flag.SetParkingRateChecked(false);
    return;
  }
  (void)ctx_.parts().ui->Wait(Sprintf("Memproses biaya parkir\nNOPOL: %s\nID: %s", plate, ticketId), "");

  CheckParkingRatesResult r =
      checkParkingRates(cycle, {.TicketID = ticketId, .PlateNumber = plate, .LprData = lprData, .Date = date});
  // Signalled before the cycle is checked, so the watch also ends when the vehicle has left during
  // the request.
  watch.Signal();
  ctx_.log()->Info("QR sent");
  ctx_.log()->Info("transaction id from check parking rate: " + LogSafe(r.trxId));
  if (!s.InCycle(cycle, "QR rate check")) return;
  // Stored ahead of the error check, so a refused rate check still leaves its transaction id in
  // the record.
  if (!r.trxId.empty()) (void)s.UpdateTransaction(cycle, "QR rate check", [&](Transaction& t) { t.TransactionId = r.trxId; });

  // An error that the identification accepts goes on below like a success; only one it turns down
  // frees the step for another scan.
  if (r.err && !rate_.checkParkingRateErrorIdentification(r.err, r.lp, cycle)) {
    ctx_.log()->Error("check parking rate failed");
    // The mark is cleared only if the step could still be set for this cycle; otherwise it may
    // already belong to the next vehicle.
    if (s.SetStepState(cycle, "QR rate check", Flag::Step::CheckParkingRate, StateIdle))
      flag.SetParkingRateChecked(false);
    return;
  }
  if (!s.SetStepState(cycle, "QR rate check", Flag::Step::CheckParkingRate, StateDone)) return;
  // The plate in the cloud's answer replaces the one read at the gate. If the cycle has ended, the
  // update is refused and the rate flow is not started.
  if (!s.UpdateTransaction(cycle, "QR rate check", [&](Transaction& t) {
        t.InDate = FormatCloudTime(r.ti);
        t.OutDate = FormatCloudTime(r.to);
        t.Price = r.pr;
        t.Fine = r.fine;
        t.TransactionId = r.trxId;
        t.TicketId = ticketId;
        t.TicketIdURL = data;
        t.QRIS = r.qris;
        t.LicensePlateImage = r.lpImage;
        t.VehicleImage = r.vehicleImage;
        t.FaceImage = r.faceImage;
        t.MemberName = r.nameMember;
        t.EWalletBalance = r.eWalletBalance;
        t.EWalletType = r.eWalletType;
        t.LicensePlate = r.lp;
        t.IsUrlKivo = isUrlKivo;
      })) {
    return;
  }
  rate_.proceedAfterRate(r, cycle);
}

// Counts only while the payment screen is up, that is, while an amount is being shown to the
// driver; on another screen the code is logged and dropped.
void QrFlow::qrHandlerOutCash(const std::string& data, const Cycle& cycle) {
  GateState& s = ctx_.state();
  const ScreenState screen = ctx_.parts().ui->GetState();
  if (screen != ScreenPayment) {
    ctx_.log()->Warnf("UI state is not payment, current state: %d", static_cast<int>(screen));
    return;
  }
  const TransactionData t = s.Snapshot(GateState::Record::Vehicle);
  ExitReport report;
  report.transactionId = t.TransactionId;
  report.licensePlate = t.LicensePlate;
  // The whole code, prefix included, goes into the report.
  report.qr = data;
  report.inDateLocal = t.InDateLocal;
  report.outDate = t.OutDate;
  // A failed report shows nothing: the attendant scans again.
  (void)rate_.completeExit(cycle, report, "Cash", true);
}

}  // namespace manless
