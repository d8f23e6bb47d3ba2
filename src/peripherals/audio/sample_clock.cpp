#include <condition_variable>
#include <mutex>

#include "peripherals/audio/audio_sink.h"

namespace manless {

std::chrono::nanoseconds SampleClock::duration(uint64_t frames) const {
  return std::chrono::nanoseconds(static_cast<int64_t>(frames * 1000000000ULL / rate_));
}

bool SampleClock::Pace(size_t frames, std::stop_token stop) {
  auto now = Clock::now();
  if (!started_) {
    started_ = true;
    start_ = now;
    queued_ = 0;
  }
  auto ahead = duration(queued_) - (now - start_);
  if (ahead < std::chrono::nanoseconds::zero()) {
    // The writer fell behind (the device ran dry): count from now, as the
    // device does after it recovers, instead of rushing to catch up.
    start_ = now - duration(queued_);
    ahead = std::chrono::nanoseconds::zero();
  }
  auto wait = ahead + duration(frames) - lead_;
  if (wait > std::chrono::nanoseconds::zero()) {
    // A sleep that a stop request ends early.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> l(mu);
    (void)cv.wait_for(l, stop, wait, [] { return false; });
  }
  if (stop.stop_requested()) return false;
  queued_ += frames;
  return true;
}

std::chrono::nanoseconds SampleClock::Queued() const {
  if (!started_) return std::chrono::nanoseconds::zero();
  auto left = duration(queued_) - (Clock::now() - start_);
  return left > std::chrono::nanoseconds::zero() ? left : std::chrono::nanoseconds::zero();
}

}  // namespace manless
