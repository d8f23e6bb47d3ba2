// When a call's peer counts as gone. A connected peer is alive while
// anything arrives from it: RTP, RTCP reports, DTLS. A listen-only operator
// sends no RTP at all and a muted browser track may pause it, but both keep
// sending RTCP receiver reports (every 5 s on average, at most 7.5 s apart);
// browsers themselves wait about 5 s before they call a silent connection
// "disconnected". So the silence allowed is never shorter than 5 s, and the
// default covers the longest gap between two reports.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>

#include "foundation/clock.h"

namespace manless {

// How long a call may stay unconnected (ICE checks and the DTLS handshake
// included) before it is ended and the line freed.
inline constexpr std::chrono::seconds kCallConnectDeadline{20};
// Silence from a connected peer after which it counts as gone.
inline constexpr std::chrono::seconds kPeerSilenceDefault{10};
inline constexpr std::chrono::seconds kPeerSilenceMinimum{5};

// The silence window a gate uses for `requested`: never below the minimum.
inline Clock::Duration PeerSilenceWindow(Clock::Duration requested) {
  return std::max<Clock::Duration>(requested, kPeerSilenceMinimum);
}

class PeerSilenceWatch {
 public:
  explicit PeerSilenceWatch(Clock::Duration window) : window_(window) {}

  Clock::Duration Window() const { return window_; }

  // The connection is up: watched from `now`.
  void Start(Clock::SteadyTime now) {
    Heard(now);
    watching_.store(true);
  }
  // The connection is not up (any more): nothing to watch.
  void Stop() { watching_.store(false); }
  bool Watching() const { return watching_.load(); }

  // Something arrived from the peer. Called from the stack's streaming
  // threads for every packet: no lock.
  void Heard(Clock::SteadyTime now) { lastNs_.store(now.time_since_epoch().count(), std::memory_order_relaxed); }

  // When the peer counts as gone unless something arrives before.
  Clock::SteadyTime Deadline() const {
    return Clock::SteadyTime(Clock::Duration(lastNs_.load(std::memory_order_relaxed))) + window_;
  }
  bool Lost(Clock::SteadyTime now) const { return Watching() && now >= Deadline(); }

 private:
  const Clock::Duration window_;
  std::atomic<bool> watching_{false};
  std::atomic<Clock::Duration::rep> lastNs_{0};
};

}  // namespace manless
