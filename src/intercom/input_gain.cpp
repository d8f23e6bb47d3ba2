/*
 * Plain arithmetic on 16-bit PCM that keeps no state between calls: the caller stores the returned
 * gain and passes it back as `current` for the next frame.
 */
#include "intercom/input_gain.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace manless {

float computeInputGain(int64_t lastSpeakerNs, std::chrono::nanoseconds hold, float current, float target, float step,
                       int64_t nowNs) {
  if (lastSpeakerNs != 0 && nowNs - lastSpeakerNs < hold.count()) return 0;
  // With step 0.2 and target 0.5, a muted microphone goes 0.2, 0.4, 0.5.
  if (current < target) return std::min(current + step, target);
  return target;
}

void ApplyGain(int16_t* samples, size_t n, float gain) {
  for (size_t i = 0; i < n; ++i) {
    const float v = std::clamp(static_cast<float>(samples[i]) * gain, -32768.0f, 32767.0f);
    samples[i] = static_cast<int16_t>(std::trunc(v));
  }
}

int32_t PeakMagnitude(const int16_t* samples, size_t n) {
  int32_t peak = 0;
  for (size_t i = 0; i < n; ++i) peak = std::max(peak, std::abs(static_cast<int32_t>(samples[i])));
  return peak;
}

}  // namespace manless
