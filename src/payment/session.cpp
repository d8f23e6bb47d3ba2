#include "payment/session.h"

#include <ctime>

#include "display/icons.h"
#include "foundation/config.h"
#include "foundation/format.h"

namespace manless {

using namespace std::chrono_literals;
using paymentreader::Reader;

namespace {

constexpr auto kStepPeriod = 500ms;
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

  std::shared_ptr<STI> s(new STI(clock, paymentLog, icons));
  auto [reader, err] = Reader::NewReader(port, errorCb, clock);
  if (err) {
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
  SetChecked(false);
  SetState(STIState::ReadCard);
  while (!stop.stop_requested()) {
    const auto start = clock_.Now();
    RunOnce();
    const auto next = start + kStepPeriod;
    const auto now = clock_.Now();
    if (now < next && !clock_.SleepFor("sti.step", stop, next - now)) break;
  }
}

void STI::RunOnce() {
  std::unique_lock lock(mu);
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
  checked = true;
  const std::string typeName = card.Type.String();
  log_->Infof("Detected type: %s | number: %s | balance: Rp %d", typeName, card.Number, card.Balance);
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
  if (card.Balance < tempAmount) {
    log_->Errorf("balance insufficient, card bal is Rp %d but the fee is %d", card.Balance, tempAmount);
    lock.unlock();
    report(typeName, card.Number, card.Balance, "", CardError::Status("011004"));
    return;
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
    lock.unlock();
    report("", "", 0, "", result.err);
    return;
  }
  const paymentreader::Transaction& trx = result.trx;
  if (trx == tempDeduct) {
    // The last-transaction lookup handed back a deduction already accepted.
    const CardError repeated = Err("deduct failed : data is from get last transaction (last succeeded transaction)");
    log_->Error(*repeated);
    lock.unlock();
    report("", "", 0, "", repeated);
    return;
  }
  tempDeduct = trx;
  const std::string trxType = trx.CardType.String();
  log_->Info("deduct analysis:");
  log_->Info("datetime: " + dateTimeText(trx.DateTime));
  log_->Info("card type: " + trxType);
  log_->Info("card number: " + trx.CardNumber);
  log_->Infof("deduct amount: %d", trx.DeductAmount);
  log_->Infof("card remain balance: %d", trx.RemainBalance);
  log_->Info("deduct settlement: " + trx.Raw);

  // A record that does not match the reader or the amount asked for is
  // still a debit that happened: warn, and complete the payment.
  if (mid != trx.MID) {
    log_->Error("[deduct data corrupt]: MID not match. reader MID: " + mid + " | trx MID: " + trx.MID);
    if (ui) (void)ui("MID berbeda,\npemotongan data tidak valid", "718", "");
  }
  if (tid != trx.TID) {
    log_->Error("[deduct data corrupt]: TID not match. reader TID: " + tid + " | trx TID: " + trx.TID);
    if (ui) (void)ui("TID berbeda,\npemotongan data tidak valid", "719", "");
  }
  if (tempAmount != trx.DeductAmount) {
    log_->Errorf("[deduct data corrupt]: deduct amount not match. input amount: %d | output amount: %d", tempAmount,
                 trx.DeductAmount);
    if (ui) (void)ui("nominal berbeda,\npemotongan dana tidak valid", "614", "");
  }

  state = STIState::ReadCard;
  checked = false;
  paid = true;
  const std::string number = trx.CardNumber;
  const uint32_t remain = trx.RemainBalance;
  const std::string settlement = trx.Raw;
  lock.unlock();
  report(trxType, number, remain, settlement, CardError());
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
