/*
 * Plays the reader on the master side of a pseudo-terminal. One thread polls the line, cuts frames
 * out of the byte stream and hands each to onCommand, which builds the answer from the card and
 * the programmed misbehaviour and passes it to send. The setters change that state under mu_, so a
 * change counts from the next command processed. writeMu_ guards writing to the line, which keeps
 * raw bytes from a test out of the middle of an answer. Stopping and closing set a flag and signal
 * an eventfd, because the thread may be asleep in poll.
 */
#include "card_reader_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace manless::testing {

using namespace std::chrono_literals;

namespace {

// Two digits make one byte, and an odd last digit is dropped: "abc" gives just 0xab. A pair with
// no number in it makes std::stoi throw.
std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes lowercase digits, which is why command codes are compared in lowercase and key_ is
// lowered before its comparison.
std::string hex(const uint8_t* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += {d[p[i] >> 4], d[p[i] & 15]};
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Most significant byte first: 5000 becomes 00 00 13 88.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::vector<uint8_t> status(const std::string& s) { return unhex(s); }

}  // namespace

CardReaderSim::CardReaderSim() {
  // O_CLOEXEC keeps a program started by the test from inheriting the descriptor; a copy held
  // there would keep the line open after CloseLine.
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    throw std::runtime_error(std::string("pseudo-terminal: ") + std::strerror(errno));
  }
  char name[128];
  if (::ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("ptsname");
  path_ = name;
  slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) throw std::runtime_error("open " + path_);
  // The controller may run under another account than the bench (the
  // install test runs it as the gate account), like a real reader's port
  // that the account reaches through its group.
  ::fchmod(slave_, 0666);
  // Raw from the start: no echo or line editing before the client sets up.
  termios tio{};
  ::tcgetattr(slave_, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(slave_, TCSANOW, &tio);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  // Non-blocking, so reading the counter cannot stall the loop. The thread starts after this
  // because it polls both wake_ and master_.
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  thread_ = std::thread([this] { loop(); });
}

// The thread can be asleep on cv_ with a held answer or in poll, so both are woken. The
// descriptors are closed after the join, when nothing polls them any more.
CardReaderSim::~CardReaderSim() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  thread_.join();
  // Both are already -1 if CloseLine was used.
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  ::close(wake_);
}

// LEN counts the code and the data, not STX, itself or the LRC; the LRC is the XOR of everything
// after STX. Code 0 with data 01 10 02 gives 02 00 04 00 01 10 02 17.
std::vector<uint8_t> CardReaderSim::Frame(uint8_t code, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> f{0x02};
  const size_t len = 1 + data.size();
  f.push_back(static_cast<uint8_t>(len >> 8));
  f.push_back(static_cast<uint8_t>(len));
  f.push_back(code);
  f.insert(f.end(), data.begin(), data.end());
  uint8_t lrc = 0;
  for (size_t i = 1; i < f.size(); ++i) lrc ^= f[i];
  f.push_back(lrc);
  return f;
}

