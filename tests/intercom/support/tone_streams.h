// Stand-ins for the intercom's audio devices: a microphone that hears a
// steady tone, and a speaker that records what it is given. Both keep real
// time like a sound card, so the engine runs as it would on the board.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "intercom/audio_stream.h"

namespace manless::testing {

// Main frequency of `samples` between `fromHz` and `toHz` (1 Hz steps) and
// its share of the signal's energy (0..1).
struct ToneReading {
  double freq = 0;
  double share = 0;
};
ToneReading DominantTone(const std::vector<int16_t>& samples, double rate, double fromHz = 100, double toHz = 2000);

class ToneMic : public Stream {
 public:
  ToneMic(double freq, int16_t amplitude, size_t frameSamples, double rate);
  Error Abort() override { return {}; }
  Error Close() override { return {}; }
  Error Stop() override { return {}; }
  Result<std::span<const int16_t>> Read() override;
  Error Write(std::span<const int16_t>) override { return Err("input only"); }

 private:
  double freq_, rate_;
  int16_t amplitude_;
  std::vector<int16_t> buf_;
  uint64_t pos_ = 0;
  DevicePacer pacer_;
};

class RecordingSpeaker : public Stream {
 public:
  RecordingSpeaker(size_t frameSamples, double rate);
  Error Abort() override { return {}; }
  Error Close() override { return {}; }
  Error Stop() override { return {}; }
  Result<std::span<const int16_t>> Read() override { return {{}, Err("output only")}; }
  Error Write(std::span<const int16_t> frame) override;

  struct Stats {
    uint64_t frames = 0;       // every frame written
    uint64_t loudFrames = 0;   // frames with a sample above the loudness mark
    std::vector<int16_t> loud; // the last second of loud frames
    // Wall-clock milliseconds (Unix) of each start of sound after at least
    // 200 ms of quiet, to the sample.
    std::vector<double> onsets;
  };
  Stats Snapshot() const;
  void Clear();

 private:
  double rate_;
  DevicePacer pacer_;
  mutable std::mutex mu_;
  Stats stats_;
  uint64_t quietSamples_ = 0;
};

// Opens a ToneMic for input and a RecordingSpeaker for output; `speaker`
// receives the speaker that the engine got.
StreamOpener ToneOpener(double micFreq, int16_t micAmplitude, RecordingSpeaker** speaker);

}  // namespace manless::testing
