/*
 * Runs a microphone thread and a speaker thread from Start to Stop, whether or not a call is
 * active. The mic loop reads the device all the time but copies frames into micBroadcast only
 * during a call; the speaker loop writes frames taken from speakerFeed, or silence_ when there is
 * none. Frames come from the shared pool and return to it once played or refused by the queue. A
 * failed write puts the engine in warm-up, which a write succeeding long enough after the last
 * error ends.
 */
#include "intercom/audio_engine.h"

#include <algorithm>
#include <chrono>

#include "intercom/input_gain.h"

namespace manless {

namespace {
constexpr auto kWarmupLogEvery = std::chrono::seconds(10);
constexpr auto kWarmupSettle = std::chrono::seconds(1);
constexpr auto kMicRetry = std::chrono::milliseconds(100);
constexpr auto kSpeakerRetry = std::chrono::milliseconds(10);
}  // namespace

AudioEngine::AudioEngine(const IntercomConfig& cfg, PcmPool& pool, std::unique_ptr<Stream> mic,
                         std::unique_ptr<Stream> speaker, Logger log, Clock& clock, Executor& executor)
    : cfg_(cfg),
      pool_(pool),
      micStream_(std::move(mic)),
      speakerStream_(std::move(speaker)),
      log_(std::move(log)),
      clock_(clock),
      executor_(executor),
      silence_(static_cast<size_t>(PcmFrameSamples(cfg)), 0) {
  currentInputGain.store(cfg.InputGain);
}

AudioEngine::~AudioEngine() { Stop(); }

int64_t AudioEngine::nowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.WallNow().time_since_epoch()).count();
}

Error AudioEngine::Start() {
  if (started_) return {};
  started_ = true;
  // Two loops of their own, each blocking in its device: nothing else is
  // needed to keep them running, so no third thread waits for them.
  log_->Info("Audio Engine IO Loop Started");
  mic_ = executor_.StartThread("audio-mic", [this](std::stop_token s) { micLoop(s); });
  speaker_ = executor_.StartThread("audio-speaker", [this](std::stop_token s) { speakerLoop(s); });
  if (!mic_ || !speaker_) {
    // started_ is already true, so Stop does its full work: it ends whichever thread did start and
    // closes both streams.
    Stop();
    return Err("cannot start the audio threads");
  }
  return {};
}

void AudioEngine::Stop() {
  if (!started_) return;
  started_ = false;
  // The loops use the stream objects, so both must have ended before the streams are closed.
  if (mic_) mic_->StopAndWait();
  if (speaker_) speaker_->StopAndWait();
  mic_.reset();
  speaker_.reset();
  if (micStream_) (void)micStream_->Close();
  if (speakerStream_) (void)speakerStream_->Close();
  log_->Info("Audio Engine IO Loop Stopped");
}

void AudioEngine::micLoop(std::stop_token stop) {
  log_->Info("Audio Engine Mic Loop Started");
  while (!stop.stop_requested()) {
    if (Error e = handleMicInput()) {
      log_->Errorf("Mic input error: %v", e);
      (void)clock_.SleepFor("intercom.mic_retry", stop, kMicRetry);
    }
  }
  log_->Info("Audio Engine Mic Loop Stopped");
}

Error AudioEngine::handleMicInput() {
  auto [samples, err] = micStream_->Read();
  if (err) return err;
  if (!isCallActive_.load()) return {};
  PcmFrame f = pool_.Get();
  // A short read is padded with zeros and a long one cut: 200 samples in a 320-sample frame leave
  // 120 zeros, so nothing old in the pooled buffer is sent.
  const size_t n = std::min(samples.size(), f.size());
  std::copy_n(samples.begin(), n, f.begin());
  std::fill(f.begin() + static_cast<std::ptrdiff_t>(n), f.end(), int16_t{0});
  if (!micBroadcast.TryPush(f)) pool_.Put(std::move(f));
  return {};
}

void AudioEngine::speakerLoop(std::stop_token stop) {
  log_->Info("Audio Engine Speaker Loop Started");
  while (!stop.stop_requested()) {
    std::optional<PcmFrame> f = getSpeakerData();
    Error e = writeSpeakerData(f ? *f : silence_);
    // Goes back only after the write, which still reads from it.
    if (f) pool_.Put(std::move(*f));
    if (e) (void)clock_.SleepFor("intercom.speaker_retry", stop, kSpeakerRetry);
  }
  log_->Info("Audio Engine Speaker Loop Stopped");
}

std::optional<PcmFrame> AudioEngine::getSpeakerData() {
  if (!isCallActive_.load()) return std::nullopt;
  return speakerFeed.TryPop();
}

Error AudioEngine::writeSpeakerData(const PcmFrame& frame) {
  const int64_t now = nowNs();
  if (PeakMagnitude(frame.data(), frame.size()) > kLoudSampleMagnitude) lastSpeakerActiveTime.store(now);
  Error e = speakerStream_->Write(frame);
  if (e) {
    inWarmup_.store(true);
    lastErrorTime_.store(now);
    int64_t last = lastWarmupLog_.load();
    // The first failure logs at once because the last log time is 0; later ones log at most every
    // 10 s. The exchange lets one caller log per interval.
    if (now - last > std::chrono::nanoseconds(kWarmupLogEvery).count() &&
        lastWarmupLog_.compare_exchange_strong(last, now)) {
      log_->Warnf("Audio Engine Warmup: %v", e);
    }
    return e;
  }
  // Errors at 0 s and 0.4 s: a good write at 1.3 s is only 0.9 s after the last one and changes
  // nothing, one at 1.5 s ends the warm-up.
  if (inWarmup_.load() && now - lastErrorTime_.load() > std::chrono::nanoseconds(kWarmupSettle).count()) {
    bool expected = true;
    if (inWarmup_.compare_exchange_strong(expected, false)) {
      log_->Info("Audio Engine Warmup Complete");
      lastWarmupLog_.store(0);
    }
  }
  return {};
}

}  // namespace manless
