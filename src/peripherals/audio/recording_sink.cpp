/*
 * Takes audio frames at the pace a sample clock allows and keeps them in memory, with a timed
 * event for each accepted write and each stop. Open has to succeed before Write takes anything,
 * and a stop does not undo it. Readers get copies made under the mutex, so they can run while
 * another thread writes.
 */
#include "peripherals/audio/recording_sink.h"

namespace manless {

RecordingSink::RecordingSink(std::chrono::nanoseconds lead, Error openError)
    : clock_(kAudioRate, lead), openError_(std::move(openError)) {}

Error RecordingSink::Open() {
  if (openError_) return openError_;
  std::lock_guard<std::mutex> l(mu_);
  opened_ = true;
  return {};
}

Error RecordingSink::Write(const int16_t* samples, size_t frames, std::stop_token stop) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!opened_) return Err("audio output is not open");
  }
  // The pacing wait runs without the mutex, so readers are not held up by it. A stopped write
  // leaves neither an event nor samples.
  if (!clock_.Pace(frames, stop)) return Err(kAudioWriteStopped);
  {
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back(Event{Event::Kind::Write, Clock::now(), frames});
    samples_.insert(samples_.end(), samples, samples + frames * kAudioChannels);
  }
  cv_.notify_all();
  return {};
}

std::chrono::nanoseconds RecordingSink::Queued() { return clock_.Queued(); }

Error RecordingSink::Stop() {
  // Taken before the lock, so waiting for a reader does not shift the recorded time.
  auto at = Clock::now();
  clock_.Reset();
  std::lock_guard<std::mutex> l(mu_);
  events_.push_back(Event{Event::Kind::Stop, at, 0});
  return {};
}

std::vector<RecordingSink::Event> RecordingSink::Events() const {
  std::lock_guard<std::mutex> l(mu_);
  return events_;
}

std::vector<int16_t> RecordingSink::Samples() const {
  std::lock_guard<std::mutex> l(mu_);
  return samples_;
}

size_t RecordingSink::Frames() const {
  std::lock_guard<std::mutex> l(mu_);
  return samples_.size() / kAudioChannels;
}

bool RecordingSink::Opened() const {
  std::lock_guard<std::mutex> l(mu_);
  return opened_;
}

bool RecordingSink::WaitForFrames(size_t frames, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  // The count is tested before sleeping, so a total already reached returns true at once; false
  // means the timeout passed first.
  return cv_.wait_for(l, timeout, [&] { return samples_.size() / kAudioChannels >= frames; });
}

}  // namespace manless
