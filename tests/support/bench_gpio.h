// The test side of the GPIO bench file ${MANLESS_ROOT}/dev/gpiomem: drives
// inputs through GPLEV0 and watches the relay outputs mirrored in word 0x3C.
// Works across processes (the file is mapped shared).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace manless::testing {

// The bench board's BCM pins (as the controller's pin map has them) and the
// USB bench folders of the ticket printer and the QR scanner (endpoint 1).
namespace bench {
inline constexpr int kLoop1 = 17, kLoop2 = 27, kLimitUp = 22, kLimitDown = 23, kTicket = 25, kEmergency = 24;
inline constexpr int kRelay1 = 5, kRelay2 = 6, kRelay4 = 19;
inline constexpr const char* kPrinterDir = "0416:5011";
inline constexpr const char* kScannerDir = "1eab:0c10";
}  // namespace bench

class BenchGpio {
 public:
  static constexpr uint32_t kLevelOffset = 0x34;   // GPLEV0
  static constexpr uint32_t kOutputOffset = 0x3C;  // mirrored output levels

  // Creates (or replaces) <root>/dev/gpiomem, 4096 bytes, every input high
  // (inactive) and every mirrored output low. Throws std::runtime_error on failure.
  explicit BenchGpio(const std::string& root);
  ~BenchGpio();
  BenchGpio(const BenchGpio&) = delete;
  BenchGpio& operator=(const BenchGpio&) = delete;

  const std::string& Path() const { return path_; }

  // Active = pin low (loop occupied, switch made, button pressed).
  void SetInput(int pin, bool active);
  // Several pins in one write, so that the controller sees them in the same pass.
  void SetInputs(const std::vector<std::pair<int, bool>>& pins);
  uint32_t Levels() const { return Word(kLevelOffset); }

  uint32_t Outputs() const { return Word(kOutputOffset); }
  bool Output(int pin) const { return (Outputs() >> pin) & 1u; }
  // Polls every millisecond; true once the output bit has that level.
  bool WaitOutput(int pin, bool high, std::chrono::milliseconds timeout) const;

  uint32_t Word(uint32_t offset) const;
  void SetWord(uint32_t offset, uint32_t value);

 private:
  std::string path_;
  uint32_t* base_ = nullptr;
};

// Samples one output bit about every millisecond and records each completed
// high pulse. On a loaded machine the sampler may wake late, so an edge is
// known only to lie between two samples: each pulse carries the shortest and
// the longest length its samples allow. Check a minimum length against
// `longest` and a maximum against `shortest`, and the check cannot fail for
// the sampler's lateness.
class PulseRecorder {
 public:
  struct Pulse {
    std::chrono::microseconds shortest;  // first sample high .. last sample high
    std::chrono::microseconds longest;   // last sample low .. first sample low again
    std::chrono::steady_clock::time_point seenHigh;  // the first sample that saw it high
  };

  PulseRecorder(const BenchGpio& bench, int pin);
  ~PulseRecorder();

  std::vector<Pulse> Pulses() const;
  // True once at least n pulses have completed.
  bool WaitPulses(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void sample(std::stop_token stop);

  const BenchGpio& bench_;
  int pin_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Pulse> pulses_;
  std::jthread thread_;
};

}  // namespace manless::testing
