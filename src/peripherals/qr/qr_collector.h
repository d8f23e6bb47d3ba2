// Gathers the characters of one scan. The scanner sends no end mark we can
// rely on, so a code is complete once no character has come for
// kQrCodeSilence; the wait is a condition variable on the clock, woken by each
// new character, never a polling loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

#include "foundation/clock.h"
#include "foundation/logger.h"

namespace manless {

inline constexpr std::chrono::milliseconds kQrCodeSilence{300};
// A collection this short when the silence comes is noise (a stray key), not
// a code.
inline constexpr size_t kQrMinCodeLength = 3;
// Far above what a QR symbol holds: a device that never pauses cannot grow the
// scan without bound; further characters of that scan are dropped.
inline constexpr size_t kQrMaxCodeLength = 8192;

class QrCollector {
 public:
  QrCollector(Clock& clock, Logger log);

  // Appends the text of one key to the scan in progress (reader side).
  void Add(const std::string& text);

  // Hands each complete code to `deliver` (outside the lock) until `stop` is
  // requested; logs "detected QR code: " + the code first. A collection
  // shorter than kQrMinCodeLength is dropped with a warning, so it cannot
  // become the start of the next code.
  void Run(std::stop_token stop, const std::function<void(const std::string&)>& deliver);

 private:
  Clock& clock_;
  Logger log_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::string dataQr_;            // characters of the scan in progress
  Clock::SteadyTime lastDataTime_{};  // when the last one came
  uint64_t added_ = 0;            // counts Add calls, so the waiter sees each one
  bool overflowLogged_ = false;   // once per scan
};

}  // namespace manless
