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

class Printer {
 public:
  explicit Printer(std::shared_ptr<UsbBus> bus = DefaultUsbBus());

  // Ids of the printer, from the hardware parameters PrinterVID / PrinterPID.
  void SetVID(int64_t vid);
  void SetPID(int64_t pid);

  // True when a device with the ids is attached and can be opened.
  bool CheckConnection();

  // One entry ticket: ticket id, gate name, entry time, plate, location name,
  // QR content; `isKivo` adds the guest-book lines.
  Error WriteIn(const std::string& id, const std::string& pintu, const std::string& waktu,
                const std::string& plat, const std::string& kantor, const std::string& qr, bool isKivo);

  // One exit receipt; the card block is printed only for "Prepaid Card".
  Error WriteOut(const std::string& paymentMethod, const std::string& trxId, const std::string& gateName,
                 const std::string& inDate, const std::string& outDate, const std::string& duration,
                 const std::string& price, const std::string& vehicleType, const std::string& licensePlate,
                 const std::string& balance, const std::string& cardNumber, const std::string& cardType,
                 const std::string& terminalId, const std::string& MerchantId);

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

// The record to print from, copied under its mutex: at an exit gate the card
// payment kept in `tempTransactionTicket` when it has a card type (without
// ticket URL and guest-book mark), otherwise the vehicle at the gate.
TransactionData PrintSource(const Gate& gate, Transaction& transaction, Transaction& tempTransactionTicket);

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
