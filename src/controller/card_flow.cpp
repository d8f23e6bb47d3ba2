#include "controller/card_flow.h"

#include <chrono>
#include <limits>

#include "cloud/cloud_time.h"
#include "controller/payment_screen.h"
#include "display/icons.h"
#include "foundation/amount.h"
#include "foundation/gate_type.h"
#include "foundation/strings.h"
#include "foundation/timeutil.h"
#include "payment/csv_log.h"
#include "payment/session.h"
#include "peripherals/audio/prompts.h"

namespace manless {

using namespace std::chrono_literals;

namespace {

constexpr const char* kQrisPrompt = "Silahkan melakukan pembayaran menggunakan QRIS";
// The help request of a card payment an operator must look at.
constexpr const char* kPaymentCheckHelp = "emergency_paymentcheck";

// A record the amount of a card payment can be taken from.
bool validForDeduct(const TransactionData& t) {
  const std::optional<int64_t> total = AmountTotal(t.Price, t.Fine);
  return !t.TransactionId.empty() && !t.InDateLocal.empty() && !t.LicensePlate.empty() && t.LprDetected && total &&
         *total != 0;
}

}  // namespace

void CardFlow::setSettlementDir(std::string dir) {
  std::lock_guard<std::mutex> l(mu_);
  settlementDir_ = std::move(dir);
}

// --- Entry by card ---

void CardFlow::stiIn(const std::string& cardType, const std::string& cardNumber, uint32_t balance) {
  GateState& s = ctx_.state();
  if (!s.flag().GetNFCScannerState()) {
    ctx_.log()->Warn("NFC detected card, but NFC is disabled");
    return;
  }
  ctx_.log()->Infof("detected card type: %s | number: %s | balance: Rp %d \n", LogSafe(cardType), LogSafe(cardNumber),
                    balance);
  std::string lprData, trxId, plate, date;
  s.Read(GateState::Record::Vehicle, [&](const TransactionData& t) {
    lprData = t.LprData;
    trxId = t.TransactionId;
    plate = t.LicensePlate;
    date = t.InDateLocal;
  });
  if (s.flag().GetTransactionStatus()) {
    ctx_.log()->Error("detected card number, but transaction already created");
    return;
  }
  std::optional<Cycle> claimed = s.Claim(Flag::Step::GateIn);
  if (!claimed) {
    ctx_.log()->Error("gate in process is taken by another process");
    return;
  }
  const Cycle cycle = *claimed;
  (void)ctx_.parts().ui->Wait("Proses transaksi", "", cycle.stop);
  const auto gate = s.gate();
  GateInResult r = ctx_.parts().apiClient->GateIn({.GateID = gate->GateID,
                                                   .CredType = "paymentcard",
                                                   .CredData = cardNumber,
                                                   .VehicleType = gate->VehicleType,
                                                   .LprData = lprData,
                                                   .TransactionID = trxId,
                                                   .PlateNumber = plate,
                                                   .Date = date,
                                                   .Cancel = cycle.stop});
  entry_.finishCredentialGateIn(cycle, "card gate in", trxId, r);
}

// --- Exit by card ---

void CardFlow::stiOut(const std::string& cardType, const std::string& cardNumber, uint32_t balance) {
  GateState& s = ctx_.state();
  Flag& flag = s.flag();
  if (!flag.GetEmoneyScannerState()) {
    ctx_.log()->Warn("STI out detected card, but STI is disabled");
    return;
  }
  const bool stiDisable = s.gate()->STIDisable;
  auto sti = stiDisable ? nullptr : session_.session();
  // The card read cannot be used: the session may read the next one.
  auto releaseCard = [&] {
    if (sti) sti->SetChecked(false);
  };
  std::string lprData, plate, date;
  bool lprDetected;
  s.Read(GateState::Record::Vehicle, [&](const TransactionData& t) {
    lprData = t.LprData;
    plate = t.LicensePlate;
    lprDetected = t.LprDetected;
    date = t.InDateLocal;
  });
  if (!lprDetected) {
    ctx_.log()->Error("pre-paid card detected, but LPR not detected");
    releaseCard();
    return;
  }
  if (flag.GetParkingRateChecked()) {
    ctx_.log()->Error("pre-paid card detected, but has already checked parking rate");
    releaseCard();
    return;
  }
  std::optional<Cycle> claimed = s.Claim(Flag::Step::CheckParkingRate);
  if (!claimed) {
    // A QR ticket's rate check is running for this vehicle.
    ctx_.log()->Error("pre-paid card detected, but has already checked parking rate");
    releaseCard();
    return;
  }
  const Cycle cycle = *claimed;
  WaitingWatch watch = help_.startWaitingWatch(cycle);
  flag.SetParkingRateChecked(true);
  // A reset between the claim and the mark must not leave the mark on the
  // next vehicle.
  if (!s.InCycle(cycle, "card rate check")) {
    flag.SetParkingRateChecked(false);
    return;
  }
  (void)ctx_.parts().ui->Wait(Sprintf("Memproses biaya parkir\nNOPOL: %s\nID: %s", plate, cardNumber), "", cycle.stop);

  CheckParkingRatesResult r = ctx_.parts().apiClient->CheckParkingRates(s.gate()->GateID, cardNumber, balance, plate,
                                                                        lprData, date, cycle.stop);
  watch.Signal();
  ctx_.log()->Info("transaction id from check parking rate: " + LogSafe(r.trxId));
  if (!s.InCycle(cycle, "card rate check")) return;
  if (!r.trxId.empty()) {
    (void)s.UpdateTransaction(cycle, "card rate check", [&](Transaction& t) {
      t.TicketId = cardNumber;
      t.TransactionId = r.trxId;
    });
  }

  if (r.err && !rate_.checkParkingRateErrorIdentification(r.err, r.lp, cycle)) {
    ctx_.log()->Error("check parking rate failed");
    if (!s.SetStepState(cycle, "card rate check", Flag::Step::CheckParkingRate, StateIdle)) return;
    flag.SetParkingRateChecked(false);
    // The next tap starts again.
    if (sti) {
      sti->SetChecked(false);
      sti->SetState(STIState::ReadCard);
    }
    return;
  }
  if (!s.SetStepState(cycle, "card rate check", Flag::Step::CheckParkingRate, StateDone)) return;
  if (!s.UpdateTransaction(cycle, "card rate check", [&](Transaction& t) {
        t.CardNumber = cardNumber;
        t.CardType = cardType;
        t.TicketId = cardNumber;
        t.CardBalance = balance;
        t.InDate = FormatCloudTime(r.ti);
        t.OutDate = FormatCloudTime(r.to);
        t.Price = r.pr;
        t.Fine = r.fine;
        t.TransactionId = r.trxId;
        t.QRIS = r.qris;
        t.LicensePlateImage = r.lpImage;
        t.VehicleImage = r.vehicleImage;
        t.FaceImage = r.faceImage;
        t.EWalletBalance = r.eWalletBalance;
        t.MemberName = r.nameMember;
        t.EWalletType = r.eWalletType;
      })) {
    return;
  }
  // A code, the free exit, or the payment screen with QRIS, the
  // payment-status checker and the session switched to deducting.
  rate_.proceedAfterRate(r, cycle);
}

Result<uint32_t> CardFlow::getTemporaryData() {
  GateState& s = ctx_.state();
  if (!ctx_.parts().gpioHandler || !ctx_.parts().gpioHandler->GetLoop1State()) return {0, Err("loop 1 no vehicle")};
  const Cycle cycle = s.CurrentCycle();
  const TransactionData now = s.Snapshot(GateState::Record::Vehicle);
  const bool nowValid = validForDeduct(now);
  TransactionData source;
  bool cycleEnded = false;
  const bool valid = s.Update(GateState::Record::CardPayment, [&](Transaction& temp) {
    // The reset empties this record under its lock: checked here, the cycle
    // stays current until the record is released, so an amount of a vehicle
    // that left is never kept aside for the next one.
    if (!s.flag().IsCycle(cycle.id)) {
      cycleEnded = true;
      return false;
    }
    const bool tempValid = validForDeduct(temp);
    if (!nowValid && !tempValid) {
      ctx_.log()->Info("both transaction not valid");
      return false;
    }
    if (!nowValid) {
      ctx_.log()->Info("there's no temporary session update. new transaction is invalid");
    } else if (!temp.Compare(&now)) {
      ctx_.log()->Info("update temporary data");
      temp.Copy(now);
    }
    source = static_cast<const TransactionData&>(temp);
    return true;
  });
  if (cycleEnded) return {0, Err("vehicle cycle ended")};
  if (!valid) return {0, Err("temporary session is invalid")};
  const std::optional<int64_t> total = AmountTotal(source.Price, source.Fine);
  const int64_t amount = total.value_or(0);
  if (amount <= 0 || amount > std::numeric_limits<uint32_t>::max()) {
    // The reader takes an unsigned 32-bit amount: never deduct a wrapped one.
    ctx_.log()->Errorf("amount to deduct out of range: %d + %d", source.Price, source.Fine);
    return {0, Err("amount out of range")};
  }
  // From here until its outcome is handled a debit may take money: an
  // operator's reset or close waits for it (refused meanwhile).
  if (!s.flag().BeginDebitInCycle(cycle.id)) return {0, Err("vehicle cycle ended")};
  {
    std::lock_guard<std::mutex> l(mu_);
    deductSource_ = DeductSource{source, cycle};
  }
  return {static_cast<uint32_t>(amount), std::nullopt};
}

void CardFlow::stiDeductHandler(const std::string& cardType, const std::string& cardNumber, uint32_t cardBal,
                                const std::string& settlement, const CardError& err) {
  GateState& s = ctx_.state();
  // The attempt ends with this outcome (a debit claims the exit step
  // first), on every way out.
  struct DebitEnd {
    Flag& flag;
    ~DebitEnd() { flag.EndDebit(); }
  } debitEnd{s.flag()};
  if (!s.flag().GetEmoneyScannerState()) {
    ctx_.log()->Warn("STI deduct handler called, but STI is disabled");
    return;
  }
  // The amount of this attempt came from getTemporaryData in the same
  // session step; its record and cycle say which vehicle it was for.
  std::optional<DeductSource> src;
  {
    std::lock_guard<std::mutex> l(mu_);
    src = deductSource_;
  }
  if (!src) {
    // Cannot happen with the session (no amount, no attempt); a record
    // made up here would report a debit on the wrong vehicle.
    const TransactionData temp = s.Snapshot(GateState::Record::CardPayment);
    src = DeductSource{temp, s.CurrentCycle()};
  }
  {
    const std::string tempQris = s.Snapshot(GateState::Record::CardPayment).QRIS;
    const std::string trxQris = s.Snapshot(GateState::Record::Vehicle).QRIS;
    ctx_.log()->Infof("temp QRIS: %s", LogSafe(tempQris));
    ctx_.log()->Infof("transaction QRIS: %s", LogSafe(trxQris));
  }
  if (err) {
    s.flag().EndDebit();
    deductFailed(err, cardBal, *src);
    return;
  }
  deductSucceeded(cardType, cardNumber, cardBal, settlement, *src);
}

void CardFlow::deductFailed(const CardError& err, uint32_t cardBal, const DeductSource& src) {
  GateState& s = ctx_.state();
  if (!err.Is(CardError::Kind::Unresolved) && !err.Is(CardError::Kind::NoCard)) unresolvedCalled_ = false;
  const Cycle cycle = src.cycle;
  // Only the vehicle the attempt was for sees its outcome, and only while
  // its exit is still open. (The lambdas go to tasks: captures by value.)
  auto current = [this, cycle] {
    return ctx_.state().InCycle(cycle, "card deduct outcome") && !ctx_.state().flag().GetTransactionStatus();
  };
  if (err.IsStatus("011007") || err.IsStatus("011008") || err.IsStatus("011009") || err.Is(CardError::Kind::NoCard))
    return;
  if (!current()) return;

  const TransactionData temp = s.Snapshot(GateState::Record::CardPayment);
  ApiUI& ui = *ctx_.parts().ui;
  // The payment screens of this outcome; a QRIS still missing is generated
  // (only for outcomes that draw a screen: a generation restarted on every
  // silent attempt would never finish).
  auto paymentScreen = [this](const TransactionData& t, const std::string& message) {
    return PaymentScreenFrom(t, message, ctx_.log().get());
  };
  auto generateIfMissing = [this, cycle](const TransactionData& t) {
    if (t.QRIS.empty()) qris_.startGenerateQRIS(cycle, false);
  };

  if (err.IsStatus("011002")) {
    (void)ShowPayment(ui, paymentScreen(temp, kPaymentHeadline));
    generateIfMissing(temp);
    prompts_.playPrompt(prompts::kTapKembaliKartu);
  } else if (err.IsStatus("011001") || err.IsStatus("011003") || err.Is(CardError::Kind::ReadTimeout)) {
    (void)ui.Alert(kQrisPrompt, "911", Icons()->PembayaranQRIS);
    ctx_.tasks().Spawn([this, temp, current, paymentScreen, generateIfMissing] {
      if (!ctx_.tasks().SleepFor("card.payment_delay", 1s) || !current()) return;
      (void)ShowPayment(*ctx_.parts().ui, paymentScreen(temp, kQrisPrompt));
      generateIfMissing(temp);
    });
  } else if (err.IsStatus("011004")) {
    prompts_.playPrompt(prompts::kSaldoTidakCukup);
    (void)ui.Alert("Saldo Anda tidak cukup", "612", Icons()->SaldoTidakCukup);
    const uint32_t balance = cardBal;  // the card read for this attempt
    ctx_.tasks().Spawn([this, balance, current, paymentScreen, generateIfMissing] {
      if (!ctx_.tasks().SleepFor("card.payment_delay", 1s) || !current()) return;
      // The QRIS may have arrived meanwhile.
      const TransactionData again = ctx_.state().Snapshot(GateState::Record::CardPayment);
      (void)ShowPayment(*ctx_.parts().ui,
                        paymentScreen(again, Sprintf("Saldo Anda tidak mencukupi untuk melakukan pembayaran\nSaldo "
                                                     "Anda tersisa %s",
                                                     formatRupiah(balance))));
      generateIfMissing(again);
    });
  } else if (err.Is(CardError::Kind::Unresolved)) {
    // An earlier deduction's outcome is still unknown: no card is debited
    // until the reader can say, and someone must look at it (once).
    prompts_.playPrompt(prompts::kTapKembaliKartu);
    if (!unresolvedCalled_.exchange(true)) {
      TransactionData t = temp;
      callOperatorForDebit(t, t.CardNumber, "outcome of a deduction unknown", std::nullopt);
    }
  } else if (err.IsStatus("011005") || err.IsStatus("011006") || err.IsStatus("011010")) {
    (void)ui.Alert("Mohon tap kembali kartu sebelumnya", *err, Icons()->TapKartuKembali);
  } else {
    // Other reader errors, a repeated record among them.
    prompts_.playPrompt(prompts::kTapKembaliKartu);
  }
}

void CardFlow::deductSucceeded(const std::string& cardType, const std::string& cardNumber, uint32_t cardBal,
                               const std::string& settlement, const DeductSource& src) {
  GateState& s = ctx_.state();
  const Cycle& cycle = src.cycle;
  // The record whose amount the card paid: the settlement row and the exit
  // report describe it, whatever happened to the records since.
  // The journal's entry of this debit: what of it is already done (a card
  // tapped again after a restart finds its own earlier debit).
  std::optional<JournalEntry> entry;
  std::shared_ptr<PaymentJournal> journal;
  {
    std::lock_guard<std::mutex> l(mu_);
    journal = journal_;
  }
  if (journal) entry = journal->FindDebit(settlement);
  TransactionData t = src.record;
  if (entry && entry->ctx.trxId != t.TransactionId) {
    // A debit of before a restart: its rows and report describe that exit.
    t.TransactionId = entry->ctx.trxId;
    t.TicketId = entry->ctx.ticketId;
    t.LicensePlate = entry->ctx.plate;
    t.InDateLocal = entry->ctx.inDateLocal;
    t.OutDate = entry->ctx.outDate;
    t.Price = entry->ctx.price;
    t.Fine = entry->ctx.fine;
  }
  t.CardType = cardType;
  t.CardNumber = cardNumber;
  t.CardBalance = cardBal;
  s.Update(GateState::Record::CardPayment, [&](Transaction& temp) {
    if (temp.TransactionId == t.TransactionId) {
      temp.CardType = cardType;
      temp.CardNumber = cardNumber;
      temp.CardBalance = cardBal;
    }
  });
  saveSettlementRow(t, cardType, cardNumber, settlement, entry);
  if (entry && entry->ctx.trxId != src.record.TransactionId && entry->card != src.record.CardNumber) {
    // An earlier vehicle's debit, found only now (its answer was lost): its
    // exit is reported, and the vehicle at the gate has not paid.
    if (!entry->Has("closed")) (void)reportDebitedExit(t, cardType, cardNumber, settlement, journal->Find(entry->id));
    callOperatorForDebit(t, cardNumber, "debit of an earlier vehicle", entry);
    return;
  }

  WaitingWatch watch = help_.startWaitingWatch(cycle);
  // Money was taken from the card, so this exit is reported even when the
  // vehicle's cycle ended while the reader deducted (the vehicle backed off,
  // an operator reset the gate): the pending row and the report are made
  // "detached", and only the completion (barrier, greeting) is left out,
  // since it would land on the next vehicle. An exit already completed by
  // another path (QRIS, operator) is not reported twice; the settlement row
  // stays for the bank's reconciliation.
  bool attached = false;
  bool taken = false;
  switch (s.Claim(Flag::Step::GateOut, cycle, "card gate out")) {
    case Flag::ClaimResult::Claimed: attached = true; break;
    case Flag::ClaimResult::Taken: taken = true; break;
    // Already complete by another path before the cycle ended: not twice.
    case Flag::ClaimResult::CycleEnded: taken = session_.cycleCompleted(cycle.id); break;
  }
  // The exit step now covers the debit: an operator's reset waiting on it
  // finds the exit in progress.
  s.flag().EndDebit();
  if (taken) {
    ctx_.log()->Error("gate out has taken by another process");
    watch.Signal();
    // Paid twice: the settlement row stays for the refund.
    callOperatorForDebit(t, cardNumber, "exit already paid", entry);
    note(entry, "closed");
    return;
  }
  ctx_.log()->Info("transaction ID: " + LogSafe(t.TransactionId));
  ctx_.log()->Info("card type: " + LogSafe(cardType));
  ctx_.log()->Info("card number: " + LogSafe(cardNumber));
  ctx_.log()->Info("plate number: " + LogSafe(t.LicensePlate));
  ctx_.log()->Info("settlement: " + LogSafe(settlement));
  // The card was debited: the exit is paid, whether or not the report
  // reaches the cloud (the pending row delivers it later). It is complete at
  // once (the barrier opens), before the report and the screens, so a
  // vehicle leaving loop 1 meanwhile counts as passed.
  if (attached) attached = completion_.markComplete(cycle);
  if (!attached) {
    ctx_.log()->Warnf("card debited after vehicle cycle %d ended: reporting the exit of %s without completing it",
                      cycle.id, LogSafe(t.TransactionId));
  } else {
    (void)ctx_.parts().ui->Wait("Proses transaksi", "", cycle.stop);
  }

  // A debit whose paperwork was finished before a restart is not reported
  // again (its pending row, if any, is the companion's to deliver).
  const std::string returnedId = entry && entry->Has("closed")
                                     ? entry->reportedId
                                     : reportDebitedExit(t, cardType, cardNumber, settlement, entry);
  watch.Signal();
  if (!attached) {
    // Paid, but the barrier never opened for it.
    callOperatorForDebit(t, cardNumber, "vehicle gone", entry);
    return;
  }
  // Noted only after the report and its rows: the barrier's pulse, started
  // at the completion, has begun by then. A card tapped again after a crash
  // before this note passes without a new debit.
  note(entry, "passed");
  // Completed, and the vehicle has since left: nothing more to show.
  if (!s.InCycle(cycle, "card gate out")) return;

  (void)ctx_.parts().ui->Alert("Transaksi berhasil", "", Icons()->TransaksiBerhasil);
  // A failed report returns no id: the vehicle keeps the one it had, so the
  // receipt and the log still name it.
  const std::string newId = returnedId.empty() ? t.TransactionId : returnedId;
  s.Update(GateState::Record::CardPayment, [&](Transaction& temp) {
    if (temp.TransactionId == t.TransactionId) {
      temp.TransactionId = newId;
      temp.PaymentMethod = "Prepaid Card";
    }
  });
  if (!s.UpdateTransaction(cycle, "card gate out", [&](Transaction& tr) {
        tr.TransactionId = newId;
        tr.PaymentMethod = "Prepaid Card";
      })) {
    return;
  }
  (void)s.SetStepState(cycle, "card gate out", Flag::Step::GateOut, StateDone);
  completion_.announceComplete(cycle);
}

void CardFlow::saveSettlementRow(const TransactionData& t, const std::string& cardType, const std::string& cardNumber,
                                 const std::string& settlement, const std::optional<JournalEntry>& entry) {
  if (entry && entry->Has("settled")) return;
  const auto gate = ctx_.state().gate();
  // The day of the debit names the file (a debit just before midnight,
  // finished after a restart, stays in its day's file).
  const std::string day =
      entry && entry->time.size() >= 10 ? entry->time.substr(0, 10) : FormatLocalDate(ctx_.clock().WallNow());
  const std::string fileName = day + ":" + gate->GateID + ".csv";
  std::string dir;
  {
    std::lock_guard<std::mutex> l(mu_);
    dir = settlementDir_;
  }
  if (entry) {
    // Written before a crash that came before its note in the journal.
    auto [exists, err] = SettlementRowExists(dir, fileName, settlement);
    if (err) ctx_.log()->Errorf("settlement file: %v", err);
    if (exists) {
      note(entry, "settled");
      return;
    }
  }
  const SettlementData row{.TrxId = t.TransactionId,
                           .TicketId = t.TicketId,
                           .Date = t.OutDate,
                           .PaymentCardName = cardType,
                           .PaymentCardNumber = cardNumber,
                           .AmountRate = std::to_string(t.Price),
                           .AmountFine = std::to_string(t.Fine),
                           .AmountTotal = AmountTotalDecimal(t.Price, t.Fine),
                           .Settlement = settlement,
                           .CodeIdentifier = fileName};
  // Synced to the disk before the exit is reported: the bank's record of
  // the money taken must not depend on the cloud.
  if (Error e = SaveSettlementData(row, dir, fileName, ctx_.log())) {
    ctx_.log()->Errorf("Failed to save settlement data: %s", e);
    return;
  }
  note(entry, "settled");
}

void CardFlow::note(const std::optional<JournalEntry>& entry, const char* step, const std::string& value) {
  if (!entry) return;
  std::shared_ptr<PaymentJournal> journal;
  {
    std::lock_guard<std::mutex> l(mu_);
    journal = journal_;
  }
  if (!journal) return;
  if (Error e = journal->Step(entry->id, step, value)) ctx_.log()->Errorf("payment journal: %v", e);
}

void CardFlow::callOperatorForDebit(const TransactionData& t, const std::string& cardNumber, const char* why,
                                    const std::optional<JournalEntry>& entry) {
  ctx_.log()->Errorf("card payment of %s for %s needs an operator (%s)",
                     LogSafe(cardNumber), LogSafe(t.TransactionId), why);
  const Error err = help_.askHelp({.Type = kPaymentCheckHelp,
                                   .TitleFormat = "Pembayaran kartu perlu diperiksa pada %s %s",
                                   .MessageFormat = "Kartu sudah terpotong, kendaraan belum keluar: periksa pada %s %s",
                                   .Lpr = t.LicensePlate,
                                   .TicketID = t.TicketId,
                                   .TransactionID = t.TransactionId,
                                   .Date = GetTimeStr()});
  help_.logHelpResult(kPaymentCheckHelp, err);
  note(entry, "alerted");
}

void CardFlow::setJournal(std::shared_ptr<PaymentJournal> journal) {
  std::lock_guard<std::mutex> l(mu_);
  journal_ = std::move(journal);
}

DeductContext CardFlow::deductContext() {
  std::lock_guard<std::mutex> l(mu_);
  if (!deductSource_) return {};
  const TransactionData& r = deductSource_->record;
  return DeductContext{.cycle = deductSource_->cycle.id,
                       .trxId = r.TransactionId,
                       .ticketId = r.TicketId,
                       .plate = r.LicensePlate,
                       .inDateLocal = r.InDateLocal,
                       .outDate = r.OutDate,
                       .price = r.Price,
                       .fine = r.Fine};
}

void CardFlow::recoverPayments() {
  std::shared_ptr<PaymentJournal> journal;
  {
    std::lock_guard<std::mutex> l(mu_);
    journal = journal_;
  }
  if (!journal) return;
  if (auto sti = session_.session(); sti && !sti->ResolveUnknown()) {
    // No card is debited until the reader can tell (the session asks again
    // before every deduction): someone must look at the reader.
    ctx_.log()->Error("payment journal: a deduction of before the restart is still unresolved");
    for (const JournalEntry& e : journal->Pending()) {
      if (!e.Unresolved()) continue;
      TransactionData t;
      t.TransactionId = e.ctx.trxId;
      t.TicketId = e.ctx.ticketId;
      t.LicensePlate = e.ctx.plate;
      callOperatorForDebit(t, e.card, "outcome of a deduction unknown", std::nullopt);
    }
  }
  for (const JournalEntry& e : journal->Pending()) {
    if (e.outcome != DeductOutcome::Debited) continue;
    ctx_.log()->Warnf("payment journal: finishing the debit of card %s for %s (Rp %d) of before the restart",
                      LogSafe(e.card), LogSafe(e.ctx.trxId), e.amount);
    TransactionData t;
    t.TransactionId = e.ctx.trxId;
    t.TicketId = e.ctx.ticketId;
    t.LicensePlate = e.ctx.plate;
    t.InDateLocal = e.ctx.inDateLocal;
    t.OutDate = e.ctx.outDate;
    t.Price = e.ctx.price;
    t.Fine = e.ctx.fine;
    saveSettlementRow(t, e.cardType, e.card, e.settlement, e);
    if (!e.Has("closed")) {
      // Steps noted by the settlement row count too.
      (void)reportDebitedExit(t, e.cardType, e.card, e.settlement, journal->Find(e.id));
    }
    if (e.Has("passed") || e.Has("alerted")) continue;
    // Whether the vehicle is still there cannot be told yet (loop 1 counts
    // only from its first edge): an operator is called, and the card tapped
    // again meanwhile opens the barrier without a new debit.
    callOperatorForDebit(t, e.card, "paid vehicle had not passed when the process ended", e);
  }
  ctx_.log()->Info("payment journal: start-up recovery done");
}


std::string CardFlow::reportDebitedExit(const TransactionData& t, const std::string& cardType,
                                        const std::string& cardNumber, const std::string& settlement,
                                        const std::optional<JournalEntry>& entry) {
  const auto gate = ctx_.state().gate();
  UdsLink* uds = ctx_.parts().maintenance ? &ctx_.parts().maintenance->Uds() : nullptr;
  LogCSVService* pending = ctx_.parts().logCSVService.get();
  // The companion reads and empties the same file: keep apart from it.
  if (uds) {
    if (uds->CsvStateWait() == UdsLink::CsvWait::TimedOut) {
      // The exit goes on; whoever looks after the companion is told.
      const Error err = help_.askHelp({.Type = kPaymentCheckHelp,
                                       .TitleFormat = "Layanan manless2 tidak siap pada %s %s",
                                       .MessageFormat = "Segera lakukan pengecekan pada %s %s",
                                       .TransactionID = t.TransactionId,
                                       .Date = GetTimeStr()});
      help_.logHelpResult(kPaymentCheckHelp, err);
    }
    if (Error e = uds->SetGetCsvState("busy").err) ctx_.log()->Errorf("CSV state busy: %v", e);
  }
  auto setIdle = [&] {
    if (uds) {
      if (Error e = uds->SetGetCsvState("idle").err) ctx_.log()->Errorf("CSV state idle: %v", e);
    }
  };
  bool rowWritten = entry && entry->Has("pending");
  if (pending && !rowWritten && entry) {
    // Written before a crash that came before its note in the journal.
    auto [there, err] = pending->HasData(t.TransactionId, settlement);
    if (err) ctx_.log()->Errorf("pending exit file: %v", err);
    if (there) {
      rowWritten = true;
      note(entry, "pending");
    }
  }
  if (pending && !rowWritten) {
    rowWritten = !pending->WriteData({.GateId = gate->GateID,
                                      .TrxId = t.TransactionId,
                                      .Settlement = settlement,
                                      .PaymentcardType = cardType,
                                      .PaymentcardNumber = cardNumber,
                                      .PlateNumber = t.LicensePlate,
                                      .Date = t.InDateLocal,
                                      .Qr = "",
                                      .ParkingRate = std::to_string(t.Price),
                                      .AmountFine = std::to_string(t.Fine),
                                      .AmountTotal = AmountTotalDecimal(t.Price, t.Fine)});
    if (rowWritten) note(entry, "pending");
  }
  if (entry && entry->Has("reported")) {
    // Reported before a crash that came before the row was removed.
    if (pending && rowWritten) (void)pending->RemoveData(t.TransactionId, settlement);
    note(entry, "closed");
    setIdle();
    return entry->reportedId;
  }
  ExitReport report;
  report.transactionId = t.TransactionId;
  report.settlement = settlement;
  report.cardType = cardType;
  report.cardNumber = cardNumber;
  report.licensePlate = t.LicensePlate;
  report.inDateLocal = t.InDateLocal;
  report.outDate = t.OutDate;
  // Never cancelled with the cycle: the money is taken.
  GateOutResult r = rate_.reportExit(report);
  if (r.err) {
    ctx_.log()->Errorf("gate out of card payment %s failed: %v; the exit stays pending", LogSafe(t.TransactionId),
                       r.err);
    // The companion delivers the row; without one the next start tries again.
    if (rowWritten) note(entry, "closed");
  } else {
    note(entry, "reported", r.transactionId.empty() ? t.TransactionId : r.transactionId);
    if (rowWritten) {
      // Only this exit's row is removed (with the journal: wherever it is).
      Error e = entry ? pending->RemoveData(t.TransactionId, settlement) : pending->RemoveLastData();
      if (e) ctx_.log()->Errorf("remove pending gate out row: %v", e);
    }
    note(entry, "closed");
  }
  setIdle();
  return r.err ? "" : r.transactionId;
}

void CardFlow::paymentSerialErrorHandler(const Error& err) {
  // The reader reports every failed read; once an operator was reached the
  // process is ending, and further reports change nothing.
  if (serialExitRequested_.load()) return;
  IndicatorState indicator;
  indicator.Loop1 = indicator.Loop2 = indicator.LimitTop = indicator.LimitBottom = indicator.Network = true;
  indicator.PaymentReader = false;
  indicator.QrReader = indicator.Printer = indicator.Button1 = indicator.Button2 = true;
  (void)ctx_.parts().ui->Indicator(indicator);
  ctx_.log()->Errorf("Payment read serial error: %v", LogSafe(err ? *err : std::string()));
  const std::string type = "emergency_emoneyscannerdisconnected";
  if (help_.askHelp({.Type = type,
                         .TitleFormat = "Emoney scanner tidak terhubung pada %s %s",
                         .MessageFormat = "Segera lakukan pengecekan pada %s %s",
                         .Date = GetTimeStr()})) {
    // The next read error asks again.
    ctx_.log()->Errorf("Help sent. ask type: %s", type);
    return;
  }
  ctx_.log()->Infof("Help sent. ask type: %s success", type);
  if (serialExitRequested_.exchange(true)) return;
  (void)ctx_.parts().ui->Alert("Emoney scanner tidak terhubung", "717", Icons()->ScannerTidakTerhubung);
  ctx_.endProcess(1);
}

}  // namespace manless
