// A bounded hand-over queue of PCM frames between two audio stages. The
// producer never waits: a full queue refuses the frame, which the producer
// then gives back to the pool. The consumer may wait for a frame, for the
// queue to be closed, or for its stop token.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "intercom/pcm_pool.h"

namespace manless {

class FrameQueue {
 public:
  explicit FrameQueue(size_t capacity) : capacity_(capacity) {}

  // False (and `frame` untouched) when the queue is full or closed.
  bool TryPush(PcmFrame& frame) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_ || q_.size() >= capacity_) return false;
      q_.push_back(std::move(frame));
    }
    cv_.notify_all();
    return true;
  }

  std::optional<PcmFrame> TryPop() {
    std::lock_guard<std::mutex> l(mu_);
    if (q_.empty()) return std::nullopt;
    PcmFrame f = std::move(q_.front());
    q_.pop_front();
    return f;
  }

  // Waits for a frame. Nothing when the queue is closed and empty, or when
  // `stop` is requested (frames still queued then stay for Drain).
  std::optional<PcmFrame> Pop(std::stop_token stop) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, stop, [&] { return !q_.empty() || closed_; });
    if (stop.stop_requested() || q_.empty()) return std::nullopt;
    PcmFrame f = std::move(q_.front());
    q_.pop_front();
    return f;
  }

  // Waits until at least `n` frames are queued (true), or the queue is closed
  // with fewer, or `stop` is requested (false).
  bool WaitLen(size_t n, std::stop_token stop) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, stop, [&] { return q_.size() >= n || closed_; });
    return !stop.stop_requested() && q_.size() >= n;
  }

  // Wakes the consumer; frames already queued can still be taken.
  void Close() {
    {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // Gives every queued frame back to `pool`.
  void Drain(PcmPool& pool) {
    std::deque<PcmFrame> taken;
    {
      std::lock_guard<std::mutex> l(mu_);
      taken.swap(q_);
    }
    for (auto& f : taken) pool.Put(std::move(f));
  }

  size_t Len() const {
    std::lock_guard<std::mutex> l(mu_);
    return q_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<PcmFrame> q_;
  bool closed_ = false;
};

}  // namespace manless
