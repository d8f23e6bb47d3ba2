/*
 * Copies the gate record's audio numbers into the intercom's own types, unchecked: a frame size of
 * 0 passes through and becomes 480 only in PcmFrameSamples.
 */
#include "intercom/intercom_config.h"

namespace manless {

IntercomConfig IntercomConfigFromGate(const Gate& gate) {
  IntercomConfig c;
  c.SampleRate = static_cast<int>(gate.SampleRate);
  c.FrameSize = static_cast<int>(gate.FrameSize);
  c.Channels = static_cast<int>(gate.ChannelsIntercom);
  c.OpusWriteDuration = std::chrono::milliseconds(gate.OpusWriteDuration);
  c.InputGain = gate.InputGain;
  c.OutputGain = gate.OutputGain;
  return c;
}

int PcmFrameSamples(const IntercomConfig& cfg) { return cfg.FrameSize > 0 ? cfg.FrameSize : 480; }

}  // namespace manless
