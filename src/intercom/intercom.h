// The gate's intercom: the permanent audio engine and the one WebRTC call an
// operator can hold with the driver. An operator's client posts an offer to
// the signalling route; AcceptCall answers it in one exchange (no trickled
// candidates) and from then on the gate's microphone goes to the operator
// and the operator's voice is decoded, buffered and played on the speaker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "foundation/clock.h"
#include "foundation/error.h"
#include "foundation/executor.h"
#include "foundation/logger.h"
#include "intercom/audio_engine.h"
#include "intercom/audio_stream.h"
#include "intercom/call_watch.h"
#include "intercom/intercom_config.h"
#include "intercom/intercom_service.h"
#include "intercom/opus_codec.h"
#include "intercom/pcm_pool.h"
#include "intercom/peer_connection.h"

namespace manless {

// The call state: one call at a time.
class CallState {
 public:
  // Claims the state for a new call whose cancel function is `cancel`; false
  // when a call is ongoing.
  bool Begin(std::function<void()> cancel);
  // Cancels the running call, if any.
  void RequestStop();
  // Back to idle.
  void Reset();
  std::string CallID() const;
  std::string Status() const;

 private:
  mutable std::mutex mu_;
  std::string callID_;
  std::string status_;
  std::function<void()> cancel_;
};

struct IntercomOptions {
  // The intercom feature switch (the controller's Flag::GetIntercomState).
  std::function<bool()> enabled;
  // Logger of the call's lines (the controller's "CONTROL" logger).
  Logger log;
  // Logger of the audio engine and devices ("MICROPHONE" when empty).
  Logger micLog;
  // Audio devices; PortAudio on `audioDevice` when empty.
  StreamOpener openStream;
  std::string audioDevice = "default";
  // WebRTC stack; GStreamer webrtcbin when empty.
  PeerFactory newPeer;
  // Made ready at start-up when the feature is on (GStreamer's plugin
  // registry), so the first call is quick; EnsureGStreamer when empty and
  // newPeer is the default.
  std::function<Error()> prepareStack;
  // ICE server of every call ("stun:host:port"); empty: no STUN, loopback
  // only. Unset: the built-in server.
  std::optional<std::string> stunUrl;
  // Longest wait for ICE gathering before the answer is sent.
  std::chrono::milliseconds gatheringTimeout{5000};
  // A call that has not reached "connected" this long after its offer is
  // ended and the line freed (an offer whose candidates never come).
  std::chrono::milliseconds connectDeadline = kCallConnectDeadline;
  // Silence from a connected peer after which the call ends (the built-in
  // stack; never below 5 s).
  std::chrono::milliseconds peerSilence = kPeerSilenceDefault;
  Clock* clock = nullptr;  // SystemClock() when empty
  // Runs the audio engine's loops and each call's tasks; ProcessExecutor()
  // when empty.
  Executor* executor = nullptr;
};

class Intercom : public IntercomService {
 public:
  // Start-up stage 9: the settings and the frame buffer pool. Nothing is
  // opened or loaded yet.
  Intercom(const IntercomConfig& cfg, IntercomOptions opts);
  // Production never destroys it; tests do: the running call is ended and
  // waited for, then the engine.
  ~Intercom() override;
  Intercom(const Intercom&) = delete;
  Intercom& operator=(const Intercom&) = delete;

  // Start-up stage 28, run only when the intercom feature is on: microphone
  // set-up, then the audio engine; failures are logged at ERROR as
  // "Failed to initialize microphone: <err>" and "Failed to start audio
  // engine: <err>" and start-up goes on.
  void StartAtBoot() override;

  // PortAudio set-up; turns on the "MICROPHONE" logger's file output.
  Error Initialize();
  // Opens both devices and starts the engine once; later calls do nothing.
  Error StartAudioEngine();

  // The signalling route's callback: base64 offer -> base64 answer.
  Result<std::string> intercomEventHandler(const std::string& offerBase64) override;
  // One call from a base64 offer; the base64 answer, or why there is none.
  Result<std::string> AcceptCall(const std::string& offerBase64, const PeerConfig& peerConfig);

  const IntercomConfig& Config() const { return cfg_; }
  PcmPool& Pool() { return pool_; }
  // The engine once started, else null.
  AudioEngine* Engine() const { return engine_.load(); }
  // "ongoing" while a call exists, else empty.
  std::string CallStatus() const override { return state_.Status(); }
  // Calls whose clean-up has not finished yet.
  int CallsInFlight() const;

 private:
  struct Call;
  Result<std::shared_ptr<PeerConnection>> setupSession(const std::shared_ptr<Call>& call,
                                                       const PeerConfig& peerConfig);
  void startSendAudio(const std::shared_ptr<Call>& call);
  void playRemoteTrack(std::shared_ptr<Call> call, std::shared_ptr<RemoteTrack> track);
  void readAndDecodeLoop(std::stop_token stop, RemoteTrack& track, IntercomDecoder& decoder, FrameQueue& queue);
  bool chunkAndPush(std::stop_token stop, const int16_t* samples, size_t n, FrameQueue& queue);
  bool waitForBufferFill(std::stop_token stop, FrameQueue& queue, size_t threshold);
  void pushToEngineLoop(std::stop_token stop, FrameQueue& queue);
  void cleanUp(std::shared_ptr<Call> call);
  void callEnded();

  IntercomConfig cfg_;
  IntercomOptions opts_;
  Clock& clock_;
  Executor& executor_;
  Logger log_;
  Logger micLog_;
  bool ownMicLog_ = false;
  bool usesPortAudio_ = false;
  PcmPool pool_;
  CallState state_;

  std::mutex engineMu_;
  std::unique_ptr<AudioEngine> ownedEngine_;
  std::atomic<AudioEngine*> engine_{nullptr};

  mutable std::mutex callsMu_;
  std::condition_variable callsCv_;
  int callsInFlight_ = 0;
};

}  // namespace manless
