// What each flow offers to the flows above it, as small interfaces. The flows
// call in one direction:
//
//   operator, QR and card  ->  entry, plate check and rate  ->  QRIS
//     ->  completion  ->  barrier, announcer, operator call and display
//
// A flow is handed, through its constructor, the ports of the flows below it
// that it uses. Where something below must reach up (a loop edge starts the
// plate check, the barrier coming down ends the cycle, the completion stops
// the QRIS work) the controller hands the lower flow a callback when it wires
// the flows. The prepaid-card side has a port of its own (card_session.h).
#pragma once

#include <cstdint>
#include <string>

#include "cloud/client.h"
#include "controller/gate_state.h"
#include "controller/waiting_watch.h"
#include "foundation/error.h"
#include "foundation/transaction.h"

namespace manless {

class CycleMonitor;

// --- Bottom: the barrier, the announcer and the operator call ---

// Spoken prompts.
class Prompts {
 public:
  virtual ~Prompts() = default;
  virtual void playPrompt(const std::string& file) = 0;
  // The plate spelled, then `file`; each letter only while `cycle` is current.
  virtual void playReadout(const Cycle& cycle, const std::string& plate, double confidence,
                           const std::string& file) = 0;
};

// The barrier, loop 1 and the cycle monitor.
class Barrier {
 public:
  virtual ~Barrier() = default;
  // Pulses relay 1 and watches the upper switch.
  virtual void openGate() = 0;
  // The same for the vehicle of `cycle` only: an opening that comes after
  // that vehicle's cycle ended is dropped.
  virtual void openGate(const Cycle& cycle) = 0;
  // Pulses relay 2, watches the lower switch and loop 2 while closing.
  virtual void closeGate() = 0;
  // A vehicle stands on loop 1 (physical or camera loop).
  virtual bool loop1Occupied() const = 0;
  virtual void monitorStop(const std::string& reason) = 0;
  // None until start-up created it.
  virtual CycleMonitor* cycleMonitor() = 0;
  // The vehicle on loop 1 is processed afresh: monitor, tracking code,
  // plate check.
  virtual void checkNextVehicle() = 0;
};

// The loop edges, for loops reported by the camera instead of the GPIO.
class LoopEdges {
 public:
  virtual ~LoopEdges() = default;
  virtual void loop1FallHandler() = 0;
  virtual void loop1RiseHandler() = 0;
  virtual void loop2FallHandler() = 0;
  virtual void loop2RiseHandler() = 0;
};

// A help request raised by the controller. The title and message are formats
// filled with the gate's Name and LocationName.
struct HelpCall {
  std::string Type{};
  const char* TitleFormat = "";
  const char* MessageFormat = "";
  std::string Lpr{};
  std::string TicketID{};
  std::string TransactionID{};
  std::string Date{};
};

// Calling an operator, the passage tracking and the waiting watch.
class OperatorCall {
 public:
  virtual ~OperatorCall() = default;
  virtual Error askHelp(const HelpCall& call) = 0;
  // "Help sent. ask type: %s status: success|failed".
  virtual void logHelpResult(const std::string& type, const Error& err) = 0;
  // A new tracking code for the passage.
  virtual void generateTrackingCode() = 0;
  // The caller holds the tracking record's mutex.
  virtual void newTrackingCodeLocked(LifeCycleTracking& tracking) = 0;
  virtual void reachMilestoneLocked(LifeCycleTracking& tracking, int order) = 0;
  // The "911" alert every serverTimeoutTime seconds while a step of `cycle`
  // waits for the cloud; it ends with the signal, the cycle or the controller.
  virtual WaitingWatch startWaitingWatch(const Cycle& cycle) = 0;
};

// --- Completion ---

class Completion {
 public:
  virtual ~Completion() = default;
  // Completes the passage of `cycle`: marks the transaction done, opens the
  // barrier, then greets the driver (markComplete, then announceComplete).
  // False (and nothing done) when that cycle has already ended.
  virtual bool transactionSuccess(const Cycle& cycle) = 0;
  // The first half, for a path that still has something to show before the
  // greeting: the moment the payment is certain the transaction is marked
  // complete (checked against `cycle` in the same step), the barrier opens,
  // the monitor stops and milestone 2 is sent. From then on loop 1's release
  // reports the passage instead of resetting.
  virtual bool markComplete(const Cycle& cycle) = 0;
  // The second half: the greeting screen and prompt, the receipt record, the
  // QRIS generation stopped, the card payment kept aside emptied; skipped
  // once the cycle has ended.
  virtual void announceComplete(const Cycle& cycle) = 0;
  // Ends the vehicle cycle: records and flags emptied, the cycle's in-flight
  // calls cancelled, standby screen.
  virtual void resetControl() = 0;
  // The same for an operator's command, refused (nothing changed, the reason
  // returned) while an entry or exit is being registered or a card debited.
  virtual Flag::Busy resetControlUnlessBusy() = 0;
};

// --- QRIS ---

class QrisPayment {
 public:
  virtual ~QrisPayment() = default;
  // A QRIS generation for the vehicle of `cycle` on a background task.
  virtual void startGenerateQRIS(const Cycle& cycle, bool eWalletState) = 0;
  // Polls the payment status of `trxID` for the vehicle of `cycle`,
  // replacing a running checker.
  virtual void startXenditChecker(const std::string& trxID, const Cycle& cycle) = 0;
};

// --- Entry, plate check and rate ---

// The rest of an entry by a credential (QR ticket, prepaid card) once the
// cloud answered.
class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  virtual void finishCredentialGateIn(const Cycle& cycle, const char* step, const std::string& trxId,
                                      const GateInResult& r) = 0;
};

// One exit report to the cloud.
struct ExitReport {
  std::string transactionId;
  std::string settlement;
  std::string cardType;
  std::string cardNumber;
  std::string licensePlate;
  std::string qr;  // the attendant's cash code
  std::string inDateLocal;
  std::string outDate;
};

// The exit's rate outcomes and its single exit report.
class ExitRate {
 public:
  virtual ~ExitRate() = default;
  // Shows the refusal of `err`; true when the caller must store the rate
  // answer and go on.
  virtual bool checkParkingRateErrorIdentification(const CloudError& err, const std::string& licensePlate,
                                                   const Cycle& cycle) = 0;
  // The rest of an exit after the rate answer was stored.
  virtual void proceedAfterRate(const CheckParkingRatesResult& r, const Cycle& cycle) = 0;
  // Claims the exit step, reports the exit and completes it.
  virtual bool completeExit(const Cycle& cycle, const ExitReport& report, const std::string& paymentMethod,
                            bool takenIsError) = 0;
  // The cloud's exit report, made here only.
  virtual GateOutResult reportExit(const ExitReport& report) = 0;
};

}  // namespace manless
