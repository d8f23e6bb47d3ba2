// Gain of the intercom's PCM: the half-duplex microphone gain that mutes the
// gate while the operator's voice comes out of the speaker, and the scaling
// with clamping applied to microphone and decoded samples.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace manless {

// The next microphone gain. `lastSpeakerNs` is the Unix time in nanoseconds of
// the last loud speaker frame (0: never); within `hold` of it the gain is 0;
// after that it rises from `current` by `step` up to `target`, and a gain
// above the target is cut to it.
float computeInputGain(int64_t lastSpeakerNs, std::chrono::nanoseconds hold, float current, float target, float step,
                       int64_t nowNs);

// Multiplies every sample by `gain`, clamps to the 16-bit range and truncates
// toward zero.
void ApplyGain(int16_t* samples, size_t n, float gain);

// Largest sample magnitude (32768 for -32768).
int32_t PeakMagnitude(const int16_t* samples, size_t n);

}  // namespace manless
