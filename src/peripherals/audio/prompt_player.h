// The prompt player: one output, one prompt at a time. A newer prompt cuts off
// the one playing (within about 10 ms) before it starts its own; it waits for
// the older one at most kPromptHandOverLimit, so a prompt stuck inside the
// sound device never holds the ones after it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "foundation/clock.h"
#include "foundation/error.h"
#include "foundation/logger.h"
#include "peripherals/audio/audio_sink.h"

namespace manless {

// The display's alert: message, custom code, icon ("" for none).
using AlertFunc = std::function<Error(const std::string& message, const std::string& code, const std::string& icon)>;

// How long a newer prompt waits for the one playing to give the output back.
inline constexpr std::chrono::milliseconds kPromptHandOverLimit{1000};

class PromptPlayer {
 public:
  // Any output (tests, bench); `log` is used as given, or the "AUDIO" logger
  // when null. `clock` times the hand-over wait.
  PromptPlayer(std::unique_ptr<AudioSink> sink, Logger log, Clock& clock = SystemClock());
  ~PromptPlayer();
  PromptPlayer(const PromptPlayer&) = delete;
  PromptPlayer& operator=(const PromptPlayer&) = delete;

  // Opens the output. On failure alerts "Speaker tidak terhubung" (code "716")
  // through `ui`, logs the error and returns it; every later Run is skipped.
  Error Initialize(AlertFunc ui);

  // Plays one prompt file and returns when it has ended or was cut off by a
  // newer Run. Safe to call from any thread; callers that must not wait start
  // it as a background task. When the prompt before it does not give the
  // output back within kPromptHandOverLimit (stuck in the device), this one
  // is skipped with an error line.
  void Run(const std::string& file);

  bool Ready() const { return ready_.load(); }
  // Run calls so far that found the output ready (for tests that must know a
  // request is waiting before they go on).
  uint64_t RequestCount();

 private:
  void play(const std::string& file, std::stop_token stop);

  std::unique_ptr<AudioSink> sink_;  // the output context, usable once ready_
  Logger log_;
  bool ownLogger_;
  std::atomic<bool> ready_{false};

  Clock& clock_;

  // The stop flags: a stop request on `playing_` asks the playing prompt to
  // end (it also wakes a write waiting on the device), `stopped_` is true
  // whenever no prompt plays. `latest_` numbers the requests so that, of
  // several waiting at once, only the newest plays.
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::stop_source playing_;
  bool stopped_ = true;
  uint64_t latest_ = 0;
};

}  // namespace manless
