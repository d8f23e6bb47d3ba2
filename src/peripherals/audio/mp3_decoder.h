// MP3 decoding from memory with libmpg123: the whole file is handed over at
// once and decoded piece by piece while it plays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/error.h"

struct mpg123_handle_struct;

namespace manless {

class Mp3Decoder {
 public:
  Mp3Decoder() = default;
  ~Mp3Decoder();
  Mp3Decoder(const Mp3Decoder&) = delete;
  Mp3Decoder& operator=(const Mp3Decoder&) = delete;

  // Takes the file's bytes and reads up to the first audio frame. Fails when
  // the data holds no MPEG audio.
  Error Open(std::vector<unsigned char> data);

  long Rate() const { return rate_; }
  // Channels of the stream itself; Read always gives two.
  int Channels() const { return channels_; }

  // Decodes up to `maxFrames` frames into `out` as interleaved stereo signed
  // 16-bit samples (a mono stream is copied to both channels). Returns the
  // number of frames, 0 at the end of the stream; a decoding error is set in
  // `err` (the frames before it are still returned).
  size_t Read(int16_t* out, size_t maxFrames, Error* err);

 private:
  mpg123_handle_struct* mh_ = nullptr;
  std::vector<unsigned char> data_;
  long rate_ = 0;
  int channels_ = 0;
  bool ended_ = false;
  std::vector<int16_t> mono_;
};

}  // namespace manless
