// Prepaid cards in the controller. At an entry gate a card read by the NFC
// service (through the local API) is the driver's credential for the entry.
// At an exit gate a card read by the payment session starts the rate check
// with the card number as ticket id; the session then deducts the amount and
// the deduction's outcome becomes a customer message or, once the card was
// debited, a settlement row, a pending exit row, the exit report and the
// completion. The session is absent when card payments are off; every use of
// it here then does nothing.
//
// Every step belongs to the vehicle cycle it started in (see GateState). The
// one exception is a debit: once money was taken from a card, its settlement
// row, its pending exit row and its exit report are made even if the vehicle's
// cycle ended meanwhile (see stiDeductHandler).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "controller/gate_state.h"
#include "foundation/error.h"
#include "foundation/transaction.h"
#include "payment/reader.h"

namespace manless {

class Controller;
class LogCSVService;
class STI;

class CardFlow {
 public:
  static constexpr const char* kSettlementDir = "log_deduct/";
  static constexpr const char* kFailedTransactionFile = "log_failed_transaction.csv";

  explicit CardFlow(Controller& c) : c_(c) {}

  // Entry by card (the local API's card route at an entry gate).
  void stiIn(const std::string& cardType, const std::string& cardNumber, uint32_t balance);
  // Exit by card: the session's card-read callback, and the local API's card
  // route at an exit gate.
  void stiOut(const std::string& cardType, const std::string& cardNumber, uint32_t balance);
  // The session's deduction callback: one call per deduct attempt.
  void stiDeductHandler(const std::string& cardType, const std::string& cardNumber, uint32_t cardBal,
                        const std::string& settlement, const CardError& err);
  // The session's amount callback (called with the session's lock held): the
  // amount due from the record kept aside for the card payment.
  Result<uint32_t> getTemporaryData();
  // The reader's serial-error callback: an operator is called and, once one
  // was reached, the process ends so that the reader is opened anew.
  void paymentSerialErrorHandler(const Error& err);
  // True once the serial-error handler has ended the process.
  bool serialExitRequested() const { return serialExitRequested_.load(); }

  // The payment session (start-up, exit gates with card payments); none
  // leaves card payments off.
  void setSession(std::shared_ptr<STI> sti);
  std::shared_ptr<STI> session();
  // Where settlement files go ("log_deduct/", ending with "/").
  void setSettlementDir(std::string dir);

  // The completion of `cycle` at an exit gate: no card is read until the
  // next reset (on a task: the session may be busy deducting).
  void sessionCompleted(const Cycle& cycle);
  // The reset: the session reads cards again, unpaid, with no pending
  // correction.
  void sessionReset();
  // Wires the session into the exit's rate outcomes and the operator's plate
  // command (constructor of the controller).
  void wireHooks();

 private:
  // The record a deduct attempt takes its amount from, and the cycle it
  // belongs to, as getTemporaryData handed it out.
  struct DeductSource {
    TransactionData record;
    Cycle cycle;
  };

  void deductFailed(const CardError& err, uint32_t cardBal, const DeductSource& src);
  void deductSucceeded(const std::string& cardType, const std::string& cardNumber, uint32_t cardBal,
                       const std::string& settlement, const DeductSource& src);
  // Writes the pending row, reports the exit and removes the row again once
  // the report succeeded, bracketed by the companion's busy/idle state.
  // The transaction id the cloud returned (empty when the report failed).
  std::string reportDebitedExit(const TransactionData& t, const std::string& cardType, const std::string& cardNumber,
                                const std::string& settlement);
  bool cycleCompleted(uint64_t id);

  Controller& c_;

  std::mutex mu_;
  std::shared_ptr<STI> sti_;
  std::string settlementDir_ = kSettlementDir;
  std::optional<DeductSource> deductSource_;
  uint64_t completedCycle_ = 0;  // the last cycle that completed (0: none)
  std::atomic<bool> serialExitRequested_{false};
};

}  // namespace manless
