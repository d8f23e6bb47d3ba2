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

#include "controller/card_session.h"
#include "controller/flow_context.h"
#include "controller/flow_ports.h"
#include "controller/gate_state.h"
#include "foundation/error.h"
#include "foundation/transaction.h"
#include "payment/payment_journal.h"
#include "payment/reader.h"

namespace manless {

class LogCSVService;

class CardFlow {
 public:
  static constexpr const char* kSettlementDir = "log_deduct/";
  static constexpr const char* kFailedTransactionFile = "log_failed_transaction.csv";

  // `session` is the reader's card session this flow handles the callbacks of.
  CardFlow(FlowContext& ctx, ReaderCardSession& session, OperatorCall& help, Prompts& prompts, Completion& completion,
           CredentialEntry& entry, ExitRate& rate, QrisPayment& qris)
      : ctx_(ctx),
        session_(session),
        help_(help),
        prompts_(prompts),
        completion_(completion),
        entry_(entry),
        rate_(rate),
        qris_(qris) {}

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

  // Where settlement files go ("log_deduct/", ending with "/").
  void setSettlementDir(std::string dir);

  // The payment journal of the card deductions (exit gates with a reader).
  void setJournal(std::shared_ptr<PaymentJournal> journal);
  // The vehicle the deduction about to be sent is for (the session asks it
  // in the same step as the amount).
  DeductContext deductContext();
  // Start-up, before the session runs: the deduction of before a restart
  // whose outcome is unknown is asked of the reader, and every debit the
  // journal holds gets its settlement row, its pending row or report (never
  // twice); a paid vehicle no longer at the gate is handed to an operator,
  // one still there passes when its card is tapped again.
  void recoverPayments();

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
                                const std::string& settlement, const std::optional<JournalEntry>& entry);
  // Writes the settlement row of a debit unless it is on the disk already.
  void saveSettlementRow(const TransactionData& t, const std::string& cardType, const std::string& cardNumber,
                         const std::string& settlement, const std::optional<JournalEntry>& entry);
  // A debit that did not open the barrier (the exit was paid otherwise, or
  // the vehicle is gone): an operator sees to the refund or the passage.
  void callOperatorForDebit(const TransactionData& t, const std::string& cardNumber, const char* why,
                            const std::optional<JournalEntry>& entry);
  void note(const std::optional<JournalEntry>& entry, const char* step, const std::string& value = "");

  FlowContext& ctx_;
  ReaderCardSession& session_;
  OperatorCall& help_;
  Prompts& prompts_;
  Completion& completion_;
  CredentialEntry& entry_;
  ExitRate& rate_;
  QrisPayment& qris_;

  std::mutex mu_;
  std::string settlementDir_ = kSettlementDir;
  std::optional<DeductSource> deductSource_;
  std::shared_ptr<PaymentJournal> journal_;
  std::atomic<bool> serialExitRequested_{false};
  // An operator was called for the deduction whose outcome is unknown.
  std::atomic<bool> unresolvedCalled_{false};
};

}  // namespace manless
