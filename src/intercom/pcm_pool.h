// Reusable PCM frame buffers, so that the 100-per-second frames of a call are
// not allocated one by one. Every stage takes its buffers here and gives them
// back when it drops or consumes a frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace manless {

using PcmFrame = std::vector<int16_t>;

class PcmPool {
 public:
  // `frameSamples` <= 0 means 480.
  explicit PcmPool(int frameSamples, size_t keep = 64);

  // A buffer of FrameSamples() samples; its content is whatever it held last.
  PcmFrame Get();
  // Takes a buffer back; buffers of another size and buffers beyond the ones
  // kept are freed.
  void Put(PcmFrame&& frame);

  size_t FrameSamples() const { return frameSamples_; }
  // Buffers waiting for reuse.
  size_t Idle() const;

 private:
  const size_t frameSamples_;
  const size_t keep_;
  mutable std::mutex mu_;
  std::vector<PcmFrame> free_;
};

}  // namespace manless
