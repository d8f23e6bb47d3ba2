// A stand-in output that keeps everything written to it, paced in real time
// like a sound card, for tests and bench runs without ALSA.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "peripherals/audio/audio_sink.h"

namespace manless {

class RecordingSink final : public AudioSink {
 public:
  using Clock = std::chrono::steady_clock;
  struct Event {
    enum class Kind { Write, Stop } kind;
    Clock::time_point at;  // when the frames were taken, or the Stop call began
    size_t frames = 0;     // written frames (Write only)
  };

  // `openError` makes Open fail with that text (a missing speaker).
  explicit RecordingSink(std::chrono::nanoseconds lead = std::chrono::milliseconds(100), Error openError = {});

  Error Open() override;
  Error Write(const int16_t* samples, size_t frames, std::stop_token stop) override;
  std::chrono::nanoseconds Queued() override;
  Error Stop() override;

  // Readable from any thread while a prompt plays.
  std::vector<Event> Events() const;
  std::vector<int16_t> Samples() const;  // every frame written, interleaved
  size_t Frames() const;
  bool Opened() const;
  // Waits until at least `frames` frames were written in total.
  bool WaitForFrames(size_t frames, std::chrono::milliseconds timeout) const;

 private:
  SampleClock clock_;  // used by the playing thread only
  Error openError_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool opened_ = false;
  std::vector<Event> events_;
  std::vector<int16_t> samples_;
};

}  // namespace manless
