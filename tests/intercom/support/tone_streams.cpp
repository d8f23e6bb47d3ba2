/*
 * Plays the part of an audio input and output in memory, each held to real time by its own pacer.
 * The microphone computes a sine as it is read; the speaker counts what it is given, keeps recent
 * loud sound and notes when sound begins. DominantTone can then tell which tone came through.
 * Writes and snapshots may come from different threads, so the speaker's record is kept under a
 * mutex.
 */
#include "tone_streams.h"

#include <cmath>
#include <cstdlib>

namespace manless::testing {

namespace {
constexpr int32_t kLoud = 1000;
constexpr double kQuietBeforeOnsetSec = 0.2;
}  // namespace

ToneReading DominantTone(const std::vector<int16_t>& samples, double rate, double fromHz, double toHz) {
  ToneReading best;
  // Empty input, like the all-zero input below, has no energy to divide by and reads as frequency
  // 0, share 0.
  if (samples.empty()) return best;
  double total = 0;
  for (int16_t s : samples) total += static_cast<double>(s) * s;
  if (total <= 0) return best;
  double bestPower = 0;
  const double n = static_cast<double>(samples.size());
  // One full pass over the samples per step: the default range of 100 to 2000 Hz takes 1901
  // passes.
  for (double f = fromHz; f <= toHz; f += 1) {
    // Goertzel: power of one frequency.
    const double w = 2 * M_PI * f / rate, coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (int16_t x : samples) {
      const double s0 = x + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    if (power > bestPower) {
      bestPower = power;
      best.freq = f;
    }
  }
  // A pure tone's Goertzel power is about total * n / 2.
  best.share = std::min(1.0, bestPower / (total * n / 2));
  return best;
}

ToneMic::ToneMic(double freq, int16_t amplitude, size_t frameSamples, double rate)
    : freq_(freq), rate_(rate), amplitude_(amplitude), buf_(frameSamples), pacer_(rate, std::chrono::milliseconds(20)) {}

// The returned span points into buf_, so the next Read overwrites it.
Result<std::span<const int16_t>> ToneMic::Read() {
  pacer_.Pace(buf_.size());
  for (auto& s : buf_) {
    // pos_ runs on from frame to frame, so the sine has no jump where two frames meet.
    s = static_cast<int16_t>(amplitude_ * std::sin(2 * M_PI * freq_ * static_cast<double>(pos_) / rate_));
    ++pos_;
  }
  return {std::span<const int16_t>(buf_), {}};
}

RecordingSpeaker::RecordingSpeaker(size_t, double rate) : rate_(rate), pacer_(rate, std::chrono::milliseconds(20)) {}

Error RecordingSpeaker::Write(std::span<const int16_t> frame) {
  // Pacing comes before the lock, so Snapshot and Clear need not wait for it.
  pacer_.Pace(frame.size());
  const double nowMs =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::lock_guard<std::mutex> l(mu_);
  ++stats_.frames;
  bool loud = false;
  for (size_t i = 0; i < frame.size(); ++i) {
    if (std::abs(static_cast<int32_t>(frame[i])) > kLoud) {
      // The quiet count runs across frames: at 48000 Hz it must reach 9600 samples. A tone's own
      // zero crossings are far shorter, so a steady tone gives one onset.
      if (!loud && quietSamples_ >= static_cast<uint64_t>(kQuietBeforeOnsetSec * rate_)) {
        // Sample 480 at 48000 Hz lies 10 ms after the frame's time.
        stats_.onsets.push_back(nowMs + 1000.0 * static_cast<double>(i) / rate_);
      }
      loud = true;
      quietSamples_ = 0;
    } else {
      ++quietSamples_;
    }
  }
  if (loud) {
    ++stats_.loudFrames;
    stats_.loud.insert(stats_.loud.end(), frame.begin(), frame.end());
    const size_t keep = static_cast<size_t>(rate_);
    // Drops the oldest samples; rate_ samples make one second.
    if (stats_.loud.size() > keep) stats_.loud.erase(stats_.loud.begin(), stats_.loud.end() - keep);
  }
  return {};
}

RecordingSpeaker::Stats RecordingSpeaker::Snapshot() const {
  std::lock_guard<std::mutex> l(mu_);
  return stats_;
}

void RecordingSpeaker::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  // quietSamples_ is left as it is, so clearing in the middle of a tone does not make its next
  // frame a new onset.
  stats_ = Stats{};
}

StreamOpener ToneOpener(double micFreq, int16_t micAmplitude, RecordingSpeaker** speaker) {
  return [=](int in, int, int frames, double rate) -> Result<std::unique_ptr<Stream>> {
    if (in > 0) return {std::make_unique<ToneMic>(micFreq, micAmplitude, static_cast<size_t>(frames), rate), {}};
    auto s = std::make_unique<RecordingSpeaker>(static_cast<size_t>(frames), rate);
    if (speaker) *speaker = s.get();
    return {std::move(s), {}};
  };
}

}  // namespace manless::testing
