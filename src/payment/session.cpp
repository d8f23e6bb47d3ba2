/*
 * Takes an exit fee from a card in polled steps. Initialize opens the reader, then Run calls
 * RunOnce, which locks the mutex and passes the lock to the card-read or the deduction step. The
 * first reports a card once and leaves it to others to switch the state; the second settles an
 * earlier unknown deduction, consults the journal, checks the balance and notes the attempt before
 * it sends the debit. A debit counts as a payment only if its record was not taken before. One
 * mutex guards the flags and the reader, and is released before the card-read and deduction
 * callbacks run.
 */
#include "payment/session.h"

#include <ctime>

#include "display/icons.h"
#include "foundation/config.h"
#include "foundation/format.h"
#include "foundation/strings.h"
#include "foundation/timeutil.h"

namespace manless {

using namespace std::chrono_literals;
using paymentreader::Reader;

namespace {

constexpr auto kStepPeriod = 500ms;
// How long a card that paid but whose vehicle did not pass (the process
// ended in between) passes without paying again.
constexpr auto kOwedPassage = std::chrono::minutes(30);
constexpr const char* kDeductPrompt = "./media/v2/pemotongan_saldo.mp3";

Logger fileLogger(const char* tag, const std::string& folder) {
  Logger log = LoggerSync::NewSync(tag, false);
  log->SetWriteFilesEnable(folder, GlobalValues().GlobalGateID);
  log->SetDefaultStyle();
  return log;
}

std::string dateTimeText(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // With a four-digit year the text before the zone name takes 26 characters (19 for date and
  // time, 5 for the offset, 2 spaces), which leaves 37 for the name and one for the terminator.
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  return buf;
}

}  // namespace

STI::STI(Clock& clock, Logger log, STIIcons icons) : clock_(clock), log_(std::move(log)), icons_(std::move(icons)) {}

STI::~STI() = default;

std::pair<std::shared_ptr<STI>, Error> STI::Initialize(const std::string& key, const std::string& port,
                                                      ErrorHandler errorCb, Test lprDetectorCb, AlertFunc alertFn,
                                                      AudioFunc audioFn, STIOptions options) {
  const Globals& g = GlobalValues();
  Logger paymentLog = options.paymentLog ? options.paymentLog : fileLogger("PAYMENT", g.GlobalLogPath);
  Logger stiLog = options.stiLog ? options.stiLog : fileLogger("STI", g.GlobalSTILogPath);
  STIIcons icons;
  if (options.icons) {
    icons = *options.icons;
  } else {
    auto table = Icons();
    icons = {table->ScannerTidakTerhubung, table->PembayaranQRIS};
  }
  Clock& clock = options.clock ? *options.clock : SystemClock();

  // The constructor leaves `reader` null. The steps and the id getters use it unchecked, so the
  // session is handed out only after the reader is set and initialised.
  std::shared_ptr<STI> s(new STI(clock, paymentLog, icons));
  auto [reader, err] = Reader::NewReader(port, errorCb, clock);
  if (err) {
    // The alert is called through the parameter here because it moves into the session only once
    // the reader exists; the later failure path has to use `s->ui`.
    if (alertFn) (void)alertFn("EMoney scanner tidak terhubung", "717", icons.ScannerTidakTerhubung);
    if (errorCb) errorCb(err);
    paymentLog->Errorf("%v", err);
    return {nullptr, err};
  }
  {
    std::lock_guard l(s->mu);
    s->reader = reader;
    s->ui = std::move(alertFn);
    s->audio = std::move(audioFn);
    s->isLprDetected = std::move(lprDetectorCb);
  }
  reader->SetLogger(stiLog);
  reader->SetWaitTimeout(1);
  reader->SetReadTimeout(options.readTimeout);
  // A failure here alerts and returns no session, but unlike a failed open it does not call
  // `errorCb` from this function.
  if (Error initErr = reader->Initialize(key)) {
    if (s->ui) (void)s->ui("EMoney scanner tidak terhubung", "717", "");
    paymentLog->Errorf("%v", initErr);
    return {nullptr, initErr};
  }
  paymentLog->Info("Reader initialized");
  {
    std::lock_guard l(s->mu);
    s->checked = false;
    s->paid = false;
    // Known from here on, so the consistency check of a deduction never
    // compares with an empty id.
    s->mid = reader->GetMID();
    s->tid = reader->GetTID();
  }
  paymentLog->Infof("MID: %s, TID: %s", reader->GetMID(), reader->GetTID());
  return {s, {}};
}

const char* STIStateText(STIState state) {
  switch (state) {
    case STIState::ReadCard: return "readcard";
    case STIState::Deduct: return "deduct";
  }
  return "";
}

void STI::Run() { Run(std::stop_token()); }

void STI::Run(std::stop_token stop) {
  // Only the step and `checked` are reset. `paid` keeps its value, so a session already marked as
  // paid does not deduct again because Run was started anew.
  SetChecked(false);
  SetState(STIState::ReadCard);
  while (!stop.stop_requested()) {
    const auto start = clock_.Now();
    RunOnce();
    // The period runs from start to start. A step of 120 ms is followed by a sleep of 380 ms; one
    // of 700 ms by none, and the missed time is not made up by extra steps. A sleep that returns
    // false ends the loop.
    const auto next = start + kStepPeriod;
    const auto now = clock_.Now();
    if (now < next && !clock_.SleepFor("sti.step", stop, next - now)) break;
  }
}

void STI::RunOnce() {
  // The lock goes to the step by reference so that the step can release it before a callback. A
  // step that returns early leaves the release to this object's destructor.
  std::unique_lock lock(mu);
  // An unset vehicle callback counts as no vehicle and stops the step, while an unset transaction
  // callback counts as not complete and lets it go on.
  if (!loop1 || !loop1()) return;
  if (transactionStatus && transactionStatus()) return;
  switch (state) {
    case STIState::ReadCard: readcardStep(lock); break;
    case STIState::Deduct: deductStep(lock); break;
  }
}

void STI::readcardStep(std::unique_lock<std::mutex>& lock) {
  if (!isLprDetected || !isLprDetected()) return;
  log_->Infof("payment: %s | checked: %v", STIStateText(state), checked);
  if (checked) return;

  // The reader is asked with the mutex held, so setters and getters on other threads wait until it
  // has answered. An error leaves `checked` false, and the next step tries again.
  auto [card, err] = reader->CheckBalance();
  if (err) {
    log_->Errorf("%v", err);
    AlertFunc alert = ui;
    lock.unlock();
    // No card within the reader's wait ends the step quietly; a reader that
    // does not answer points the driver to QRIS.
    if (err.Is(CardError::Kind::ReadTimeout) && alert) {
      (void)alert("silahkan scan tiket dan melakukan pembayaran menggunakan QRIS", "911", icons_.PembayaranQRIS);
    }
    return;
  }
  // Set before the lock is released and the callback runs: a callback that calls SetChecked(false)
  // to have the card read again is then not overwritten.
  checked = true;
  const std::string typeName = card.Type.String();
  log_->Infof("Detected type: %s | number: %s | balance: Rp %d", typeName, LogSafe(card.Number), card.Balance);
  ReadcardCallback cb = readcardCb;
  lock.unlock();
  if (cb) cb(typeName, card.Number, card.Balance);
}

void STI::deductStep(std::unique_lock<std::mutex>& lock) {
  log_->Infof("payment: %s | paid: %v", STIStateText(state), paid);
  if (paid) return;
  if (!tempAmountCb) {
    log_->Error("no amount to deduct: amount callback not set");
    return;
  }
  // The amount is fetched anew in each deduction step, so a changed fee is picked up. An error
  // ends the step with a log line only; the deduction callback is not called.
  auto [amount, amountErr] = tempAmountCb();
  if (amountErr) {
    log_->Error(*amountErr);
    return;
  }
  tempAmount = amount;

  DeductCallback cb = deductCb;
  auto report = [&](const std::string& type, const std::string& number, uint32_t balance,
                    const std::string& settlement, const CardError& err) {
    if (cb) cb(type, number, balance, settlement, err);
  };

  auto [card, cardErr] = reader->CheckBalance();
  if (cardErr) {
    log_->Error(*cardErr);
    lock.unlock();
    if (cardErr.Is(CardError::Kind::ReadTimeout)) report("", "", 0, "", cardErr);
    report("", "", 0, "", CardError::NoCard());
    return;
  }
  const std::string typeName = card.Type.String();

  // A deduction whose outcome is unknown is settled with the reader first:
  // sending another one blindly could take the money twice, and would also
  // replace the reader's last transaction, the only witness of the first.
  if (unknown_) {
    const Attempt attempt = *unknown_;
    auto [record, lookupErr] = resolveLocked(attempt);
    // A failed lookup keeps `unknown_`, so the next deduction step asks again and no new debit is
    // sent in the meantime.
    if (lookupErr) {
      log_->Errorf("deduction of Rp %d from card %s still unresolved: %v", attempt.amount, attempt.card, lookupErr);
      lock.unlock();
      report("", "", 0, "", CardError::Unresolved());
      return;
    }
    unknown_.reset();
    if (record) {
      log_->Infof("the reader's last transaction is the deduction whose answer was lost (card %s, Rp %d)",
                  attempt.card, attempt.amount);
      // Another card's debit pays its own vehicle's exit, not this one.
      acceptDebit(lock, *record, attempt.amount, attempt.journalId, attempt.card == card.Number);
      return;
    }
    // The step goes on from here: the card now on the reader can still be charged in this same
    // step.
    log_->Infof("deduction of Rp %d from card %s was not made: the reader's last transaction is another one",
                attempt.amount, attempt.card);
  }

  // A card that already paid this vehicle's exit (the process ended between
  // the debit and the barrier) is not charged again.
  if (journal_) {
    // Wall time is used because journal entries outlive the process, which a clock counted from
    // start-up could not date. The window is 30 minutes, or 1800000 ms.
    const int64_t nowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.WallNow().time_since_epoch()).count();
    const int64_t windowMs = std::chrono::duration_cast<std::chrono::milliseconds>(kOwedPassage).count();
    // This has to come before the balance check. A card with Rp 12000 that paid Rp 10000 before a
    // restart has Rp 2000 left; checked for balance first, it would be refused although its exit
    // is paid.
    if (auto owed = journal_->OwedTo(card.Number, nowMs, windowMs)) {
      const JournalEntry& e = *owed;
      log_->Infof("card %s already paid Rp %d for %s: no new deduction", LogSafe(card.Number), e.amount,
                  LogSafe(e.ctx.trxId));
      // The flags end up as after a fresh debit, and the callback gets the stored settlement and
      // remaining balance, but nothing is sent to the reader and no new journal entry is begun.
      state = STIState::ReadCard;
      checked = false;
      paid = true;
      const std::string settlement = e.settlement;
      const std::string type = e.cardType;
      const uint32_t remain = e.remain;
      lock.unlock();
      report(type, card.Number, remain, settlement, CardError());
      return;
    }
  }

