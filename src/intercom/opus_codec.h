// libopus encoder and decoder of the intercom's audio.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "foundation/error.h"
#include "intercom/intercom_config.h"

struct OpusEncoder;
struct OpusDecoder;

namespace manless {

// libopus application code for general audio (not the voice-tuned 2048).
inline constexpr int kOpusApplicationAudio = 2049;

class IntercomEncoder {
 public:
  ~IntercomEncoder();
  // SampleRate, Channels, general-audio application, 8 x SampleRate bit/s.
  static Result<std::unique_ptr<IntercomEncoder>> Create(const IntercomConfig& cfg);
  // Encodes `pcm` (`samplesPerChannel` per channel) into at most
  // out.capacity() bytes; `out` is resized to the packet.
  Error Encode(const int16_t* pcm, int samplesPerChannel, std::vector<uint8_t>& out);

 private:
  explicit IntercomEncoder(OpusEncoder* e) : enc_(e) {}
  OpusEncoder* enc_;
};

class IntercomDecoder {
 public:
  ~IntercomDecoder();
  static Result<std::unique_ptr<IntercomDecoder>> Create(const IntercomConfig& cfg);
  // Decodes one packet (no forward error correction) into `out`, which must
  // hold maxSamplesPerChannel x channels; returns samples per channel.
  Result<int> Decode(std::span<const uint8_t> packet, int16_t* out, int maxSamplesPerChannel);

 private:
  explicit IntercomDecoder(OpusDecoder* d) : dec_(d) {}
  OpusDecoder* dec_;
};

}  // namespace manless
