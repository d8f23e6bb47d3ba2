/*
 * Plays both ends of a WebRTC connection in memory, with no network. The code under test gets
 * peers through the factory's callable, and its descriptions and samples are recorded for the test
 * to read back. In the other direction the test pushes states, tracks and packets, which arrive
 * through the registered callbacks and blocking reads. Each object guards its recorded state with
 * its own mutex, and peer callbacks are called with that mutex released.
 */
#include "fake_peer.h"

namespace manless::testing {

// Blocks until a packet is queued or the track has ended. Queued packets go out before the end is
// reported: after two pushes and End(), reads give sequence numbers 0 and 1, then kEndOfStream.
Error FakeRemoteTrack::ReadRTP(RtpPacket& out) {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return !packets_.empty() || ended_; });
  if (packets_.empty()) return Err(kEndOfStream);
  out.PayloadType = 111;
  out.SequenceNumber = seq_++;
  out.Payload = std::move(packets_.front());
  packets_.pop_front();
  return {};
}

void FakeRemoteTrack::Push(std::vector<uint8_t> payload) {
  {
    std::lock_guard<std::mutex> l(mu_);
    packets_.push_back(std::move(payload));
  }
  cv_.notify_all();
}

void FakeRemoteTrack::End() {
  {
    std::lock_guard<std::mutex> l(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

// The span does not own its bytes, so they are copied; the duration is ignored.
Error FakeLocalTrack::WriteSample(std::span<const uint8_t> payload, std::chrono::nanoseconds) {
  std::lock_guard<std::mutex> l(mu_);
  packets_.emplace_back(payload.begin(), payload.end());
  return {};
}

std::vector<std::vector<uint8_t>> FakeLocalTrack::Packets() {
  std::lock_guard<std::mutex> l(mu_);
  return packets_;
}

size_t FakeLocalTrack::Count() {
  std::lock_guard<std::mutex> l(mu_);
  return packets_.size();
}

Result<std::shared_ptr<LocalTrack>> FakePeer::AddTrack(const std::string&, int, const std::string&,
                                                       const std::string&) {
  if (trackErr) return {nullptr, trackErr};
  std::lock_guard<std::mutex> l(mu_);
  track_ = std::make_shared<FakeLocalTrack>();
  return {track_, {}};
}

// The offer is stored even when remoteErr makes the step fail, so a test can still inspect it.
Error FakePeer::SetRemoteDescription(const std::string& offerSdp) {
  std::lock_guard<std::mutex> l(mu_);
  offer_ = offerSdp;
  return remoteErr;
}

Result<std::string> FakePeer::CreateAnswer() {
  if (answerErr) return {"", answerErr};
  return {localSdp, {}};
}

Error FakePeer::SetLocalDescription(const std::string& answerSdp) {
  std::lock_guard<std::mutex> l(mu_);
  answer_ = answerSdp;
  // Only a successful step fills local_, and the added candidate line makes it differ from the
  // plain answer, as if gathering had finished.
  if (!localErr) local_ = answerSdp + "a=candidate:1 1 udp 1 127.0.0.1 9 typ host\r\n";
  return localErr;
}

std::string FakePeer::LocalDescription() {
  std::lock_guard<std::mutex> l(mu_);
  return local_;
}

void FakePeer::OnIceConnectionStateChange(std::function<void(IceConnectionState)> cb) {
  std::lock_guard<std::mutex> l(mu_);
  iceCb_ = std::move(cb);
}
void FakePeer::OnConnectionStateChange(std::function<void(PeerConnectionState)> cb) {
  std::lock_guard<std::mutex> l(mu_);
  peerCb_ = std::move(cb);
}
void FakePeer::OnTrack(std::function<void(std::shared_ptr<RemoteTrack>)> cb) {
  std::lock_guard<std::mutex> l(mu_);
  trackCb_ = std::move(cb);
}

// A repeated call returns success without a second report. The handler runs after the lock is
// released, because one that calls back into this peer would deadlock on the non-recursive mutex.
// Ending the tracks wakes readers blocked in ReadRTP.
Error FakePeer::Close() {
  std::function<void(PeerConnectionState)> cb;
  std::vector<std::shared_ptr<FakeRemoteTrack>> remotes;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return {};
    closed_ = true;
    cb = peerCb_;
    iceCb_ = nullptr;
    peerCb_ = nullptr;
    trackCb_ = nullptr;
    remotes = remotes_;
  }
  if (cb) cb(PeerConnectionState::Closed);
  for (auto& r : remotes) r->End();
  return {};
}

void FakePeer::SetConnectionState(PeerConnectionState s) {
  std::function<void(PeerConnectionState)> cb;
  {
    std::lock_guard<std::mutex> l(mu_);
    cb = peerCb_;
  }
  if (cb) cb(s);
}

void FakePeer::SetIceState(IceConnectionState s) {
  std::function<void(IceConnectionState)> cb;
  {
    std::lock_guard<std::mutex> l(mu_);
    cb = iceCb_;
  }
  if (cb) cb(s);
}

std::shared_ptr<FakeRemoteTrack> FakePeer::AddRemoteTrack(const std::string& mime) {
  auto t = std::make_shared<FakeRemoteTrack>(mime);
  std::function<void(std::shared_ptr<RemoteTrack>)> cb;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Stored before the handler runs, so a Close() made from inside the handler ends this track as
    // well.
    remotes_.push_back(t);
    cb = trackCb_;
  }
  if (cb) cb(t);
  return t;
}

std::string FakePeer::Offer() {
  std::lock_guard<std::mutex> l(mu_);
  return offer_;
}
std::string FakePeer::Answer() {
  std::lock_guard<std::mutex> l(mu_);
  return answer_;
}
bool FakePeer::Closed() {
  std::lock_guard<std::mutex> l(mu_);
  return closed_;
}
std::shared_ptr<FakeLocalTrack> FakePeer::Track() {
  std::lock_guard<std::mutex> l(mu_);
  return track_;
}

// The callable captures this, so the factory must outlive it. A createErr leaves no peer recorded,
// and prepare runs before the peer becomes visible to Last() and Made().
PeerFactory FakePeerFactory::Factory() {
  return [this](const PeerConfig&) -> Result<std::shared_ptr<PeerConnection>> {
    if (createErr) return {nullptr, createErr};
    auto p = std::make_shared<FakePeer>();
    if (prepare) prepare(*p);
    std::lock_guard<std::mutex> l(mu_);
    peers_.push_back(p);
    return {p, {}};
  };
}

std::shared_ptr<FakePeer> FakePeerFactory::Last() {
  std::lock_guard<std::mutex> l(mu_);
  return peers_.empty() ? nullptr : peers_.back();
}

size_t FakePeerFactory::Made() {
  std::lock_guard<std::mutex> l(mu_);
  return peers_.size();
}

}  // namespace manless::testing
