// A stand-in for the WebRTC stack: records what the call gives it, fails on
// demand, and lets a test play the remote side (connection states, remote
// tracks and their RTP packets).
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "intercom/peer_connection.h"

namespace manless::testing {

class FakeRemoteTrack : public RemoteTrack {
 public:
  explicit FakeRemoteTrack(std::string mime) : mime_(std::move(mime)) {}
  std::string CodecMimeType() const override { return mime_; }
  Error ReadRTP(RtpPacket& out) override;
  void Push(std::vector<uint8_t> payload);
  void End();

 private:
  std::string mime_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> packets_;
  bool ended_ = false;
  uint16_t seq_ = 0;
};

class FakeLocalTrack : public LocalTrack {
 public:
  Error WriteSample(std::span<const uint8_t> payload, std::chrono::nanoseconds duration) override;
  std::vector<std::vector<uint8_t>> Packets();
  size_t Count();

 private:
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> packets_;
};

class FakePeer : public PeerConnection {
 public:
  // Failures to report, by step.
  Error remoteErr, answerErr, localErr, trackErr;
  std::string localSdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";

  Result<std::shared_ptr<LocalTrack>> AddTrack(const std::string& mimeType, int channels, const std::string& id,
                                               const std::string& streamId) override;
  Error SetRemoteDescription(const std::string& offerSdp) override;
  Result<std::string> CreateAnswer() override;
  Error SetLocalDescription(const std::string& answerSdp) override;
  bool WaitGatheringComplete(std::chrono::milliseconds) override { return true; }
  std::string LocalDescription() override;
  void OnIceConnectionStateChange(std::function<void(IceConnectionState)> cb) override;
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> cb) override;
  void OnTrack(std::function<void(std::shared_ptr<RemoteTrack>)> cb) override;
  // Reports "closed" once, ends the remote tracks; no callback runs afterwards.
  Error Close() override;

  // The remote side.
  void SetConnectionState(PeerConnectionState s);
  void SetIceState(IceConnectionState s);
  std::shared_ptr<FakeRemoteTrack> AddRemoteTrack(const std::string& mime);

  std::string Offer();
  std::string Answer();
  bool Closed();
  std::shared_ptr<FakeLocalTrack> Track();

 private:
  std::mutex mu_;
  std::string offer_, answer_, local_;
  bool closed_ = false;
  std::shared_ptr<FakeLocalTrack> track_;
  std::vector<std::shared_ptr<FakeRemoteTrack>> remotes_;
  std::function<void(IceConnectionState)> iceCb_;
  std::function<void(PeerConnectionState)> peerCb_;
  std::function<void(std::shared_ptr<RemoteTrack>)> trackCb_;
};

// Makes FakePeers and keeps every one it made.
class FakePeerFactory {
 public:
  PeerFactory Factory();
  // Set up each new peer before it is handed out.
  std::function<void(FakePeer&)> prepare;
  Error createErr;
  std::shared_ptr<FakePeer> Last();
  size_t Made();

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<FakePeer>> peers_;
};

}  // namespace manless::testing
