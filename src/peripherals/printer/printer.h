// Entry tickets and exit receipts on the USB thermal printer: the fixed
// layouts, the print mutex, the presence check, and the time-limited print run
// that the controller's printTicket starts. What a failed print means for the
// vehicle (cancel the entry, alert, help request) is the controller's work;
// PrintFailurePlanFor tells it what to do.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/error.h"
#include "foundation/gate_params.h"
#include "foundation/logger.h"
#include "foundation/transaction.h"
#include "peripherals/usb/usb_bus.h"

namespace manless {

inline constexpr std::chrono::milliseconds kPrintTimeLimit{2000};
inline constexpr const char* kPrintTimedOut = "print operation timed out";

// Outcome of one print run.
struct PrintResult {
  Error err;              // none: the printer took the whole document
  bool timedOut = false;  // the limit passed first; the job goes on and may still print
};

// One entry ticket; fill it with designated initializers.
struct TicketRequest {
  std::string TicketId;      // "ID"
  std::string GateName;      // "Pintu"
  std::string InTime;        // "Waktu Masuk"
  std::string LicensePlate;  // "Plat Nomor"
  std::string LocationName;  // the bold line under the title
  std::string QrContent;     // the QR symbol
  bool IsKivo = false;       // adds the guest-book lines
};

// One exit receipt; fill it with designated initializers. The card block
// (balance to merchant id) is printed only for the payment method
// "Prepaid Card".
struct ReceiptRequest {
  std::string PaymentMethod;  // "Pembayaran"
  std::string TrxId;          // "Kode Transaksi"
  std::string GateName;       // "Pintu"
  std::string InDate;         // "Masuk"
  std::string OutDate;        // "Keluar"
  std::string Duration;       // "Durasi"
  std::string Price;          // "Biaya Parkir", already a money text
  std::string VehicleType;    // "Kendaraan"
  std::string LicensePlate;   // "Plat Nomor"
  std::string Balance;        // "Sisa Saldo"
  std::string CardNumber;     // "No Kartu"
  std::string CardType;       // "jenis Kartu"
  std::string TerminalId;     // "Terminal ID"
  std::string MerchantId;     // "Merchant ID"
};

class Printer {
 public:
  // `transferLimit` bounds each USB transfer, so a printer that stops taking
  // data gives the print mutex back after that long instead of never.
  explicit Printer(std::shared_ptr<UsbBus> bus = DefaultUsbBus(),
                   std::chrono::milliseconds transferLimit = kUsbWriteTimeLimit);

  // Ids of the printer, from the hardware parameters PrinterVID / PrinterPID.
  void SetVID(int64_t vid);
  void SetPID(int64_t pid);

  // True when a device with the ids is attached and can be opened.
  bool CheckConnection();

  Error WriteIn(const TicketRequest& ticket);
  Error WriteOut(const ReceiptRequest& receipt);

  // The document of this gate's type for `record` (see PrintSource), sent on a
  // background task and awaited for at most `limit`. `duration` is the parking
  // duration text of the record's entry and exit times (receipts only). Logs
  // the controller's lines on `log`: "print time in: ...", "print operation
  // timed out", "print operation error: %v", "print operation success". A gate
  // type other than "in" and "out" starts no job and ends by the limit.
  PrintResult PrintForGate(const Gate& gate, const TransactionData& record, const std::string& duration,
                           const Logger& log, std::chrono::milliseconds limit = kPrintTimeLimit);

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with jobs that outlive the wait
};

// The record to print from: at an exit gate the card payment kept in
// `tempTransactionTicket` when it has a card type (without ticket URL and
// guest-book mark), otherwise the vehicle at the gate.
TransactionData PrintSource(const Gate& gate, const TransactionData& transaction,
                            const TransactionData& tempTransactionTicket);

enum class PrintFailureIcon { None, GagalCetakStrukIn, GagalCetakStrukOut };

// What the controller does after a failed print run, in this order.
struct PrintFailurePlan {
  bool cancelGateIn = false;  // entry gate: CancelGateIn(transaction TransactionId, gate GateID)
  std::string alertMessage;   // empty: no alert (gate type neither "in" nor "out")
  std::string alertCode;      // "419"
  PrintFailureIcon alertIcon = PrintFailureIcon::None;
  // Help request, raised only while the printer is enabled (else log warning
  // kPrinterHelpSkipped), with plate, ticket id and transaction id of
  // `transaction` and the local time (GetTimeStr).
  std::string askType;      // "emergency_printer"
  std::string helpTitle;    // filled with gate Name and LocationName
  std::string helpMessage;  // idem
};

PrintFailurePlan PrintFailurePlanFor(const Gate& gate);

// The info line after the help request: "ask help sent. ask type: " +
// "emergency_printer" + "status: " + "success"/"failed", joined as they are.
std::string PrintHelpLogLine(bool sent);

inline constexpr const char* kPrinterDisabledSkip = "Printer disabled, skip printing";
inline constexpr const char* kPrinterHelpSkipped = "Printer disabled, skip AskHelp";

}  // namespace manless
