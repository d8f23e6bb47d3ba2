/*
 * Keeps returned frame buffers on a locked stack: Get takes the latest one or allocates, Put
 * stores it again or lets it go.
 */
#include "intercom/pcm_pool.h"

namespace manless {

PcmPool::PcmPool(int frameSamples, size_t keep)
    : frameSamples_(frameSamples > 0 ? static_cast<size_t>(frameSamples) : 480), keep_(keep) {
  free_.reserve(keep_);
}

PcmFrame PcmPool::Get() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!free_.empty()) {
      PcmFrame f = std::move(free_.back());
      free_.pop_back();
      return f;
    }
  }
  return PcmFrame(frameSamples_);
}

void PcmPool::Put(PcmFrame&& frame) {
  // Keeps frames emptied by a move out of the list, so Get never yields a short buffer.
  if (frame.size() != frameSamples_) return;
  std::lock_guard<std::mutex> l(mu_);
  if (free_.size() < keep_) free_.push_back(std::move(frame));
}

size_t PcmPool::Idle() const {
  std::lock_guard<std::mutex> l(mu_);
  return free_.size();
}

}  // namespace manless