  // A balance equal to the fee is enough: with a fee of 5000, a card holding 5000 goes on and one
  // holding 4999 is refused with "011004".
  if (card.Balance < tempAmount) {
    log_->Errorf("balance insufficient, card bal is Rp %d but the fee is %d", card.Balance, tempAmount);
    lock.unlock();
    report(typeName, card.Number, card.Balance, "", CardError::Status("011004"));
    return;
  }
  // The exit may have been paid otherwise (QRIS, an operator) while the card
  // was read: look again right before the money is taken.
  if ((transactionStatus && transactionStatus()) || (loop1 && !loop1())) {
    log_->Info("exit completed or vehicle gone during the balance check: no deduction");
    lock.unlock();
    // Ends the attempt quietly, as a card taken away does.
    report("", "", 0, "", CardError::NoCard());
    return;
  }

  // Zero means that no journal entry exists; noteOutcome ignores it, so the code below needs no
  // journal checks of its own.
  uint64_t journalId = 0;
  if (journal_) {
    const DeductContext ctx = context_ ? context_() : DeductContext{};
    const auto now = clock_.WallNow();
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // The entry has to be made before the debit is sent. If the process ends between the two,
    // SetJournal can find the open attempt at the next start and have it settled with the reader.
    auto [id, journalErr] = journal_->Begin(ctx, card.Number, tempAmount, FormatTimeStr(now), ms);
    if (journalErr) {
      // No money without a record.
      log_->Errorf("payment journal: %v; no deduction", journalErr);
      lock.unlock();
      report("", "", 0, "", CardError(Err("payment journal unavailable")));
      return;
    }
    journalId = id;
  }

