/*
 * Joins key texts into one code and hands it on once the input falls silent. Add feeds the text
 * while Run waits on another thread, and the mutex guards the state they share. Run lets go of it
 * to log and deliver, so Add can gather the next scan meanwhile.
 */
#include "peripherals/qr/qr_collector.h"

#include "foundation/strings.h"

namespace manless {

QrCollector::QrCollector(Clock& clock, Logger log) : clock_(clock), log_(std::move(log)) {}

void QrCollector::Add(const std::string& text) {
  bool overflow = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (dataQr_.size() + text.size() <= kQrMaxCodeLength) {
      dataQr_ += text;
    } else if (!overflowLogged_) {
      overflow = overflowLogged_ = true;
    }
    // Set for dropped text too, or the tail of an overlong scan could become a code.
    lastDataTime_ = clock_.Now();  // the scan is still going on
    ++added_;
  }
  cv_.notify_all();
  if (overflow) log_->Warnf("QR scan longer than %d characters, the rest is dropped", kQrMaxCodeLength);
}

void QrCollector::Run(std::stop_token stop, const std::function<void(const std::string&)>& deliver) {
  std::unique_lock<std::mutex> l(mu_);
  while (!stop.stop_requested()) {
    if (dataQr_.empty()) {
      // Nothing to time: sleep until the first character of a scan.
      cv_.wait(l, stop, [&] { return !dataQr_.empty(); });
      continue;
    }
    // With texts at 0, 100 and 200 ms the deadline moves from 300 to 400 to 500 ms.
    const auto deadline = lastDataTime_ + kQrCodeSilence;
    if (clock_.Now() < deadline) {
      // Woken early by the next character, which moves the deadline.
      const uint64_t seen = added_;
      (void)clock_.WaitUntil("qr.silence", l, cv_, stop, deadline, [&] { return added_ != seen; });
      continue;
    }
    std::string code = std::move(dataQr_);
    // A moved-from string has no promised content, so it is emptied explicitly.
    dataQr_.clear();
    overflowLogged_ = false;
    l.unlock();
    if (code.size() < kQrMinCodeLength) {
      log_->Warn("QR input too short for a code, dropped: " + LogSafe(code));
    } else {
      log_->Info("detected QR code: " + LogSafe(code));
      if (deliver) deliver(code);
    }
    l.lock();
  }
}

}  // namespace manless
