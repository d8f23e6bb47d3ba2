/*
 * Appends numbered, timed events to a growing list and hands them on by two paths. After copies
 * them out, waiting if asked, while a single listener is called straight from Add. mu_ guards the
 * list and the closed flag; where both locks are taken, listenMu_ comes first.
 */
#include "event_log.h"

#include <cmath>

namespace manless::bench {

using namespace std::chrono;

EventLog::EventLog() : start_(steady_clock::now()) {}

int64_t EventLog::Add(const std::string& kind, nlohmann::json fields) {
  // Listener calls keep sequence order because the number is taken under the
  // same lock that orders the calls.
  std::lock_guard<std::mutex> order(listenMu_);
  nlohmann::json event;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return 0;
    event = std::move(fields);
    if (!event.is_object()) event = nlohmann::json::object();
    event["kind"] = kind;
    // Numbers follow position, so events_[i] has seq i + 1; After relies on this to start at index
    // `after`.
    event["seq"] = static_cast<int64_t>(events_.size()) + 1;
    double t = duration<double>(steady_clock::now() - start_).count();
    event["t"] = std::round(t * 1000.0) / 1000.0;
    events_.push_back(event);
  }
  cv_.notify_all();
  // mu_ is free again here, so a listener may call After, but Add or SetListener would lock
  // listenMu_ twice.
  if (listener_) listener_(event);
  return event["seq"].get<int64_t>();
}

std::vector<nlohmann::json> EventLog::After(int64_t after, milliseconds wait) const {
  std::unique_lock<std::mutex> l(mu_);
  auto ready = [&] { return closed_ || static_cast<int64_t>(events_.size()) > after; };
  if (wait.count() > 0) cv_.wait_for(l, wait, ready);
  std::vector<nlohmann::json> out;
  for (size_t i = static_cast<size_t>(std::max<int64_t>(after, 0)); i < events_.size(); ++i)
    out.push_back(events_[i]);
  return out;
}

void EventLog::SetListener(std::function<void(const nlohmann::json&)> listener) {
  std::lock_guard<std::mutex> order(listenMu_);
  listener_ = std::move(listener);
}

void EventLog::Close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool EventLog::Closed() const {
  std::lock_guard<std::mutex> l(mu_);
  return closed_;
}

}  // namespace manless::bench