  // The prompt and the notice run beside the deduction, not before it.
  if (audio) background([play = audio] { play(kDeductPrompt); });
  if (ui) {
    const std::string message =
        Sprintf("Proses Pemotongan Saldo\nMohon tahan kartu hingga proses selesai\n\nBank: %s\nNomor:%s\n", typeName,
                card.Number);
    background([alert = ui, message] { (void)alert(message, "", ""); });
  }

  paymentreader::DeductResult result = reader->Deduct(tempAmount);
  if (result.err) {
    log_->Errorf("deduct failed : %v", result.err);
    // The two failures differ in what may follow. An unknown outcome is kept in `unknown_` and has
    // to be settled before another debit; any other error notes the attempt as refused, and a
    // later step may deduct again.
    if (result.outcomeUnknown) {
      // Remembered, and asked of the reader before any new deduction.
      unknown_ = Attempt{journalId, card.Number, tempAmount};
      log_->Errorf("outcome of the deduction of Rp %d from card %s unknown: the reader is asked before the next one",
                   tempAmount, card.Number);
      noteOutcome(journalId, DeductOutcome::Unknown);
    } else {
      noteOutcome(journalId, DeductOutcome::Refused);
    }
    lock.unlock();
    report("", "", 0, "", result.err);
    return;
  }
  const paymentreader::Transaction& trx = result.trx;
  // A looked-up record is this payment only if it is of this card and this
  // amount, and not one taken before (by this process or before a restart):
  // the reader's last transaction is otherwise someone else's, and this
  // deduction was not made.
  const bool otherRecord =
      result.lookedUp && (trx.CardNumber != card.Number || trx.DeductAmount != tempAmount);
  // Card and amount are compared here only for a looked-up record. If Rp 10000 was asked and the
  // lookup shows Rp 5000, the attempt is refused; a direct answer showing Rp 5000 passes if it is
  // new, and acceptDebit warns about the amount.
  if (trx == tempDeduct || !freshLocked(trx) || otherRecord) {
    const CardError repeated = Err("deduct failed : data is from get last transaction (last succeeded transaction)");
    log_->Error(*repeated);
    if (otherRecord) {
      log_->Errorf("looked-up record is of card %s, Rp %d; asked: card %s, Rp %d", LogSafe(trx.CardNumber),
                   trx.DeductAmount, LogSafe(card.Number), tempAmount);
    }
    noteOutcome(journalId, DeductOutcome::Refused);
    lock.unlock();
    report("", "", 0, "", repeated);
    return;
  }
  acceptDebit(lock, trx, tempAmount, journalId);
}

