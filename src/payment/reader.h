// Client of the prepaid-card payment reader on its serial line: frames the
// five commands, receives the answers on a task of its own and checks them.
// A deduction whose answer is lost or unreadable is looked up with the
// reader's last-transaction command.
//
// Commands must not overlap: send the next one only after the previous one
// returned (the payment session holds its own mutex around each command).
// The reader key is never written to a log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "foundation/clock.h"
#include "foundation/executor.h"
#include "foundation/error.h"
#include "foundation/logger.h"
#include "payment/reader_protocol.h"
#include "payment/serial_port.h"

namespace manless {

// What a failed card command says. Callers act on the kind; the text is what
// the log shows: "read timeout" (no or corrupted answer), "no-card", the
// reader's status code ("011001" ... "011010") or another failure's words.
class [[nodiscard]] CardError : public Error {
 public:
  // Unresolved: an earlier deduction's outcome is not known and the reader
  // could not say it; no deduction is made until it can.
  enum class Kind { ReadTimeout, NoCard, Status, Unresolved, Other };

  CardError() noexcept = default;
  CardError(std::nullopt_t) noexcept {}
  CardError(Error err) : Error(std::move(err)) {}  // Kind::Other

  static CardError ReadTimeout() { return CardError(Err("read timeout"), Kind::ReadTimeout); }
  static CardError NoCard() { return CardError(Err("no-card"), Kind::NoCard); }
  static CardError Status(std::string code) { return CardError(Err(std::move(code)), Kind::Status); }
  static CardError Unresolved() { return CardError(Err("previous deduction unresolved"), Kind::Unresolved); }

  bool Is(Kind kind) const noexcept { return has_value() && kind_ == kind; }
  // The reader answered with status `code`.
  bool IsStatus(std::string_view code) const { return Is(Kind::Status) && **this == code; }

 private:
  CardError(Error err, Kind kind) : Error(std::move(err)), kind_(kind) {}

  Kind kind_ = Kind::Other;
};

}  // namespace manless

namespace manless::paymentreader {

// The card on the reader, or why it could not be read.
struct BalanceResult {
  CardInfo value{};
  CardError err;

  bool ok() const noexcept { return !err; }
};

// Outcome of Deduct: the record, the response data as received (empty when
// none came) and the error. Some errors come with a partial record (status
// "011004": card type and number; "011010": also the amount).
struct DeductResult {
  Transaction trx;
  Bytes data;
  CardError err;
  // The record came from the last-transaction lookup, not from the answer:
  // it may be an older deduction (of another card), which the caller must
  // tell apart.
  bool lookedUp = false;
  // The command may have reached the reader, and neither its answer nor the
  // lookup says whether the card was debited.
  bool outcomeUnknown = false;
};

class Reader {
 public:
  // Called on the receive task after every failed read of the line (an error,
  // end of file or a hang-up). Reads are retried one second later.
  using ErrorCallback = std::function<void(const Error&)>;

  // Opens the port (38400 8N1) and starts the receive task. An open error is
  // returned and nothing else happens. The logger is a fresh "STI" one until
  // SetLogger.
  static Result<std::shared_ptr<Reader>> NewReader(const std::string& serialPort, ErrorCallback errorCb,
                                                   Clock& clock = SystemClock());

  // Stops the receive task (production keeps the reader for the whole process).
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void SetLogger(Logger log);
  // Card-wait value sent with the balance and deduct commands (5 until set).
  void SetWaitTimeout(uint16_t waitTimeout);
  // How long a command waits for its answer (10 s until set).
  void SetReadTimeout(Clock::Duration timeout);
  // Merchant and terminal id, empty until Initialize succeeded.
  std::string GetMID() const;
  std::string GetTID() const;

  // Sends the key (hexadecimal text; one that is not hexadecimal fails before
  // anything is sent) and learns MID and TID. Error texts: the read error, or
  // "initializing response error (resp=%d, status=%s)".
  Error Initialize(const std::string& initKey);
  // The card on the reader. Errors: "read timeout" (no or corrupted answer),
  // "check balance error (resp=%d, status=%s)" (for example no card).
  BalanceResult CheckBalance();
  // Deducts `amount` rupiah from the card on the reader. Errors: the status
  // ("011001" ... "011010"), "read timeout" or "0x02" when the answer was
  // lost and the last-transaction lookup failed too. A lookup that succeeds
  // stands in for the lost answer: it may be an older deduction, which the
  // caller must tell apart.
  DeductResult Deduct(uint32_t amount);
  // The reader's record of its last deduction.
  Result<Transaction> GetLastTransaction();
  // Drops a pending auto-correction.
  Error CancelDeductCorrection();

 private:
  Reader(ErrorCallback errorCb, Clock& clock);

  Error write(const char* cmd, const Bytes& data);
  Result<Response> read();
  void clearInput();  // with portMu_ held
  void receiveLoop(std::stop_token stop);
  DeductResult fallback(CardError onFailure, Bytes data);
  Logger logger() const;

  Clock& clock_;
  ErrorCallback errorCb_;
  SerialPort port_;

  // The port between the receive task and the sender of a command.
  std::mutex portMu_;
  FrameAssembler assembler_;  // receive side, under portMu_

  // Receive task only: pacing of the log lines about skipped input.
  bool notesLogged_ = false;
  Clock::SteadyTime lastNoteAt_{};
  int notesSkipped_ = 0;

  // The one-frame queue from the receive task to the command waiting.
  std::mutex chMu_;
  std::condition_variable_any chCv_;
  std::optional<Bytes> ch_;

  // Settings and learnt ids.
  mutable std::mutex mu_;
  Clock::Duration readTimeout_ = std::chrono::seconds(10);
  uint16_t waitTimeout_ = 5;
  std::string mid_, tid_;
  Logger log_;

  std::shared_ptr<Executor::Thread> receiver_;
};

}  // namespace manless::paymentreader
