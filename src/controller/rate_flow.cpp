#include "controller/rate_flow.h"

#include "controller/payment_screen.h"
#include "foundation/amount.h"
#include "foundation/strings.h"
#include "peripherals/audio/prompts.h"

namespace manless {

namespace {

const std::string kNotFound =
    "Data transaksi tidak ditemukan\nPastikan Anda scan tiket atau tap kartu prepaid pada saat masuk\n";
const std::string kPlateRefused = "\nSilahkan tekan tombol bantuan untuk memanggil petugas";

}  // namespace

std::optional<RateOutcome> RateOutcomeFor(const std::string& code) {
  struct Row {
    const char* code;
    RateOutcome outcome;
  };
  static const Row rows[] = {
      {"114",
       {false, false,
        "Plat nomor kendaraan Anda tidak sesuai dengan QR Code\nSilakan tekan tombol bantuan untuk memanggil petugas",
        false, &IconTable::LPRTidakTerdeteksi}},
      {"311", {true, false, "Plat nomor tidak terdeteksi" + kPlateRefused, false, &IconTable::LPRTidakTerdeteksi}},
      {"312", {true, false, "Kendaraan terdeteksi berbeda" + kPlateRefused, false, &IconTable::LPRTidakTerdeteksi}},
      {"313",
       {true, false, "Plat nomor terdeteksi tidak sesuai" + kPlateRefused, false, &IconTable::LPRTidakTerdeteksi}},
      {"400", {true, false, kNotFound, true, &IconTable::TransaksiTidakDitemukan}},
      {"411", {true, false, kNotFound, true, &IconTable::TransaksiTidakDitemukan}},
      {"412", {true, false, kNotFound, true, &IconTable::TiketKartuSudahDigunakan}},
      {"415", {true, false, kNotFound, true, &IconTable::TiketKartuSudahDigunakan}},
      {"421", {true, false, "Kode AKC tidak valid!", false, &IconTable::TiketKartuSudahDigunakan}},
      {"422",
       {true, false, "Kode AKC sudah tidak aktif atau sudah digunakan!", false, &IconTable::TiketKartuSudahDigunakan}},
      {"423", {true, false, "Kode AKC sudah kedaluwarsa (Expired)!", false, &IconTable::TiketKartuSudahDigunakan}},
      {"424", {true, true, "", false, nullptr}},
      {"426", {true, false, "Konfigurasi KIVO belum lengkap atau tidak aktif", false, &IconTable::Alert}},
      {"427",
       {true, false, "Mohon isi buku tamu terlebih dahulu\ndengan scan QR pada tiket sebelum keluar", false,
        &IconTable::Alert}},
      {"611", {true, true, "", false, nullptr}},
      {"612", {true, true, "", false, nullptr}},
      {"615", {true, true, "", false, nullptr}},
  };
  for (const Row& row : rows)
    if (code == row.code) return row.outcome;
  return std::nullopt;
}

bool RateFlow::checkParkingRateErrorIdentification(const CloudError& err, const std::string& licensePlate,
                                                   const Cycle& cycle) {
  GateState& s = ctx_.state();
  ctx_.log()->Infof("plate number gate in: %s", LogSafe(licensePlate));
  if (!err.IsCode()) return false;
  const std::optional<RateOutcome> outcome = RateOutcomeFor(*err);
  if (!outcome) return false;
  if (!s.InCycle(cycle, "rate check outcome")) return false;
  if (outcome->keepCode) s.flag().SetCheckParkingRateErrorCode(std::stoi(*err));
  if (!outcome->message.empty()) {
    std::string message = outcome->message;
    if (outcome->appendPlate) {
      // A refused ticket often comes without a plate: the one read at the
      // gate tells the driver as much.
      std::string plate = licensePlate;
      if (plate.empty()) {
        s.Read(GateState::Record::Vehicle, [&](const TransactionData& t) {
          plate = t.LicensePlate;
        });
      }
      message += plate;
    }
    (void)ctx_.parts().ui->Alert(message, *err, (*Icons()).*(outcome->icon));
  }
  return outcome->proceed;
}

void RateFlow::checkParkingRateErrorHandler(const std::string& err, const Cycle& cycle) {
  if (err == "424") {
    // Nothing to pay and nothing to report from here.
    (void)completion_.transactionSuccess(cycle);
  } else if (err == "611") {
    paymentByCardData(cycle);
  } else if (err == "612" || err == "615") {
    balanceTooLow(err, cycle);
  }
}

void RateFlow::paymentByCardData(const Cycle& cycle) {
  GateState& s = ctx_.state();
  const TransactionData t = s.Snapshot(GateState::Record::Vehicle);
  PaymentScreen screen =
      PaymentScreenFrom(t, "Tap Kartu atau Scan QRIS Untuk Melakukan Pembayaran", ctx_.log().get());
  screen.Qris = "qris";
  screen.QrisMessage = kQrisReadyMessage;
  ctx_.log()->Infof("Parking price: %s", screen.Price);
  // Shown before the exit is reported, so the greeting of a completed exit
  // is never painted over by this screen.
  if (s.InCycle(cycle, "rate payment screen")) (void)ShowPayment(*ctx_.parts().ui, screen);
  qris_.startXenditChecker(t.TransactionId, cycle);
  ExitReport report;
  report.transactionId = t.TransactionId;
  report.cardType = t.CardType;
  report.cardNumber = t.CardNumber;
  report.licensePlate = t.LicensePlate;
  report.inDateLocal = t.InDateLocal;
  report.outDate = t.OutDate;
  // A failure leaves the payment screen: the checker or a card completes.
  (void)completeExit(cycle, report, "", false);
}

void RateFlow::balanceTooLow(const std::string& code, const Cycle& cycle) {
  GateState& s = ctx_.state();
  const bool eWallet = code == "615";
  if (!s.InCycle(cycle, "rate balance outcome")) return;
  prompts_.playPrompt(prompts::kSaldoTidakCukup);
  const TransactionData t = s.Snapshot(GateState::Record::Vehicle);
  const std::string message =
      eWallet ? Sprintf("Saldo %s Anda tidak cukup\nSaldo Anda tersisa %s", t.EWalletType, formatRupiah(t.EWalletBalance))
              : Sprintf("Saldo Anda tidak mencukupi untuk melakukan pembayaran\nSaldo Anda tersisa %s",
                        formatRupiah(t.CardBalance));
  const PaymentScreen screen = PaymentScreenFrom(t, message, ctx_.log().get());
  if (!s.InCycle(cycle, "rate balance outcome")) return;
  (void)ShowPayment(*ctx_.parts().ui, screen);
  // Started once the payment screen is up: a string that comes back at once
  // redraws that screen instead of being refused before it.
  if (t.QRIS.empty()) qris_.startGenerateQRIS(cycle, eWallet);
  startCardDeduct();
}

void RateFlow::isFreeParking(int64_t pr, const Cycle& cycle) {
  if (pr > 0) return;
  const TransactionData t = ctx_.state().Snapshot(GateState::Record::Vehicle);
  ExitReport report;
  report.transactionId = t.TransactionId;
  report.licensePlate = t.LicensePlate;
  report.inDateLocal = t.InDateLocal;
  report.outDate = t.OutDate;
  // A failure leaves the rate-check wait message; the driver can call for help.
  (void)completeExit(cycle, report, "", true);
}

void RateFlow::proceedAfterRate(const CheckParkingRatesResult& r, const Cycle& cycle) {
  GateState& s = ctx_.state();
  if (r.err) {
    ctx_.log()->Error("Check parking rate failed");
    checkParkingRateErrorHandler(*r.err, cycle);
    return;
  }
  // The decoder lets only whole, bounded amounts through; anything else is
  // no price to show, charge or waive.
  const std::optional<int64_t> total = AmountTotal(r.pr, r.fine);
  if (!total) {
    ctx_.log()->Errorf("Check parking rate failed: amount out of range: %d + %d", r.pr, r.fine);
    return;
  }
  if (*total == 0) {
    isFreeParking(0, cycle);
    return;
  }
  const TransactionData t = s.Snapshot(GateState::Record::Vehicle);
  PaymentScreen screen = PaymentScreenFrom(t, kPaymentHeadline, ctx_.log().get());
  // The plate the rate check returned is the one the payment is for.
  screen.LicensePlate = r.lp;
  if (!s.InCycle(cycle, "payment screen")) return;
  (void)ShowPayment(*ctx_.parts().ui, screen);
  // After the screen, so that a string that comes back at once redraws it.
  if (r.qris.empty()) qris_.startGenerateQRIS(cycle, false);
  qris_.startXenditChecker(t.TransactionId, cycle);
  startCardDeduct();
}

bool RateFlow::completeExit(const Cycle& cycle, const ExitReport& report, const std::string& paymentMethod,
                            bool takenIsError) {
  GateState& s = ctx_.state();
  // Claimed for this vehicle only: a path of a vehicle that has left never
  // takes (and so never blocks) the next vehicle's exit step.
  const Flag::ClaimResult claimed = s.Claim(Flag::Step::GateOut, cycle, "gate out");
  if (claimed == Flag::ClaimResult::CycleEnded) return false;
  if (claimed == Flag::ClaimResult::Taken) {
    if (takenIsError) {
      ctx_.log()->Error("gate out has taken by another process");
    } else {
      ctx_.log()->Info("gate out has taken by another process");
    }
    return false;
  }
  GateOutResult r = reportExit(report);
  if (!s.InCycle(cycle, "gate out")) return false;
  if (r.err) {
    (void)s.SetStepState(cycle, "gate out", Flag::Step::GateOut, StateIdle);
    return false;
  }
  if (!s.UpdateTransaction(cycle, "gate out", [&](Transaction& t) {
        t.TransactionId = r.transactionId;
        if (!paymentMethod.empty()) t.PaymentMethod = paymentMethod;
      })) {
    return false;
  }
  // The cloud accepted the exit: it is paid. Complete before the greeting
  // is shown, and only then is the step done.
  if (!completion_.markComplete(cycle)) return false;
  (void)s.SetStepState(cycle, "gate out", Flag::Step::GateOut, StateDone);
  completion_.announceComplete(cycle);
  return true;
}

GateOutResult RateFlow::reportExit(const ExitReport& r) {
  return ctx_.parts().apiClient->GateOut({.GateID = ctx_.state().gate()->GateID,
                                          .TransactionID = r.transactionId,
                                          .Settlement = r.settlement,
                                          .PaymentCardType = r.cardType,
                                          .PaymentCardNumber = r.cardNumber,
                                          .PlateNumber = r.licensePlate,
                                          .QR = r.qr,
                                          .Date = r.inDateLocal,
                                          .OutDate = r.outDate});
}

void RateFlow::startCardDeduct() {
  if (ctx_.state().gate()->STIDisable) return;
  cards_.startDeduct();
}

}  // namespace manless