// The last transaction counts as the attempt only if card and amount match and it was not taken
// before. Otherwise the attempt is noted as refused here. A match is not noted here: the caller
// must record it as debited, and must clear `unknown_` in both cases.
Result<std::optional<paymentreader::Transaction>> STI::resolveLocked(const Attempt& attempt) {
  auto [last, err] = reader->GetLastTransaction();
  if (err) return {std::nullopt, err};
  if (last.CardNumber == attempt.card && last.DeductAmount == attempt.amount && freshLocked(last) &&
      !(last == tempDeduct)) {
    return {std::optional<paymentreader::Transaction>(std::move(last)), {}};
  }
  noteOutcome(attempt.journalId, DeductOutcome::Refused);
  return {std::optional<paymentreader::Transaction>(), {}};
}

// Records are compared by their raw text, first with those taken by this process, then with the
// journal's. Without a journal, records from before a restart are not recognised.
bool STI::freshLocked(const paymentreader::Transaction& trx) {
  for (const auto& a : accepted_) {
    if (a == trx.Raw) return false;
  }
  return !(journal_ && journal_->Accepted(trx.Raw));
}

// A failed write is logged and not returned, because the reader has already decided the outcome by
// then and the payment has to go on.
void STI::noteOutcome(uint64_t journalId, DeductOutcome outcome, const paymentreader::Transaction* trx) {
  if (!journal_ || journalId == 0) return;
  Error err = trx ? journal_->Outcome(journalId, outcome, trx->CardType.String(), trx->Raw, trx->RemainBalance)
                  : journal_->Outcome(journalId, outcome);
  if (err) log_->Errorf("payment journal: %v", err);
}