void CardReaderSim::loop() {
  // Keeps an unfinished frame between reads, as one read may bring part of a request or several at
  // once.
  std::vector<uint8_t> acc;
  uint8_t buf[1024];
  for (;;) {
    {
      std::lock_guard l(mu_);
      if (stop_) return;
      if (closeRequested_ && !closed_) {
        // Waits for a SendRaw in progress. Here writeMu_ is taken while mu_ is held, so code
        // holding writeMu_ must not lock mu_.
        std::lock_guard w(writeMu_);
        ::close(master_);
        ::close(slave_);
        // With -1, writeRaw stops writing and poll watches the eventfd alone; the thread lives on
        // until the destructor stops it.
        master_ = slave_ = -1;
        closed_ = true;
        cv_.notify_all();
      }
    }
    // Only this thread changes master_.
    pollfd fds[2] = {{wake_, POLLIN, 0}, {master_, POLLIN, 0}};
    const nfds_t nfds = master_ >= 0 ? 2 : 1;
    if (::poll(fds, nfds, -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      (void)!::read(wake_, &v, sizeof v);
      // Back to the top to look at the flags. Bytes waiting on the line are not lost, since the
      // next poll reports them again.
      continue;
    }
    if (nfds < 2 || !(fds[1].revents & POLLIN)) {
      // A hang-up of the master cannot happen while slave_ is held; never spin.
      std::this_thread::sleep_for(10ms);
      continue;
    }
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) continue;
    acc.insert(acc.end(), buf, buf + n);
    // Requests: STX, LEN big-endian, LEN bytes, LRC.
    for (;;) {
      while (!acc.empty() && acc[0] != 0x02) acc.erase(acc.begin());
      if (acc.size() < 3) break;
      const size_t len = size_t(acc[1]) << 8 | acc[2];
      // The four extra bytes are STX, the two of LEN and the LRC: LEN 3 means a frame of 7 bytes.
      // A shorter buffer waits for more input.
      if (acc.size() < len + 4) break;
      Command cmd;
      cmd.frame.assign(acc.begin(), acc.begin() + long(len + 4));
      acc.erase(acc.begin(), acc.begin() + long(len + 4));
      uint8_t lrc = 0;
      for (size_t i = 1; i + 1 < cmd.frame.size(); ++i) lrc ^= cmd.frame[i];
      cmd.lrcOk = lrc == cmd.frame.back();
      // The command code takes three bytes at offset 3, and the data runs from offset 6 up to the
      // LRC. A shorter frame keeps an empty code, which answer() rejects with "011001".
      if (len >= 3) {
        cmd.code = hex(cmd.frame.data() + 3, 3);
        cmd.data.assign(cmd.frame.begin() + 6, cmd.frame.end() - 1);
      }
      onCommand(std::move(cmd));
    }
  }
}

// A command with a wrong LRC is recorded but gets no answer. The answer is built under mu_ and
// sent after the lock is released, so tests can query the state while bytes go out.
void CardReaderSim::onCommand(Command cmd) {
  uint8_t code = 0;
  std::vector<uint8_t> data;
  Fault fault = Fault::None;
  bool reply = cmd.lrcOk;
  {
    std::unique_lock l(mu_);
    lastCommandAt_ = std::chrono::steady_clock::now();
    // Comes before the fault is chosen: a deduction whose answer is then silenced or spoiled has
    // still debited the card.
    if (reply) data = answer(cmd, code);
    if (faultCount_ != 0 && fault_ != Fault::None && (faultCode_.empty() || faultCode_ == cmd.code)) {
      fault = fault_;
      // A positive count runs down and switches the fault off at zero; a negative one stays as it
      // is, so the fault lasts until SetFault changes it.
      if (faultCount_ > 0 && --faultCount_ == 0) fault_ = Fault::None;
    }
    // Must be worked out before cmd is moved into commands_.
    const bool hold = !holdCode_.empty() && holdCode_ == cmd.code;
    commands_.push_back(std::move(cmd));
    cv_.notify_all();
    if (hold) {
      holdCode_.clear();
      holding_ = true;
      released_ = false;
      cv_.notify_all();
      // The wait releases mu_, so tests can go on calling methods, but the answer is already built
      // and their changes affect later commands only. CloseLine needs this thread, so release the
      // answer before calling it. stop_ lets the destructor get through.
      cv_.wait(l, [&] { return released_ || stop_; });
      holding_ = false;
    }
  }
  if (reply && fault != Fault::Silence) send(code, data, fault);
}

