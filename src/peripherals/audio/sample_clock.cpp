#include <thread>

#include "peripherals/audio/audio_sink.h"

namespace manless {

std::chrono::nanoseconds SampleClock::duration(uint64_t frames) const {
  return std::chrono::nanoseconds(static_cast<int64_t>(frames * 1000000000ULL / rate_));
}

void SampleClock::Pace(size_t frames) {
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
  if (wait > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(wait);
  queued_ += frames;
}

std::chrono::nanoseconds SampleClock::Queued() const {
  if (!started_) return std::chrono::nanoseconds::zero();
  auto left = duration(queued_) - (Clock::now() - start_);
  return left > std::chrono::nanoseconds::zero() ? left : std::chrono::nanoseconds::zero();
}

}  // namespace manless