// Must be called with the lock held, and returns with it released. The record is remembered and
// written to the journal before the callback runs, so that a later lookup returning it again is
// not taken as a second payment.
void STI::acceptDebit(std::unique_lock<std::mutex>& lock, const paymentreader::Transaction& trx, uint32_t amount,
                      uint64_t journalId, bool paysThisExit) {
  DeductCallback cb = deductCb;
  tempDeduct = trx;
  accepted_.push_back(trx.Raw);
  while (accepted_.size() > PaymentJournal::kAcceptedKept) accepted_.pop_front();
  noteOutcome(journalId, DeductOutcome::Debited, &trx);
  const std::string trxType = trx.CardType.String();
  log_->Info("deduct analysis:");
  log_->Info("datetime: " + dateTimeText(trx.DateTime));
  log_->Info("card type: " + trxType);
  log_->Info("card number: " + LogSafe(trx.CardNumber));
  log_->Infof("deduct amount: %d", trx.DeductAmount);
  log_->Infof("card remain balance: %d", trx.RemainBalance);
  log_->Info("deduct settlement: " + LogSafe(trx.Raw));

  // A record that does not match the reader or the amount asked for is
  // still a debit that happened: warn, and complete the payment.
  if (mid != trx.MID) {
    log_->Error("[deduct data corrupt]: MID not match. reader MID: " + LogSafe(mid) + " | trx MID: " + LogSafe(trx.MID));
    if (ui) (void)ui("MID berbeda,\npemotongan data tidak valid", "718", "");
  }
  if (tid != trx.TID) {
    log_->Error("[deduct data corrupt]: TID not match. reader TID: " + LogSafe(tid) + " | trx TID: " + LogSafe(trx.TID));
    if (ui) (void)ui("TID berbeda,\npemotongan data tidak valid", "719", "");
  }
  // If 10000 was asked and the record says 5000, the alert is shown and the payment still
  // completes; the callback gets the record's own remaining balance.
  if (amount != trx.DeductAmount) {
    log_->Errorf("[deduct data corrupt]: deduct amount not match. input amount: %d | output amount: %d", amount,
                 trx.DeductAmount);
    if (ui) (void)ui("nominal berbeda,\npemotongan dana tidak valid", "614", "");
  }

  // `checked` is cleared so that the next card can be read, while `paid` stays true and blocks
  // further deductions until SetParkingPaid(false) is called.
  if (paysThisExit) {
    state = STIState::ReadCard;
    checked = false;
    paid = true;
  }
  const std::string number = trx.CardNumber;
  const uint32_t remain = trx.RemainBalance;
  const std::string settlement = trx.Raw;
  lock.unlock();
  if (cb) cb(trxType, number, remain, settlement, CardError());
}

// Replacing the journal also replaces the open attempt: `unknown_` is cleared, then set from the
// first unresolved pending entry, if there is one. The next deduction step or ResolveUnknown
// settles it.
void STI::SetJournal(std::shared_ptr<PaymentJournal> journal, ContextFunc context) {
  std::lock_guard l(mu);
  journal_ = std::move(journal);
  context_ = std::move(context);
  unknown_.reset();
  if (!journal_) return;
  // An attempt of before a restart whose outcome was never written is as
  // unknown as one whose answer was lost.
  for (const JournalEntry& e : journal_->Pending()) {
    if (e.Unresolved()) {
      unknown_ = Attempt{e.id, e.card, e.amount};
      break;
    }
  }
}