// Layout: card type, MID, TID, seven bytes of date and time, card number, amount, balance,
// counter, log. With the default card, ids and log that is 1+8+4+7+8+4+4+4+6 = 46 bytes. card_
// must be set; both callers check it.
std::vector<uint8_t> CardReaderSim::buildRecord(const std::vector<uint8_t>& when, uint32_t amount) {
  std::vector<uint8_t> r;
  r.push_back(card_->type);
  const auto mid = unhex(midOverride_.empty() ? mid_ : midOverride_);
  const auto tid = unhex(tidOverride_.empty() ? tid_ : tidOverride_);
  r.insert(r.end(), mid.begin(), mid.end());
  r.insert(r.end(), tid.begin(), tid.end());
  if (badDate_) {
    r.insert(r.end(), {0x45, 0x01, 0x20, 0x26, 0x10, 0x00, 0x00});
  } else {
    r.insert(r.end(), when.begin(), when.end());
  }
  const auto number = unhex(card_->number);
  r.insert(r.end(), number.begin(), number.end());
  // The override changes the record alone; the card is debited by the amount requested.
  put32(r, amountOverride_ ? *amountOverride_ : amount);
  put32(r, card_->balance);
  put32(r, counter_);
  r.insert(r.end(), trxLog_.begin(), trxLog_.end());
  return r;
}

// Returns three status bytes and whatever belongs to them. The order of the deduction branches
// matters: programmed statuses come first, then the repeated record, then the real debit.
std::vector<uint8_t> CardReaderSim::answer(const Command& cmd, uint8_t& code) {
  code = 0;
  auto withCard = [&](const std::string& st, bool withBalance) {
    std::vector<uint8_t> d = status(st);
    if (card_) {
      d.push_back(card_->type);
      const auto number = unhex(card_->number);
      d.insert(d.end(), number.begin(), number.end());
      if (withBalance) put32(d, card_->balance);
    }
    return d;
  };

  if (cmd.code == "ef0101") {
    if (!key_.empty() && lower(key_) != hex(cmd.data.data(), cmd.data.size())) return status("011003");
    std::vector<uint8_t> d = status("000000");
    // Always the real ids, so SetRecordOverride can produce a record that disagrees with what
    // initialisation reported.
    const auto mid = unhex(mid_), tid = unhex(tid_);
    d.insert(d.end(), mid.begin(), mid.end());
    d.insert(d.end(), tid.begin(), tid.end());
    return d;
  }
  if (cmd.code == "ef0102") {
    if (!card_) return status("011002");
    return withCard("000000", true);
  }
  if (cmd.code == "ef0103") {
    // Seven bytes of date and time, four of amount, and at least two more that must be present but
    // are not read here.
    if (cmd.data.size() < 13) return status("011001");
    const std::vector<uint8_t> when(cmd.data.begin(), cmd.data.begin() + 7);
    const uint32_t amount = uint32_t(cmd.data[7]) << 24 | uint32_t(cmd.data[8]) << 16 |
                            uint32_t(cmd.data[9]) << 8 | cmd.data[10];
    std::string answerStatus = "000000";
    // With the debit option the status is only remembered here; the deduction goes on and the
    // status replaces "000000" in front of the record.
    if (deductStatusCount_ != 0 && deductStatusDebit_) {
      if (deductStatusCount_ > 0) --deductStatusCount_;
      answerStatus = deductStatus_;
    } else if (deductStatusCount_ != 0) {
      if (deductStatusCount_ > 0) --deductStatusCount_;
      if (deductStatus_ == "011004") return withCard(deductStatus_, true);
      // The card without its balance, a zero byte and then the amount plus 1000: a request for
      // 5000 sends 6000, as 00 00 17 70.
      if (deductStatus_ == "011010") {
        std::vector<uint8_t> d = withCard(deductStatus_, false);
        d.push_back(0x00);
        put32(d, amount + 1000);
        return d;
      }
      return status(deductStatus_);
    }
    // Checked before the card, so the old record is repeated even with no card on the reader.
    // Balance, counter and debit count stay as they were.
    if (repeatCount_ != 0) {
      if (repeatCount_ > 0) --repeatCount_;
      if (lastRecord_.empty()) return status("011001");
      std::vector<uint8_t> d = status("000000");
      d.insert(d.end(), lastRecord_.begin(), lastRecord_.end());
      return d;
    }
    if (!card_) return status("011002");
    // Must precede the subtraction, as the unsigned balance would wrap around below zero.
    if (card_->balance < amount) return withCard("011004", true);
    card_->balance -= amount;
    ++counter_;
    ++debits_;
    // Built after the debit, so it holds the new balance and counter: 5000 from the default card
    // gives 95000 and 42. It is stored before the response code is considered, so "ef0105" can
    // still return it when this answer leaves it out.
    lastRecord_ = buildRecord(when, amount);
    std::vector<uint8_t> d = status(answerStatus);
    if (deductCodeCount_ != 0) {
      if (deductCodeCount_ > 0) --deductCodeCount_;
      code = deductCode_;
      return d;
    }
    d.insert(d.end(), lastRecord_.begin(), lastRecord_.end());
    return d;
  }
  if (cmd.code == "ef0104") return status("000000");
  if (cmd.code == "ef0105") {
    if (!lastTrxStatus_.empty()) return status(lastTrxStatus_);
    if (lastRecord_.empty()) return status("011001");
    std::vector<uint8_t> d = status("000000");
    d.insert(d.end(), lastRecord_.begin(), lastRecord_.end());
    return d;
  }
  return status("011001");
}

