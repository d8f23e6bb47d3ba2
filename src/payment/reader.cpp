#include "payment/reader.h"

#include "foundation/executor.h"

#include "foundation/format.h"
#include "foundation/strings.h"

namespace manless::paymentreader {

using namespace std::chrono_literals;

namespace {

constexpr std::array<uint8_t, 3> kInitialize{0xEF, 0x01, 0x01};
constexpr std::array<uint8_t, 3> kCheckBalance{0xEF, 0x01, 0x02};
constexpr std::array<uint8_t, 3> kDeduct{0xEF, 0x01, 0x03};
constexpr std::array<uint8_t, 3> kCancelDeductCorrection{0xEF, 0x01, 0x04};
constexpr std::array<uint8_t, 3> kGetLastTransaction{0xEF, 0x01, 0x05};

// Pause before each command, as the reader needs between commands.
constexpr auto kCommandDelay = 10ms;
// How long the clearing step waits for more stale input.
constexpr auto kClearQuiet = 10ms;
// Longest the clearing step goes on while stale input keeps coming.
constexpr auto kClearLimit = 200ms;
// After a failed read of the line, the next read comes this much later, so a
// dead line does not spin a core or flood the log.
constexpr auto kReadErrorPause = 1s;
// Least time between two log lines about skipped input.
constexpr auto kNoteInterval = 1s;

std::string durationText(Clock::Duration d) {
  const double ms = std::chrono::duration<double, std::milli>(d).count();
  return Sprintf("%.3fms", ms);
}

const char* statusMessage(const std::string& status) {
  if (status == "011002") return "wait card timeout";
  if (status == "011003") return "reader initialization failed (incorrect key)";
  if (status == "011004") return "not enough card balance";
  if (status == "011005") return "reader found lost contact on card transaction / interrupted transaction";
  if (status == "011006") return "reader expected card from previous transaction (for auto correction purpose)";
  if (status == "011007") return "deduct interval less than n second (default 2 sec)";
  if (status == "011009") return "BNI Inactive Card";
  if (status == "011010")
    return "reader expected same deduct amount from previous transaction (for auto correctionpurpose)";
  return nullptr;
}

}  // namespace

Reader::Reader(ErrorCallback errorCb, Clock& clock)
    : clock_(clock), errorCb_(std::move(errorCb)), log_(LoggerSync::NewSync("STI", false)) {}

Result<std::shared_ptr<Reader>> Reader::NewReader(const std::string& serialPort, ErrorCallback errorCb,
                                                  Clock& clock) {
  std::shared_ptr<Reader> r(new Reader(std::move(errorCb), clock));
  if (Error err = r->port_.Open(serialPort)) return {nullptr, err};
  r->receiver_ =
      ProcessExecutor().StartThread("card-reader", [raw = r.get()](std::stop_token stop) { raw->receiveLoop(stop); });
  if (!r->receiver_) return {nullptr, Err("cannot start the reader's receiver")};
  return {std::move(r), {}};
}

Reader::~Reader() {
  if (receiver_) {
    receiver_->RequestStop();
    port_.Wake();  // out of a blocking read, to see the stop
    receiver_->StopAndWait();
  }
}

void Reader::SetLogger(Logger log) {
  std::lock_guard l(mu_);
  if (log) log_ = std::move(log);
}

void Reader::SetWaitTimeout(uint16_t waitTimeout) {
  std::lock_guard l(mu_);
  waitTimeout_ = waitTimeout;
}

void Reader::SetReadTimeout(Clock::Duration timeout) {
  std::lock_guard l(mu_);
  readTimeout_ = timeout;
}

std::string Reader::GetMID() const {
  std::lock_guard l(mu_);
  return mid_;
}

std::string Reader::GetTID() const {
  std::lock_guard l(mu_);
  return tid_;
}

Logger Reader::logger() const {
  std::lock_guard l(mu_);
  return log_;
}

void Reader::receiveLoop(std::stop_token stop) {
  uint8_t buf[1024];
  while (!stop.stop_requested()) {
    const SerialPort::Ready ready = port_.WaitReadable(-1ms);
    if (stop.stop_requested()) break;
    if (ready == SerialPort::Ready::Woken || ready == SerialPort::Ready::TimedOut) continue;

    Error err;
    FrameAssembler::Output out;
    {
      // The sender holds the port only while it clears the input and writes.
      std::lock_guard l(portMu_);
      if (ready == SerialPort::Ready::Hangup) {
        err = Err("serial line hung up");
      } else {
        auto [n, readErr] = port_.ReadAvailable(buf, sizeof buf);
        if (readErr) {
          err = readErr;
        } else if (n > 0) {
          out = assembler_.Feed(buf, n);
        }
      }
      // Delivered before the port is let go: a command that clears the
      // input next must find no frame of before its request.
      for (auto& frame : out.frames) {
        std::lock_guard c(chMu_);
        // Only the newest frame is kept for the command waiting.
        ch_ = std::move(frame);
        chCv_.notify_all();
      }
    }
    if (err) {
      logger()->Errorf("Read serial error: %v", err);
      if (errorCb_) errorCb_(err);
      (void)clock_.SleepFor("reader.error_pause", stop, kReadErrorPause);
      continue;
    }
    // Noise on the line is reported at most once a second, so a babbling
    // line cannot fill the disk with log lines.
    for (const auto& note : out.notes) {
      const auto now = clock_.Now();
      if (notesLogged_ && now - lastNoteAt_ < kNoteInterval) {
        ++notesSkipped_;
        continue;
      }
      if (notesSkipped_) {
        logger()->Warnf("Recv: %s (%d similar lines skipped)", note, notesSkipped_);
      } else {
        logger()->Warn("Recv: ", note);
      }
      notesLogged_ = true;
      notesSkipped_ = 0;
      lastNoteAt_ = now;
    }
  }
}

void Reader::clearInput() {
  port_.FlushInput();
  uint8_t buf[1024];
  // A line that never goes quiet must not hold the command back for ever.
  const auto until = std::chrono::steady_clock::now() + kClearLimit;
  while (std::chrono::steady_clock::now() < until && port_.InputWithin(kClearQuiet)) {
    auto [n, err] = port_.ReadAvailable(buf, sizeof buf);
    if (err) break;  // the receive task reports it
    (void)n;
  }
  assembler_.Reset();
  std::lock_guard l(chMu_);
  ch_.reset();
}

Error Reader::write(const char* cmd, const Bytes& data) {
  Logger log = logger();
  log->Info("Write command delay 10 ms");
  clock_.SleepFor("reader.command_delay", kCommandDelay);

  const auto before = clock_.Now();
  std::lock_guard l(portMu_);
  const auto waited = clock_.Now() - before;
  if (waited > 5ms) log->Infof("Write lock wait: %s", durationText(waited));

  log->Info("Write command clear buffer");
  clearInput();

  const std::string code(cmd);
  std::array<uint8_t, 3> cmdBytes{};
  if (code == "EF0101") cmdBytes = kInitialize;
  else if (code == "EF0102") cmdBytes = kCheckBalance;
  else if (code == "EF0103") cmdBytes = kDeduct;
  else if (code == "EF0104") cmdBytes = kCancelDeductCorrection;
  else if (code == "EF0105") cmdBytes = kGetLastTransaction;
  else return Err("unknown command " + code);

  const Bytes frame = BuildRequest(cmdBytes, data);
  Error err = port_.WriteAll(frame.data(), frame.size());
  if (cmdBytes == kInitialize) {
    // The key is the data of this frame; its LRC depends on it as well.
    log->Infof("Send: %s<key hidden>", Hex(frame.data(), 6));
  } else {
    log->Infof("Send: %s", Hex(frame));
  }
  return err;
}

Result<Response> Reader::read() {
  Clock::Duration timeout;
  {
    std::lock_guard l(mu_);
    timeout = readTimeout_;
  }
  Bytes frame;
  {
    std::unique_lock l(chMu_);
    if (!clock_.WaitFor("reader.response", l, chCv_, {}, timeout, [&] { return ch_.has_value(); })) {
      return {{}, Err("read response timeout")};
    }
    frame = std::move(*ch_);
    ch_.reset();
  }
  logger()->Infof("Recv: %s", Hex(frame));
  return DecodeResponse(frame);
}

Error Reader::Initialize(const std::string& initKey) {
  auto [key, hexErr] = Unhex(initKey);
  if (hexErr) return hexErr;
  if (Error err = write("EF0101", key)) return err;
  auto [resp, err] = read();
  if (err) return err;
  const std::string status = StatusOf(resp.data);
  if (resp.code != 0 || status != "000000") {
    return Err(Sprintf("initializing response error (resp=%d, status=%s)", resp.code, status));
  }
  if (resp.data.size() < 15) {
    return Err(Sprintf("initializing response error: answer too short (%d bytes)", resp.data.size()));
  }
  std::lock_guard l(mu_);
  mid_ = Hex(resp.data.data() + 3, 8);
  tid_ = Hex(resp.data.data() + 11, 4);
  return {};
}

BalanceResult Reader::CheckBalance() {
  uint16_t wait;
  {
    std::lock_guard l(mu_);
    wait = waitTimeout_;
  }
  const auto when = EncodeDateTime(clock_.WallNow());
  Bytes data(when.begin(), when.end());
  PutBigEndian(data, wait, 2);
  if (Error err = write("EF0102", data)) return {{}, err};

  auto [resp, err] = read();
  if (err) {
    logger()->Errorf("error: %v", err);
    return {{}, CardError::ReadTimeout()};
  }
  const std::string status = StatusOf(resp.data);
  if (resp.code != 0 || status != "000000") {
    return {{}, Err(Sprintf("check balance error (resp=%d, status=%s)", resp.code, status))};
  }
  if (resp.data.size() < 16) {
    return {{}, Err(Sprintf("check balance error: answer too short (%d bytes)", resp.data.size()))};
  }
  CardInfo info;
  info.Type = CardType{resp.data[3]};
  info.Number = Hex(resp.data.data() + 4, 8);
  info.Balance = BigEndian32(resp.data.data() + 12);
  return {std::move(info), {}};
}

Result<Transaction> Reader::GetLastTransaction() {
  Logger log = logger();
  log->Info("Trying to get the last transaction");
  if (Error err = write("EF0105", {})) return {{}, err};
  auto [resp, err] = read();
  if (err) return {{}, err};
  const std::string status = StatusOf(resp.data);
  if (resp.code != 0 || status != "000000") {
    return {{}, Err(Sprintf("get last transaction error (resp=%d, status=%s)", resp.code, status))};
  }
  auto parsed = ParseDeductRecord(resp.data);
  if (parsed.err) return parsed;
  log->Info("Retrieved deduct via fallback (GetLastTransaction)");
  return parsed;
}

Error Reader::CancelDeductCorrection() {
  if (Error err = write("EF0104", {})) return err;
  auto [resp, err] = read();
  if (err) return err;
  const std::string status = StatusOf(resp.data);
  if (resp.code != 0 || status != "000000") {
    return Err(Sprintf("cancel deduct error (resp=%d, status=%s)", resp.code, status));
  }
  return {};
}

DeductResult Reader::fallback(CardError onFailure, Bytes data) {
  auto [trx, err] = GetLastTransaction();
  if (!err) return {std::move(trx), std::move(data), {}, true, false};
  logger()->Errorf("failed to get last transaction. Error: %v", err);
  return {{}, std::move(data), std::move(onFailure), false, true};
}

DeductResult Reader::Deduct(uint32_t amount) {
  Logger log = logger();
  uint16_t wait;
  {
    std::lock_guard l(mu_);
    wait = waitTimeout_;
  }
  const auto when = EncodeDateTime(clock_.WallNow());
  Bytes request(when.begin(), when.end());
  PutBigEndian(request, amount, 4);
  PutBigEndian(request, wait, 2);

  if (Error err = write("EF0103", request)) {
    log->Errorf("error: %v", err);
    auto [trx, lastErr] = GetLastTransaction();
    if (!lastErr) return {std::move(trx), {}, {}, true, false};
    log->Errorf("failed to get last transaction. Error: %v", lastErr);
    // Part of the request may have gone out.
    return {{}, {}, lastErr, false, true};
  }

  auto [resp, readErr] = read();
  if (readErr) {
    log->Errorf("error: %v", readErr);
    return fallback(CardError::ReadTimeout(), {});
  }
  Bytes& data = resp.data;
  if (resp.code == 2) {
    log->Errorf("error: %v", Error());
    return fallback(CardError(Err("0x02")), std::move(data));
  }
  if (data.size() < 3) {
    // No status at all: as good as no answer.
    log->Errorf("error: answer without a status (%d bytes)", data.size());
    return fallback(CardError::ReadTimeout(), std::move(data));
  }

  const std::string status = StatusOf(data);
  const std::string rawHex = Hex(data);
  if (status == "011001") {
    log->Errorf("general error, raw data: %s", rawHex);
    return {{}, std::move(data), CardError::Status(status)};
  }
  if (status == "011004" || status == "011010") {
    log->Error(statusMessage(status));
    Transaction partial;
    if (data.size() >= 12) {
      partial.CardType = CardType{data[3]};
      partial.CardNumber = Hex(data.data() + 4, 8);
    }
    if (status == "011010" && data.size() >= 17) partial.DeductAmount = BigEndian32(data.data() + 13);
    return {std::move(partial), std::move(data), CardError::Status(status)};
  }
  if (const char* message = statusMessage(status)) {
    log->Error(message);
    return {{}, std::move(data), CardError::Status(status)};
  }
  if (status != "000000") log->Errorf("unhenlded error. Raw data from reader: %s", rawHex);

  auto [trx, parseErr] = ParseDeductRecord(data);
  if (parseErr) {
    log->Errorf("error parsing time, raw data: %s", rawHex);
    log->Errorf("error: %v", parseErr);
    auto [last, lastErr] = GetLastTransaction();
    if (!lastErr) return {std::move(last), std::move(data), {}, true, false};
    log->Errorf("failed to get last transaction. Error: %v", lastErr);
    // A status the reader does not document, without a record and without a
    // last transaction, is no sign of a debit: report it, never a payment.
    if (status != "000000") return {{}, std::move(data), CardError::Status(status)};
    // The reader reported the deduction as done: keep its record as it came.
    Transaction rawOnly;
    rawOnly.Raw = rawHex;
    return {std::move(rawOnly), std::move(data), {}};
  }
  log->Info("Deduct successful");
  return {std::move(trx), std::move(data), {}};
}

}  // namespace manless::paymentreader
