#include "peripherals/audio/mp3_decoder.h"

#include <mpg123.h>

#include <cstring>
#include <mutex>

#include "foundation/format.h"

namespace manless {
namespace {

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mpg123_init(); });  // a no-op on new libraries, required on old ones
}

std::string mpgError(mpg123_handle* mh, int rc) {
  if (rc == MPG123_ERR && mh) return mpg123_strerror(mh);
  return mpg123_plain_strerror(rc);
}

}  // namespace

Mp3Decoder::~Mp3Decoder() {
  if (mh_) mpg123_delete(mh_);
}

Error Mp3Decoder::Open(std::vector<unsigned char> data) {
  if (mh_) return Err("decoder already open");
  initLibrary();
  int rc = MPG123_OK;
  mpg123_handle* mh = mpg123_new(nullptr, &rc);
  if (!mh) return Err(mpgError(nullptr, rc));
  mh_ = mh;
  data_ = std::move(data);
  // Library chatter would go to stderr; the caller logs what matters.
  mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
  // 16-bit output at the stream's own rate and channel count: no resampling.
  mpg123_format_none(mh);
  const long* rates = nullptr;
  size_t nrates = 0;
  mpg123_rates(&rates, &nrates);
  for (size_t i = 0; i < nrates; ++i) mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);

  if ((rc = mpg123_open_feed(mh)) != MPG123_OK) return Err(mpgError(mh, rc));
  if (data_.empty()) return Err("empty file");
  if ((rc = mpg123_feed(mh, data_.data(), data_.size())) != MPG123_OK) return Err(mpgError(mh, rc));
  int channels = 0, encoding = 0;
  rc = mpg123_getformat(mh, &rate_, &channels, &encoding);
  if (rc == MPG123_NEED_MORE) return Err("no MPEG audio frame found");
  if (rc != MPG123_OK) return Err(mpgError(mh, rc));
  if (encoding != MPG123_ENC_SIGNED_16 || (channels != 1 && channels != 2))
    return Err(Sprintf("unsupported output format (encoding %d, %d channels)", encoding, channels));
  channels_ = channels;
  return {};
}

size_t Mp3Decoder::Read(int16_t* out, size_t maxFrames, Error* err) {
  // channels_ stays 0 until Open succeeded: a failed Open leaves nothing to read.
  if (!mh_ || ended_ || maxFrames == 0 || channels_ == 0) return 0;
  auto* dst = reinterpret_cast<unsigned char*>(channels_ == 1 ? nullptr : out);
  if (channels_ == 1) {
    mono_.resize(maxFrames);
    dst = reinterpret_cast<unsigned char*>(mono_.data());
  }
  const size_t frameBytes = sizeof(int16_t) * static_cast<size_t>(channels_);
  const size_t want = maxFrames * frameBytes;
  size_t got = 0;
  int idle = 0;  // calls that made no progress: a guard against a stuck stream
  while (got < want) {
    size_t done = 0;
    int rc = mpg123_read(mh_, dst + got, want - got, &done);
    got += done;
    idle = done > 0 ? 0 : idle + 1;
    if (idle > 1000) {
      if (err) *err = Err("decoder makes no progress");
      ended_ = true;
      break;
    }
    if (rc == MPG123_OK || rc == MPG123_NEW_FORMAT) {
      if (rc == MPG123_NEW_FORMAT) {
        long rate = 0;
        int channels = 0, encoding = 0;
        mpg123_getformat(mh_, &rate, &channels, &encoding);
        if (rate != rate_ || channels != channels_) {
          // A stream that changes format midway is cut there.
          if (err) *err = Err(Sprintf("stream format changed to %d Hz, %d channels", rate, channels));
          ended_ = true;
          break;
        }
      }
      continue;
    }
    if (rc == MPG123_NEED_MORE || rc == MPG123_DONE) {  // all the data is decoded
      ended_ = true;
      break;
    }
    if (err) *err = Err(mpgError(mh_, rc));
    ended_ = true;
    break;
  }
  size_t frames = got / frameBytes;
  if (channels_ == 1) {
    for (size_t i = 0; i < frames; ++i) out[2 * i] = out[2 * i + 1] = mono_[i];
  }
  return frames;
}

}  // namespace manless