// Caller holds writeMu_. The master is non-blocking, so a write may take only part of the bytes or
// fail with EAGAIN; it then waits up to 100 ms for room and tries again. Other errors drop the
// rest.
void CardReaderSim::writeRaw(const uint8_t* p, size_t n) {
  size_t done = 0;
  while (done < n && master_ >= 0) {
    const ssize_t w = ::write(master_, p + done, n - done);
    if (w > 0) {
      done += size_t(w);
    } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd pf{master_, POLLOUT, 0};
      ::poll(&pf, 1, 100);
    } else {
      return;
    }
  }
}

void CardReaderSim::send(uint8_t code, const std::vector<uint8_t>& data, Fault fault) {
  std::vector<uint8_t> f = Frame(code, data);
  switch (fault) {
    case Fault::BadLrc:
      // XOR with a non-zero value changes the byte, so the result cannot be the right LRC by
      // chance.
      f.back() ^= 0x5A;
      break;
    case Fault::LittleEndianLen: {
      // A LEN of 50 (00 32) then reads as 12800. The LRC stays correct because XOR does not depend
      // on the order of the bytes.
      std::swap(f[1], f[2]);
      break;
    }
    case Fault::Garbage:
      f.insert(f.begin(), {0xff, 0x13, 0x00, 0x7e, 0x55});
      break;
    case Fault::Oversize:
      f.insert(f.begin(), {0x02, 0xff, 0xf0, 0x11});
      break;
    default:
      break;
  }
  {
    std::lock_guard w(writeMu_);
    if (fault == Fault::Split && f.size() >= 3) {
      // The first cut falls between the two LEN bytes, so the client gets half a length. A frame
      // has at least five bytes, so b is never below a.
      const size_t a = 2, b = f.size() / 2;
      writeRaw(f.data(), a);
      std::this_thread::sleep_for(30ms);
      writeRaw(f.data() + a, b - a);
      std::this_thread::sleep_for(30ms);
      writeRaw(f.data() + b, f.size() - b);
    } else {
      writeRaw(f.data(), f.size());
    }
  }
  // Locked only after writeMu_ is released, because loop() takes the two in the opposite order.
  std::lock_guard l(mu_);
  lastAnswerAt_ = std::chrono::steady_clock::now();
}

void CardReaderSim::HoldNextAnswer(const std::string& code) {
  std::lock_guard l(mu_);
  holdCode_ = code;
}

// Counts only for an answer already held, as holding resets released_; call WaitHeld first.
void CardReaderSim::ReleaseAnswer() {
  std::lock_guard l(mu_);
  released_ = true;
  cv_.notify_all();
}

bool CardReaderSim::WaitHeld(std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return holding_; });
}

void CardReaderSim::SendRaw(const std::vector<uint8_t>& bytes) {
  std::lock_guard w(writeMu_);
  writeRaw(bytes.data(), bytes.size());
}

