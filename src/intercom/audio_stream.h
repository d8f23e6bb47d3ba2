// The intercom's audio device streams: a small interface over PortAudio's
// blocking streams, so the engine can run on a recording or feeding stand-in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "foundation/error.h"
#include "foundation/logger.h"

namespace manless {

class Stream {
 public:
  virtual ~Stream() = default;
  // Aborts the device stream at once (queued sound is dropped).
  virtual Error Abort() = 0;
  // Stops and closes the device stream.
  virtual Error Close() = 0;
  // Reads one buffer from the device, blocking. The samples stay valid until
  // the next Read: callers copy what they keep.
  virtual Result<std::span<const int16_t>> Read() = 0;
  // Stops the device stream after what is queued has played.
  virtual Error Stop() = 0;
  // Writes one buffer to the device, blocking. A shorter frame fills the
  // start of the buffer; the rest keeps what it held before.
  virtual Error Write(std::span<const int16_t> frame) = 0;
};

// Opens a started stream: input when inputChannels > 0, output when
// outputChannels > 0, buffers of `frames` samples at `sampleRate`.
using StreamOpener = std::function<Result<std::unique_ptr<Stream>>(int inputChannels, int outputChannels, int frames,
                                                                  double sampleRate)>;

// Keeps a stream that the device does not pace (ALSA's "null" PCM takes and
// gives data at once) at real time: each call of Pace counts `samples` more
// and sleeps while the count runs more than `lead` ahead of the clock. A
// device call that blocked for a good part of a buffer shows a device that
// keeps time itself: then the count starts afresh and nothing sleeps, so a
// sound card whose clock runs a little fast is never held back. A stream that
// fell behind restarts its count rather than rushing to catch up.
class DevicePacer {
 public:
  DevicePacer(double samplesPerSecond, std::chrono::nanoseconds lead) : rate_(samplesPerSecond), lead_(lead) {}
  // `callTime`: how long the device read or write just took.
  void Pace(size_t samples, std::chrono::nanoseconds callTime = std::chrono::nanoseconds::zero());

 private:
  using SteadyClock = std::chrono::steady_clock;
  std::chrono::nanoseconds duration(uint64_t samples) const;

  double rate_;
  std::chrono::nanoseconds lead_;
  bool started_ = false;
  SteadyClock::time_point start_{};
  uint64_t counted_ = 0;
};

// PortAudio set-up, once per process. Logs "Microphone Initialized" through
// `log` (the "MICROPHONE" logger) and returns "portaudio init error: %v" on
// failure. ALSA's and JACK's probing messages are kept off standard error.
Error InitializePortAudio(LoggerSync& log);

// PortAudio streams on the system's default input and output devices, or on
// the ALSA PCM `device` when that names another one (the bench uses "null").
// Initialises PortAudio first when needed.
StreamOpener PortAudioOpener(Logger log, std::string device = "default");

}  // namespace manless
