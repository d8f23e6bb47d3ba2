/*
 * Wraps libopus: its error codes come back as Error values, and each codec state is freed by the
 * object that owns it. That state carries over between packets, so one object serves one audio
 * stream.
 */
#include "intercom/opus_codec.h"

#include <opus/opus.h>

namespace manless {

IntercomEncoder::~IntercomEncoder() { opus_encoder_destroy(enc_); }

Result<std::unique_ptr<IntercomEncoder>> IntercomEncoder::Create(const IntercomConfig& cfg) {
  int err = OPUS_OK;
  OpusEncoder* e = opus_encoder_create(cfg.SampleRate, cfg.Channels, kOpusApplicationAudio, &err);
  if (err != OPUS_OK || !e) return {nullptr, Err(opus_strerror(err))};
  // Owned from here on, so a failed bitrate call below also destroys the encoder.
  std::unique_ptr<IntercomEncoder> enc(new IntercomEncoder(e));
  err = opus_encoder_ctl(e, OPUS_SET_BITRATE(8 * cfg.SampleRate));
  if (err != OPUS_OK) return {nullptr, Err(opus_strerror(err))};
  return {std::move(enc), {}};
}

Error IntercomEncoder::Encode(const int16_t* pcm, int samplesPerChannel, std::vector<uint8_t>& out) {
  // The capacity is the packet limit, so the caller must reserve it beforehand. With 1500
  // reserved, a 200-byte packet shrinks only the size, and the next call again has 1500 bytes.
  out.resize(out.capacity());
  const int n = opus_encode(enc_, pcm, samplesPerChannel, out.data(), static_cast<opus_int32>(out.size()));
  if (n < 0) {
    out.clear();
    return Err(opus_strerror(n));
  }
  out.resize(static_cast<size_t>(n));
  return {};
}

IntercomDecoder::~IntercomDecoder() { opus_decoder_destroy(dec_); }

Result<std::unique_ptr<IntercomDecoder>> IntercomDecoder::Create(const IntercomConfig& cfg) {
  int err = OPUS_OK;
  OpusDecoder* d = opus_decoder_create(cfg.SampleRate, cfg.Channels, &err);
  if (err != OPUS_OK || !d) return {nullptr, Err(opus_strerror(err))};
  return {std::unique_ptr<IntercomDecoder>(new IntercomDecoder(d)), {}};
}

Result<int> IntercomDecoder::Decode(std::span<const uint8_t> packet, int16_t* out, int maxSamplesPerChannel) {
  const int n = opus_decode(dec_, packet.data(), static_cast<opus_int32>(packet.size()), out, maxSamplesPerChannel, 0);
  if (n < 0) return {0, Err(opus_strerror(n))};
  return {n, {}};
}

}  // namespace manless
