// The payment screen of an exit: the texts of the amount due made from a
// vehicle record, and the two display calls that show them (each made here
// only, so the display's signatures are used in one place).
#pragma once

#include <string>

#include "display/ui.h"
#include "foundation/error.h"
#include "foundation/logger.h"
#include "foundation/transaction.h"

namespace manless {

// QRIS texts while no string is known, and after the attempts are used up.
inline constexpr const char* kQrisLoading = "loading";
inline constexpr const char* kQrisLoadingMessage = "QRIS dalam proses";
inline constexpr const char* kQrisReadyMessage = "Scan QRIS di bawah untuk pembayaran cashless";
inline constexpr const char* kQrisUnavailable = "unavailable";
inline constexpr const char* kQrisUnavailableMessage = "QRIS Tidak tersedia";
// The ordinary headline of the payment screen.
inline constexpr const char* kPaymentHeadline = "Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran";

// The amount due of `record` (the display's PaymentScreen) under `message`: money as rupiah texts, the
// parking duration, and its QRIS (or "loading" while it has none).
PaymentScreen PaymentScreenFrom(const TransactionData& record, const std::string& message, LoggerSync* log = nullptr);

// The payment screen, always drawn.
Error ShowPayment(ApiUI& ui, const PaymentScreen& screen);
// The same, redrawn only while the payment screen is the one shown.
Error ShowQRIS(ApiUI& ui, const PaymentScreen& screen);

}  // namespace manless