// Asks the reader with the lock held and returns false only if that lookup fails, in which case
// the attempt stays open for the next try. Both found and not made return true.
bool STI::ResolveUnknown() {
  std::unique_lock lock(mu);
  if (!unknown_) return true;
  const Attempt attempt = *unknown_;
  auto [record, err] = resolveLocked(attempt);
  if (err) {
    log_->Errorf("deduction of Rp %d from card %s still unresolved: %v", attempt.amount, attempt.card, err);
    return false;
  }
  unknown_.reset();
  if (record) {
    log_->Infof("the reader's last transaction is the deduction of Rp %d from card %s made before the restart",
                attempt.amount, attempt.card);
    // Both the last record and the accepted list are updated, so that this record is refused as a
    // repeat if a later deduction gets it back from a lookup.
    tempDeduct = *record;
    accepted_.push_back(record->Raw);
    noteOutcome(attempt.journalId, DeductOutcome::Debited, &*record);
  } else {
    log_->Infof("deduction of Rp %d from card %s was not made", attempt.amount, attempt.card);
  }
  // Several unknown attempts cannot be: none is sent while one is open.
  return true;
}

void STI::background(std::function<void()> fn) {
  (void)background_.Spawn([fn = std::move(fn)](std::stop_token) { fn(); });
}

bool STI::WaitBackgroundIdle(std::chrono::milliseconds timeout) { return background_.WaitIdle(timeout); }

void STI::SetState(STIState st) {
  std::lock_guard l(mu);
  log_->Info(std::string("State set to ") + STIStateText(st));
  state = st;
}

void STI::SetChecked(bool c) {
  std::lock_guard l(mu);
  log_->Infof("Set checked: %v", c);
  checked = c;
}

// Nothing else in this class clears `paid` once the session runs, so it has to be set to false
// here before the next vehicle can be charged.
void STI::SetParkingPaid(bool c) {
  std::lock_guard l(mu);
  paid = c;
}

bool STI::GetParkingPaid() {
  std::lock_guard l(mu);
  return paid;
}

STIState STI::GetState() {
  std::lock_guard l(mu);
  return state;
}

bool STI::GetChecked() {
  std::lock_guard l(mu);
  return checked;
}

// Asks the reader again and refreshes the stored id, which acceptDebit compares with the id in
// each record. GetTID does the same for the terminal.
std::string STI::GetMID() {
  std::lock_guard l(mu);
  mid = reader->GetMID();
  return mid;
}

std::string STI::GetTID() {
  std::lock_guard l(mu);
  tid = reader->GetTID();
  return tid;
}

void STI::CancelDeductCorrection() {
  std::lock_guard l(mu);
  // A returned error means failure. It is only logged, so the caller cannot tell the two results
  // apart.
  if (reader->CancelDeductCorrection()) {
    log_->Error("cancel deduct correction failed");
  } else {
    log_->Info("cancel deduct correction success");
  }
}

void STI::SetLoopReader(Test fn) {
  std::lock_guard l(mu);
  loop1 = std::move(fn);
}

void STI::SetReadcardCallback(ReadcardCallback cb) {
  std::lock_guard l(mu);
  readcardCb = std::move(cb);
}

void STI::SetDeductCallback(DeductCallback cb) {
  std::lock_guard l(mu);
  deductCb = std::move(cb);
}

void STI::SetReadTransactionStatus(Test fn) {
  std::lock_guard l(mu);
  transactionStatus = std::move(fn);
}

void STI::SetTempTransaction(TempAmountFunc fn) {
  std::lock_guard l(mu);
  tempAmountCb = std::move(fn);
}

void STI::OnSetSaveFile(SaveFileFunc fn) {
  std::lock_guard l(mu);
  saveFile = std::move(fn);
}

}  // namespace manless
