/*
 * Turns a vehicle record into the texts of the payment screen and passes finished screens to the
 * display, keeping nothing between calls.
 */
#include "controller/payment_screen.h"

#include "controller/time_helpers.h"
#include "foundation/amount.h"
#include "foundation/strings.h"

namespace manless {

PaymentScreen PaymentScreenFrom(const TransactionData& record, const std::string& message, LoggerSync* log) {
  PaymentScreen s;
  s.Message = message;
  s.LicensePlate = record.LicensePlate;
  s.TimeIn = record.InDate;
  s.TimeOut = record.OutDate;
  s.Duration = getDuration(record.InDate, record.OutDate, log);
  s.Price = formatRupiah(record.Price);
  s.Fine = formatRupiah(record.Fine);
  s.TotalPrice = AmountTotalRupiah(record.Price, record.Fine);
  // An empty string means no QRIS is known yet, so the screen says loading;
  // operatorRateAlreadyPaid, which offers none, overwrites both fields afterwards.
  if (record.QRIS.empty()) {
    s.Qris = kQrisLoading;
    s.QrisMessage = kQrisLoadingMessage;
  } else {
    s.Qris = record.QRIS;
    s.QrisMessage = kQrisReadyMessage;
  }
  return s;
}

Error ShowPayment(ApiUI& ui, const PaymentScreen& s) { return ui.Payment(s); }

Error ShowQRIS(ApiUI& ui, const PaymentScreen& s) { return ui.ShowQRIS(s); }

}  // namespace manless
