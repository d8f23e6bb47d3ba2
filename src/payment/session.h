// The card payment session of an exit gate: every 500 ms, while a vehicle
// stands on loop 1 and its transaction is not complete, it drives the card
// reader through the two steps of a card payment.
//
//   "readcard": once the plate is known, read the card tapped (type, number,
//               balance) once and hand it to the card-read handler, which asks
//               the cloud for the rate and switches the session to "deduct".
//   "deduct":   read the card again, check its balance against the amount due
//               (asked of the amount callback every step), deduct it and hand
//               every outcome to the deduction handler; after a success the
//               session is back in "readcard" with `paid` set.
//
// The session knows the rest of the system only through the callbacks below.
// Set them all before Run starts.
//
// An absent session (card payment off) is a null pointer: callers check it.
//
// Wiring at start-up of an exit gate (card payment on):
//
//   auto [sti, err] = STI::Initialize(pinout.STIKey, pinout.STIPort,
//       [this](const Error& e) { paymentSerialErrorHandler(e); },       // reader's receive task
//       [this] { return transaction.GetIsLprDetected(); },
//       [this](auto& m, auto& c, auto& i) { return ui->Alert(m, c, i); },
//       [this](const std::string& f) { runAudio(f); });                 // blocking playback
//   if (err) { /* help request, then exit status 1 */ }
//   sti->OnSetSaveFile(...SaveFileCsv...);
//   sti->SetLoopReader([this] { return gpioHandler->GetLoop1State(); });
//   sti->SetReadcardCallback(... stiOut ...);
//   sti->SetDeductCallback(... stiDeductHandler ...);
//   sti->SetReadTransactionStatus([this] { return flag.GetTransactionStatus(); });
//   transaction.TID = sti->GetTID(); transaction.MID = sti->GetMID();
//   sti->SetTempTransaction([this] { return getTemporaryData(); });
//   StartTask([sti] { sti->Run(); });
//
// Threads: the card-read and deduction handlers run on the session's task
// after its lock is released, so they may call SetState, SetChecked and the
// other operations. The vehicle, transaction, plate and amount callbacks and
// the mismatch alerts run with the session's lock held: they must not call
// the session. The serial-error handler runs on the reader's receive task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "foundation/clock.h"
#include "foundation/error.h"
#include "foundation/logger.h"
#include "foundation/task_group.h"
#include "payment/payment_journal.h"
#include "payment/reader.h"

namespace manless {

// The step the session takes next; its text ("readcard", "deduct") is what
// the log shows.
enum class STIState { ReadCard, Deduct };
const char* STIStateText(STIState state);

// Icons of the session's own alerts (display icon URLs; "" shows none).
struct STIIcons {
  std::string ScannerTidakTerhubung;
  std::string PembayaranQRIS;
};

// Test and bench knobs; production leaves them at their defaults.
struct STIOptions {
  Clock* clock = nullptr;  // SystemClock() when null
  Logger paymentLog;  // "PAYMENT" in the gate's log folder when null
  Logger stiLog;  // "STI" in the STI log folder when null
  // Icons of the display's icon table when unset (the table must be built).
  std::optional<STIIcons> icons;
  // How long a reader command waits for its answer.
  Clock::Duration readTimeout = std::chrono::seconds(10);
};

class STI {
 public:
  // Called on the reader's receive task for every failed read of the line.
  using ErrorHandler = std::function<void(const Error& err)>;
  using Test = std::function<bool()>;
  // The display's alert: message, custom code, icon URL ("" for none).
  using AlertFunc = std::function<Error(const std::string& message, const std::string& code,
                                        const std::string& icon)>;
  // Plays one prompt file to its end (the session runs it on a task).
  using AudioFunc = std::function<void(const std::string& file)>;
  // A card was read in state "readcard": card type name, card number, balance.
  using ReadcardCallback = std::function<void(const std::string& cardType, const std::string& cardNumber,
                                              uint32_t balance)>;
  // Outcome of a deduct attempt. Success: card type name, card number,
  // remaining balance, the settlement record (hexadecimal) and no error.
  // Failure: the error (no card, read timeout, the reader's status "011001"
  // ... "011010", "0x02", "deduct failed : ..."), with the card for "011004".
  using DeductCallback = std::function<void(const std::string& cardType, const std::string& cardNumber,
                                            uint32_t balance, const std::string& settlement, const CardError& err)>;
  // The amount to deduct now, or an error when there is nothing to deduct.
  using TempAmountFunc = std::function<Result<uint32_t>()>;
  using SaveFileFunc = std::function<Error(const std::vector<uint8_t>& data, const std::string& path)>;

