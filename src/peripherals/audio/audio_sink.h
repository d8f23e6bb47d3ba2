// Audio output for the spoken prompts: one fixed format, written in short
// pieces by the one prompt that plays, with the queued sound dropped at once
// when a newer prompt takes over.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "foundation/error.h"

namespace manless {

// 44,100 frames per second, 2 interleaved channels, signed 16-bit little-endian.
inline constexpr unsigned kAudioRate = 44100;
inline constexpr unsigned kAudioChannels = 2;
// Prompts are written 10 ms at a time, so a stop request is seen that soon.
inline constexpr size_t kAudioChunkFrames = kAudioRate / 100;
// A device that takes no sound for this long is stalled: the write gives up.
inline constexpr std::chrono::milliseconds kAudioWriteTimeLimit{1000};
// Error text of a write ended by its stop token.
inline constexpr const char* kAudioWriteStopped = "audio write stopped";

// Not thread-safe: the prompt player drives it from the playing prompt only.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // Opens the output in the format above; called once.
  virtual Error Open() = 0;
  // Queues `frames` interleaved frames. Blocks only as long as needed to keep
  // the queue near real time, so about the length of what it is given; a
  // device that takes nothing for kAudioWriteTimeLimit fails the write, and a
  // stop requested on `stop` (from any thread) ends it at once with
  // kAudioWriteStopped.
  virtual Error Write(const int16_t* samples, size_t frames, std::stop_token stop) = 0;
  // Sound written but not heard yet.
  virtual std::chrono::nanoseconds Queued() = 0;
  // Silences the output at once, discarding what is queued; ready to write again.
  virtual Error Stop() = 0;
};

// Paces writes by the sample clock: devices such as ALSA's "null" PCM accept
// data at once, and a writer that only relied on blocking writes would dump a
// whole prompt in a few milliseconds (or spin on a device that never blocks).
class SampleClock {
 public:
  using Clock = std::chrono::steady_clock;
  SampleClock(unsigned rate, std::chrono::nanoseconds lead) : rate_(rate), lead_(lead) {}

  // Sleeps until `frames` more frames can be queued without the queue running
  // more than `lead` ahead of real time, then counts them as queued. False
  // (nothing counted) when `stop` is requested first.
  bool Pace(size_t frames, std::stop_token stop = {});
  std::chrono::nanoseconds Queued() const;
  // Empty queue: the next Pace starts a new stream.
  void Reset() { started_ = false; }
  std::chrono::nanoseconds Lead() const { return lead_; }

 private:
  std::chrono::nanoseconds duration(uint64_t frames) const;

  unsigned rate_;
  std::chrono::nanoseconds lead_;
  bool started_ = false;
  Clock::time_point start_{};
  uint64_t queued_ = 0;  // frames queued since start_
};

// ALSA playback on the PCM named `device` ("default" on the
// board, "null" or a file PCM on the bench).
std::unique_ptr<AudioSink> NewAlsaSink(std::string device);

}  // namespace manless
