// Audio settings of the intercom, taken once from the gate parameters.
#pragma once

#include <chrono>
#include <cstdint>

#include "foundation/gate_params.h"

namespace manless {

struct IntercomConfig {
  int SampleRate = 48000;  // Hz, of all intercom PCM, the encoder and the decoder
  int FrameSize = 480;     // samples per PCM frame, per sent Opus packet, per device buffer
  int Channels = 1;
  std::chrono::milliseconds OpusWriteDuration{10};  // playout time stamped on every sent packet
  float InputGain = 20;                             // target gain of microphone samples
  float OutputGain = 1;                             // gain of decoded remote samples
};

// The gate record's intercom fields, as they are.
IntercomConfig IntercomConfigFromGate(const Gate& gate);

// Samples in one PCM frame: FrameSize, or 480 when it is 0 or negative.
int PcmFrameSamples(const IntercomConfig& cfg);

}  // namespace manless
