// The WebRTC stack as the call uses it: one peer connection per call with one
// outgoing audio track, answered in a single offer/answer exchange. The
// production stack is GStreamer's webrtcbin (gst_peer_connection.h); tests
// use a stand-in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace manless {

enum class IceConnectionState { New, Checking, Connected, Completed, Disconnected, Failed, Closed };
enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };

std::string StateName(IceConnectionState s);
std::string StateName(PeerConnectionState s);

struct PeerConfig {
  // ICE servers as URLs ("stun:host:port"). None: no STUN, and the ICE agent
  // uses loopback only (the bench).
  std::vector<std::string> IceServers;
  // Longest wait for ICE candidate gathering before the answer is read with
  // the candidates found so far.
  std::chrono::milliseconds GatheringTimeout{5000};
};

// The end of a remote track's stream (the connection was closed).
inline constexpr const char* kEndOfStream = "EOF";

struct RtpPacket {
  uint8_t PayloadType = 0;
  uint16_t SequenceNumber = 0;
  uint32_t Timestamp = 0;
  std::vector<uint8_t> Payload;
};

class RemoteTrack {
 public:
  virtual ~RemoteTrack() = default;
  // MIME type of the track's codec, e.g. "audio/opus".
  virtual std::string CodecMimeType() const = 0;
  // Blocks for the next packet; kEndOfStream once the connection is closed.
  virtual Error ReadRTP(RtpPacket& out) = 0;
};

// A track fed with encoded samples (one Opus packet each).
class LocalTrack {
 public:
  virtual ~LocalTrack() = default;
  virtual Error WriteSample(std::span<const uint8_t> payload, std::chrono::nanoseconds duration) = 0;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  // Adds the outgoing track (codec "audio/opus" with `channels`).
  virtual Result<std::shared_ptr<LocalTrack>> AddTrack(const std::string& mimeType, int channels,
                                                       const std::string& id, const std::string& streamId) = 0;
  virtual Error SetRemoteDescription(const std::string& offerSdp) = 0;
  virtual Result<std::string> CreateAnswer() = 0;
  virtual Error SetLocalDescription(const std::string& answerSdp) = 0;
  // Waits until ICE gathering is complete; false on the time-out.
  virtual bool WaitGatheringComplete(std::chrono::milliseconds timeout) = 0;
  virtual std::string LocalDescription() = 0;

  // Callbacks run on the stack's own threads; set them before
  // SetRemoteDescription. They must not block.
  virtual void OnIceConnectionStateChange(std::function<void(IceConnectionState)> cb) = 0;
  virtual void OnConnectionStateChange(std::function<void(PeerConnectionState)> cb) = 0;
  virtual void OnTrack(std::function<void(std::shared_ptr<RemoteTrack>)> cb) = 0;

  // Ends the connection; may be called from any thread, also from the
  // callbacks above, and more than once. Outside the callbacks it returns
  // once the connection is torn down and no callback runs any more.
  virtual Error Close() = 0;
};

using PeerFactory = std::function<Result<std::shared_ptr<PeerConnection>>(const PeerConfig&)>;

}  // namespace manless