// The loop thread closes the descriptors, since it is the one polling them; waiting on cv_ gives
// it the mutex it needs. A second call returns at once.
void CardReaderSim::CloseLine() {
  std::unique_lock l(mu_);
  closeRequested_ = true;
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  cv_.wait(l, [&] { return closed_; });
}

void CardReaderSim::SetCard(std::optional<Card> card) {
  std::lock_guard l(mu_);
  card_ = std::move(card);
}

std::optional<CardReaderSim::Card> CardReaderSim::GetCard() {
  std::lock_guard l(mu_);
  return card_;
}

void CardReaderSim::SetIds(const std::string& mid, const std::string& tid) {
  std::lock_guard l(mu_);
  mid_ = mid;
  tid_ = tid;
}

void CardReaderSim::SetKey(const std::string& key) {
  std::lock_guard l(mu_);
  key_ = key;
}

void CardReaderSim::SetFault(Fault fault, int count, const std::string& onlyCode) {
  std::lock_guard l(mu_);
  fault_ = fault;
  faultCount_ = fault == Fault::None ? 0 : count;
  faultCode_ = onlyCode;
}

void CardReaderSim::SetDeductStatus(const std::string& st, int count, bool debit) {
  std::lock_guard l(mu_);
  deductStatus_ = st;
  deductStatusCount_ = count;
  deductStatusDebit_ = debit;
}

void CardReaderSim::SetDeductResponseCode(uint8_t code, int count) {
  std::lock_guard l(mu_);
  deductCode_ = code;
  deductCodeCount_ = count;
}

void CardReaderSim::SetRepeatLastRecord(int count) {
  std::lock_guard l(mu_);
  repeatCount_ = count;
}

void CardReaderSim::SetRecordOverride(const std::string& mid, const std::string& tid,
                                      std::optional<uint32_t> amount) {
  std::lock_guard l(mu_);
  midOverride_ = mid;
  tidOverride_ = tid;
  amountOverride_ = amount;
}

void CardReaderSim::SetBadRecordDate(bool bad) {
  std::lock_guard l(mu_);
  badDate_ = bad;
}

void CardReaderSim::SetLastTransactionStatus(const std::string& st) {
  std::lock_guard l(mu_);
  lastTrxStatus_ = st;
}

// Uses the card's present balance and the counter without changing either. With no card it does
// nothing, and "ef0105" goes on answering as before.
void CardReaderSim::PrimeLastTransaction(uint32_t amount) {
  std::lock_guard l(mu_);
  if (!card_) return;
  // 1 December 2026, 08:00:00.
  lastRecord_ = buildRecord({0x01, 0x12, 0x20, 0x26, 0x08, 0x00, 0x00}, amount);
}

void CardReaderSim::SetTransactionLog(const std::string& h) {
  std::lock_guard l(mu_);
  trxLog_ = unhex(h);
}

std::vector<CardReaderSim::Command> CardReaderSim::Commands() {
  std::lock_guard l(mu_);
  return commands_;
}

std::vector<CardReaderSim::Command> CardReaderSim::CommandsWithCode(const std::string& code) {
  std::lock_guard l(mu_);
  std::vector<Command> out;
  for (const auto& c : commands_) {
    if (c.code == code) out.push_back(c);
  }
  return out;
}

void CardReaderSim::ClearCommands() {
  std::lock_guard l(mu_);
  commands_.clear();
}

// Counts what is in commands_ now, so after ClearCommands the count starts again from zero.
// Returns false on timeout.
bool CardReaderSim::WaitForCommands(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return commands_.size() >= n; });
}

int CardReaderSim::Debits() {
  std::lock_guard l(mu_);
  return debits_;
}

std::vector<uint8_t> CardReaderSim::LastRecord() {
  std::lock_guard l(mu_);
  return lastRecord_;
}

std::chrono::steady_clock::time_point CardReaderSim::LastAnswerAt() {
  std::lock_guard l(mu_);
  return lastAnswerAt_;
}

std::chrono::steady_clock::time_point CardReaderSim::LastCommandAt() {
  std::lock_guard l(mu_);
  return lastCommandAt_;
}

}  // namespace manless::testing
