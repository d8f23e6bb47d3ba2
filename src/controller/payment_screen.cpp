#include "controller/payment_screen.h"

#include "controller/time_helpers.h"
#include "foundation/strings.h"

namespace manless {

PaymentScreen PaymentScreenFrom(const TransactionData& record, const std::string& message, LoggerSync* log) {
  PaymentScreen s;
  s.message = message;
  s.licensePlate = record.LicensePlate;
  s.timeIn = record.InDate;
  s.timeOut = record.OutDate;
  s.duration = getDuration(record.InDate, record.OutDate, log);
  s.price = formatRupiah(record.Price);
  s.fine = formatRupiah(record.Fine);
  s.totalPrice = formatRupiah(record.Price + record.Fine);
  if (record.QRIS.empty()) {
    s.qris = kQrisLoading;
    s.qrisMessage = kQrisLoadingMessage;
  } else {
    s.qris = record.QRIS;
    s.qrisMessage = kQrisReadyMessage;
  }
  return s;
}

Error ShowPayment(ApiUI& ui, const PaymentScreen& s) {
  return ui.Payment(s.message, s.licensePlate, s.timeIn, s.timeOut, s.duration, s.price, s.fine, s.qris,
                    s.qrisMessage, s.totalPrice);
}

Error ShowQRIS(ApiUI& ui, const PaymentScreen& s) {
  return ui.ShowQRIS(s.message, s.licensePlate, s.timeIn, s.timeOut, s.duration, s.price, s.fine, s.qris,
                     s.qrisMessage, s.totalPrice);
}

}  // namespace manless
