// The permanent audio engine: once started it keeps reading the microphone
// and writing the speaker (silence when nothing is to be played) for the life
// of the process, so a call never has to open or prime the devices. A call
// only switches the call-active flag and trades PCM frames through the two
// queues; the engine also keeps the time of the last loud speaker frame, from
// which the sending side mutes the microphone while the operator speaks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "foundation/clock.h"
#include "foundation/error.h"
#include "foundation/executor.h"
#include "foundation/logger.h"
#include "intercom/audio_stream.h"
#include "intercom/frame_queue.h"
#include "intercom/intercom_config.h"
#include "intercom/pcm_pool.h"

namespace manless {

// A speaker frame louder than this (largest sample magnitude) counts as the
// operator speaking.
inline constexpr int32_t kLoudSampleMagnitude = 1000;

class AudioEngine {
 public:
  // Takes both opened streams; nothing runs until Start. The loops run on
  // `executor`'s named threads.
  AudioEngine(const IntercomConfig& cfg, PcmPool& pool, std::unique_ptr<Stream> mic, std::unique_ptr<Stream> speaker,
              Logger log, Clock& clock = SystemClock(), Executor& executor = ProcessExecutor());
  // Production never ends the engine; tests do (Stop).
  ~AudioEngine();
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // Starts the microphone and speaker loops ("audio-mic", "audio-speaker");
  // an error when the executor starts no thread (closed). Later calls do
  // nothing.
  Error Start();
  // Ends the loops (each within one blocking device call) and closes both
  // streams.
  void Stop();

  void SetCallActive(bool active) { isCallActive_.store(active); }
  bool CallActive() const { return isCallActive_.load(); }

  // Microphone frames for the sending task of a call (only while a call is active).
  FrameQueue micBroadcast{5};
  // Operator frames to play.
  FrameQueue speakerFeed{10};
  // Unix nanoseconds of the last speaker frame louder than kLoudSampleMagnitude.
  std::atomic<int64_t> lastSpeakerActiveTime{0};
  // Gain applied to microphone frames right now.
  std::atomic<float> currentInputGain{0};

  // One step of the microphone task: reads a frame and hands a copy to
  // micBroadcast while a call is active.
  Error handleMicInput();
  // The operator frame the speaker plays next, taken without waiting while a
  // call is active; nothing means silence.
  std::optional<PcmFrame> getSpeakerData();
  // Writes one frame, keeping the loudness time and the warm-up reports.
  Error writeSpeakerData(const PcmFrame& frame);
  bool InWarmup() const { return inWarmup_.load(); }

 private:
  void micLoop(std::stop_token stop);
  void speakerLoop(std::stop_token stop);
  int64_t nowNs() const;

  IntercomConfig cfg_;
  PcmPool& pool_;
  std::unique_ptr<Stream> micStream_;
  std::unique_ptr<Stream> speakerStream_;
  Logger log_;
  Clock& clock_;
  Executor& executor_;
  std::atomic<bool> isCallActive_{false};
  std::atomic<int64_t> lastWarmupLog_{0};
  std::atomic<int64_t> lastErrorTime_{0};
  std::atomic<bool> inWarmup_{false};
  PcmFrame silence_;
  // Start and Stop come from one owner (the intercom, under its engine lock).
  bool started_ = false;
  std::shared_ptr<Executor::Thread> mic_;
  std::shared_ptr<Executor::Thread> speaker_;
};

}  // namespace manless
