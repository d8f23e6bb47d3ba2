#include "controller/qr_flow.h"

#include <chrono>

#include "cloud/cloud_time.h"
#include "controller/barrier_flow.h"
#include "controller/completion_flow.h"
#include "controller/controller.h"
#include "controller/entry_flow.h"
#include "controller/help_flow.h"
#include "controller/rate_flow.h"
#include "display/display_codes.h"
#include "foundation/gate_type.h"
#include "foundation/strings.h"
#include "foundation/timeutil.h"

namespace manless {

using namespace std::chrono_literals;

void QrFlow::qrHandler(const std::string& data) {
  GateState& s = c_.state();
  if (!s.flag().GetQRScannerState()) {
    c_.log()->Warn("QR scanner is disabled");
    return;
  }
  if (s.flag().GetTransactionStatus()) {
    c_.log()->Error("QR not executed. transaction already exist");
    return;
  }
  const GateType type = TypeOf(*s.gate());
  if (type == GateType::In) {
    qrHandlerIn(data);
  } else if (type == GateType::Out) {
    qrHandlerOut(data);
  }
}

void QrFlow::scannerLostHandler(const std::string& /*reason*/) {
  GateState& s = c_.state();
  if (!s.flag().GetQRScannerState()) {
    c_.log()->Warn("QR scanner is disabled");
    return;
  }
  ApiUI& ui = *c_.parts().ui;
  (void)ui.Indicator(IndicatorState{});  // every indicator off
  (void)ui.Alert(kAlertQrScannerDisconnected);
  c_.log()->Error("qr disconnected");  // the scanner logged its reason
  std::string plate, ticketId, trxId;
  s.Read(GateState::Record::Vehicle, [&](const TransactionData& t) {
    plate = t.LicensePlate;
    ticketId = t.TicketId;
    trxId = t.TransactionId;
  });
  const std::string type = "emergency_qrscannerdisconnected";
  Error err = c_.help().askHelp({.Type = type,
                                 .TitleFormat = "Pemindai QR tidak terhubung pada %s %s",
                                 .MessageFormat = "Segera lakukan pengecekan pada %s %s",
                                 .Lpr = plate,
                                 .TicketID = ticketId,
                                 .TransactionID = trxId,
                                 .Date = GetTimeStr()});
  if (err) {
    // The scanner reports again at its next attempt to reopen.
    c_.log()->Errorf("Help sent. ask type: %s", type);
    return;
  }
  c_.log()->Infof("Help sent. ask type: %s success", type);
  // An operator knows: restart so that the scanner is opened anew.
  (void)c_.tasks().SleepFor("qr.restart_pause", 100ms);
  c_.endProcess(1);
}

GateInResult QrFlow::gateIn(const Cycle& cycle, const QrGateIn& entry) {
  const auto gate = c_.state().gate();
  return c_.parts().apiClient->GateIn({.GateID = gate->GateID,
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
  GateState& s = c_.state();
  if (!c_.barrier().loop1Occupied()) return;
  std::optional<Cycle> claimed = s.Claim(Flag::Step::GateIn);
  if (!claimed) {
    c_.log()->Error("gate in process is taken by another process");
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
  c_.log()->Info("QR sent");
  c_.entry().finishCredentialGateIn(cycle, "QR gate in", trxId, r);
}

CheckParkingRatesResult QrFlow::checkParkingRates(const Cycle& cycle, const QrRateCheck& check) {
  return c_.parts().apiClient->CheckParkingRates(c_.state().gate()->GateID, check.TicketID, 0, check.PlateNumber,
                                                 check.LprData, check.Date, cycle.stop);
}

void QrFlow::qrHandlerOut(const std::string& data) {
  GateState& s = c_.state();
  Flag& flag = s.flag();
  if (!c_.barrier().loop1Occupied()) {
    c_.log()->Error("QR detected, but no vehicle detected");
    return;
  }
  const Cycle current = s.CurrentCycle();
  if (data.size() >= 6 && data.compare(0, 6, "QRCASH") == 0) {
    c_.log()->Warn("QRCASH detected. cash payment method is used");
    qrHandlerOutCash(data, current);
    return;
  }
  auto [ticketId, isUrlKivo] = TrimTicketIDFromURL(data);
  if (flag.GetParkingRateChecked()) {
    c_.log()->Error("QR detected, parking rate has checked");
    return;
  }
  std::optional<Cycle> claimed = s.Claim(Flag::Step::CheckParkingRate);
  if (!claimed) {
    c_.log()->Error("QR detected, check parking rate has been taken by another process");
    return;
  }
  const Cycle cycle = *claimed;
  if (!s.LprDetected()) {
    c_.log()->Error("ticket detected, but LPR not detected");
    (void)s.SetStepState(cycle, "QR rate check", Flag::Step::CheckParkingRate, StateIdle);
    return;
  }
  std::string lprData, plate, date;
  s.Read(GateState::Record::Vehicle, [&](const TransactionData& t) {
    lprData = t.LprData;
    plate = t.LicensePlate;
    date = t.InDateLocal;
  });
  WaitingWatch watch = c_.help().startWaitingWatch(cycle);
  flag.SetParkingRateChecked(true);
  // A reset between the claim and the mark must not leave the mark on the
  // next vehicle.
  if (!s.InCycle(cycle, "QR rate check")) {
    flag.SetParkingRateChecked(false);
    return;
  }
  (void)c_.parts().ui->Wait(Sprintf("Memproses biaya parkir\nNOPOL: %s\nID: %s", plate, ticketId), "");

  CheckParkingRatesResult r =
      checkParkingRates(cycle, {.TicketID = ticketId, .PlateNumber = plate, .LprData = lprData, .Date = date});
  watch.Signal();
  c_.log()->Info("QR sent");
  c_.log()->Info("transaction id from check parking rate: " + LogSafe(r.trxId));
  if (!s.InCycle(cycle, "QR rate check")) return;
  if (!r.trxId.empty()) (void)s.UpdateTransaction(cycle, "QR rate check", [&](Transaction& t) { t.TransactionId = r.trxId; });

  if (r.err && !c_.rate().checkParkingRateErrorIdentification(r.err, r.lp, cycle)) {
    c_.log()->Error("check parking rate failed");
    if (s.SetStepState(cycle, "QR rate check", Flag::Step::CheckParkingRate, StateIdle))
      flag.SetParkingRateChecked(false);
    return;
  }
  if (!s.SetStepState(cycle, "QR rate check", Flag::Step::CheckParkingRate, StateDone)) return;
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
  c_.rate().proceedAfterRate(r, cycle);
}

void QrFlow::qrHandlerOutCash(const std::string& data, const Cycle& cycle) {
  GateState& s = c_.state();
  const ScreenState screen = c_.parts().ui->GetState();
  if (screen != ScreenPayment) {
    c_.log()->Warnf("UI state is not payment, current state: %d", static_cast<int>(screen));
    return;
  }
  const TransactionData t = s.Snapshot(GateState::Record::Vehicle);
  ExitReport report;
  report.transactionId = t.TransactionId;
  report.licensePlate = t.LicensePlate;
  report.qr = data;
  report.inDateLocal = t.InDateLocal;
  report.outDate = t.OutDate;
  // A failed report shows nothing: the attendant scans again.
  (void)c_.rate().completeExit(cycle, report, "Cash", true);
}

}  // namespace manless