  // Opens the reader on `port` and initialises it with `key` (hexadecimal).
  // On failure alerts "EMoney scanner tidak terhubung" (code "717"), logs the
  // error and returns no session; a port that cannot be opened is also
  // reported to `errorCb`.
  static std::pair<std::shared_ptr<STI>, Error> Initialize(const std::string& key, const std::string& port,
                                                          ErrorHandler errorCb, Test lprDetectorCb, AlertFunc ui,
                                                          AudioFunc audio, STIOptions options = {});

  ~STI();
  STI(const STI&) = delete;
  STI& operator=(const STI&) = delete;

  // The polling loop: "readcard", then one step every 500 ms (back to back
  // when a step takes longer). The first form runs for the process's life;
  // the second ends when `stop` is requested (after the step in progress).
  void Run();
  void Run(std::stop_token stop);
  // One step of the loop (Run calls it; tests drive it directly).
  void RunOnce();

  void SetState(STIState st);
  void SetChecked(bool c);
  void SetParkingPaid(bool c);
  bool GetParkingPaid();
  STIState GetState();
  bool GetChecked();
  // The reader's merchant and terminal id.
  std::string GetMID();
  std::string GetTID();
  // Tells the reader to drop a pending auto-correction.
  void CancelDeductCorrection();

  // Callbacks; set them before Run.
  void SetLoopReader(Test loop1);
  void SetReadcardCallback(ReadcardCallback cb);
  void SetDeductCallback(DeductCallback cb);
  void SetReadTransactionStatus(Test transactionStatus);
  void SetTempTransaction(TempAmountFunc getTempAmount);
  // Kept for the controller's wiring; no step of the session writes files.
  void OnSetSaveFile(SaveFileFunc saveFile);
  // The payment journal and the vehicle each deduction is for. With a
  // journal, every deduction is noted on the disk before it is sent (no
  // deduction when that fails), its outcome after, and the reader records
  // accepted as payments are known across restarts.
  using ContextFunc = std::function<DeductContext()>;
  void SetJournal(std::shared_ptr<PaymentJournal> journal, ContextFunc context);
  // Asks the reader about a deduction whose outcome is not known (its
  // answer and the lookup were lost, or the process ended meanwhile):
  // debited (its record handed to the deduction handler), not made, or
  // still unknown (false). True when nothing is left unresolved.
  bool ResolveUnknown();

  // Waits until the background prompt and alert of the deduct steps have
  // ended (tests; the destructor does it too).
  bool WaitBackgroundIdle(std::chrono::milliseconds timeout);

 private:
  STI(Clock& clock, Logger log, STIIcons icons);

  // A deduction sent whose outcome is not known yet.
  struct Attempt {
    uint64_t journalId = 0;  // 0 without a journal
    std::string card;
    uint32_t amount = 0;
  };

  void readcardStep(std::unique_lock<std::mutex>& lock);
  void deductStep(std::unique_lock<std::mutex>& lock);
  // With the lock held: the reader's last transaction decides an unknown
  // attempt. Debited: its record (and the attempt); not made: none; the
  // lookup failed: an error.
  Result<std::optional<paymentreader::Transaction>> resolveLocked(const Attempt& attempt);
  // A record that is not a payment already taken.
  bool freshLocked(const paymentreader::Transaction& trx);
  // Takes `trx` as the payment of `amount`: logs, checks, flags; releases
  // the lock and hands it to the deduction handler.
  void acceptDebit(std::unique_lock<std::mutex>& lock, const paymentreader::Transaction& trx, uint32_t amount,
                   uint64_t journalId, bool paysThisExit = true);
  void noteOutcome(uint64_t journalId, DeductOutcome outcome, const paymentreader::Transaction* trx = nullptr);
  void background(std::function<void()> fn);

  Clock& clock_;
  Logger log_;
  STIIcons icons_;

  std::mutex mu;  // every field below and every reader command
  std::shared_ptr<paymentreader::Reader> reader;
  Test loop1;
  STIState state = STIState::ReadCard;
  ReadcardCallback readcardCb;
  DeductCallback deductCb;
  bool checked = false;
  bool paid = false;
  Test transactionStatus;
  std::string mid, tid;
  AlertFunc ui;
  AudioFunc audio;
  Test isLprDetected;
  SaveFileFunc saveFile;
  TempAmountFunc tempAmountCb;
  uint32_t tempAmount = 0;
  paymentreader::Transaction tempDeduct;
  std::shared_ptr<PaymentJournal> journal_;
  ContextFunc context_;
  std::optional<Attempt> unknown_;
  // Reader records taken as payments by this process (with a journal, the
  // journal's list counts too).
  std::deque<std::string> accepted_;

  // The deduct steps' prompt and alert; last, so it waits for them first.
  TaskGroup background_;
};

}  // namespace manless
