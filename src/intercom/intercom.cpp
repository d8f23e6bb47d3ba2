/*
 * Runs the intercom call from the operator's offer to the final clean-up. AcceptCall claims the
 * single call state, builds the peer connection and its sender, posts cleanUp and then does the
 * SDP exchange. Microphone frames go from the engine through gain and Opus to the local track;
 * remote packets are decoded, cut into pool frames, queued and pushed to the engine's speaker
 * feed. One stop source per call ties these tasks together: whoever ends the call requests the
 * stop, and cleanUp waits for the tasks and frees the line. The audio engine outlives the calls
 * and is shared by them.
 */
#include "intercom/intercom.h"

#include <algorithm>
#include <vector>

#include "foundation/build_defaults.h"
#include "foundation/config.h"
#include "foundation/strings.h"
#include "foundation/executor.h"
#include "intercom/base64.h"
#include "intercom/blocking_job.h"
#include "intercom/gst_peer_connection.h"
#include "intercom/input_gain.h"

namespace manless {

namespace {
// Microphone muting after the last loud speaker frame, and the gain's climb
// back per frame afterwards.
constexpr auto kInputGainHold = std::chrono::milliseconds(250);
// From silence a gain of 1 is back after five frames: 0.2, 0.4, 0.6, 0.8, 1.
constexpr float kInputGainStep = 0.2f;
// Remote audio: queue between decoding and playback, and the frames it must
// hold before playback starts (80 ms at the defaults).
constexpr size_t kRemoteQueueFrames = 20;
// 80 ms over 8 frames is 10 ms each, so the queue's 20 frames hold 200 ms. The threshold must not
// exceed the queue size, or the fill it waits for cannot be reached.
constexpr size_t kPrebufferFrames = 8;
// The longest Opus packet lasts 120 ms.
constexpr int kMaxOpusPacketMs = 120;

// Disconnected counts as the end although ICE could still recover from it, so a short loss of the
// path also ends the call.
bool endsCall(IceConnectionState s) {
  return s == IceConnectionState::Disconnected || s == IceConnectionState::Failed || s == IceConnectionState::Closed;
}
bool endsCall(PeerConnectionState s) {
  return s == PeerConnectionState::Disconnected || s == PeerConnectionState::Failed ||
         s == PeerConnectionState::Closed;
}
}  // namespace

// ---- call state ----

bool CallState::Begin(std::function<void()> cancel) {
  std::lock_guard<std::mutex> l(mu_);
  // The status is the claim. It stays "ongoing" until Reset, so a second offer is refused even
  // while the first call is still being cleaned up.
  if (status_ == "ongoing") return false;
  callID_ = "incoming-call";
  status_ = "ongoing";
  cancel_ = std::move(cancel);
  return true;
}

void CallState::RequestStop() {
  std::lock_guard<std::mutex> l(mu_);
  // Runs under mu_, which is not recursive, so the cancel function must not call back into
  // CallState. Repeated requests do no harm, as a second request_stop on the same source has no
  // effect.
  if (cancel_) cancel_();
}

void CallState::Reset() {
  std::lock_guard<std::mutex> l(mu_);
  callID_.clear();
  status_.clear();
  cancel_ = nullptr;
}

std::string CallState::CallID() const {
  std::lock_guard<std::mutex> l(mu_);
  return callID_;
}

std::string CallState::Status() const {
  std::lock_guard<std::mutex> l(mu_);
  return status_;
}

// ---- one call ----

struct Intercom::Call {
  // Copies of a stop_source share one stop state, so the copy kept in CallState and those in the
  // call's tasks end the same call.
  std::stop_source stop;
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<LocalTrack> track;
  std::unique_ptr<IntercomEncoder> encoder;
  std::shared_ptr<BlockingJob> sender;  // waited for by the clean-up before the connection closes

  Clock::SteadyTime started;  // when the offer came

  // Guards `connected`, `closing` and `players`. The fields above are set before the tasks that
  // read them are posted.
  std::mutex mu;
  std::condition_variable_any cv;                // `connected` and the call's end
  bool connected = false;                        // the connection reached "connected" once
  bool closing = false;                          // no new playback once the connection is closed
  std::vector<std::shared_ptr<BlockingJob>> players;  // one per remote Opus track
};

namespace {
// A call's task on the blocking lane ends the call when the executor closes,
// so that closing never waits for a call nobody ends.
template <typename Fn>
std::shared_ptr<BlockingJob> postCallTask(Executor& executor, std::stop_source callStop, Fn fn) {
  // Returns null when the executor takes no more work, which callers must check. If the executor
  // is already stopping when the task starts, the callback runs at once and `fn` begins with its
  // call stopped. The callback is removed when `fn` returns.
  return BlockingJob::Post(executor, [callStop, fn = std::move(fn)](std::stop_token executorStop) mutable {
    std::stop_callback endCall(executorStop, [&callStop] { callStop.request_stop(); });
    fn();
  });
}
}  // namespace

// ---- intercom ----

Intercom::Intercom(const IntercomConfig& cfg, IntercomOptions opts)
    : cfg_(cfg),
      opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : SystemClock()),
      executor_(opts_.executor ? *opts_.executor : ProcessExecutor()),
      log_(opts_.log ? opts_.log : LoggerSync::NewSync("CONTROL", true)),
      micLog_(opts_.micLog),
      pool_(cfg.FrameSize) {
  // Settled before the stream opener below, which is given this logger.
  if (!micLog_) {
    micLog_ = LoggerSync::NewSync("MICROPHONE", false);
    ownMicLog_ = true;
  }
  if (!opts_.openStream) {
    opts_.openStream = PortAudioOpener(micLog_, opts_.audioDevice);
    usesPortAudio_ = true;
  }
  if (!opts_.newPeer) {
    opts_.newPeer = GstPeerFactory(
        log_, std::chrono::duration_cast<std::chrono::milliseconds>(PeerSilenceWindow(opts_.peerSilence)), executor_,
        clock_);
    if (!opts_.prepareStack) opts_.prepareStack = EnsureGStreamer;
  }
  // From here on the option holds a value, which intercomEventHandler relies on when it
  // dereferences it. An empty string is kept as it is.
  if (!opts_.stunUrl) opts_.stunUrl = kDefaultStunUrl;
}

Intercom::~Intercom() {
  // The call's tasks use `this` and a plain pointer to the engine, so the order is fixed: stop the
  // call, wait until the clean-ups are finished, and only then destroy the engine.
  state_.RequestStop();
  {
    std::unique_lock<std::mutex> l(callsMu_);
    callsCv_.wait(l, [&] { return callsInFlight_ == 0; });
  }
  std::lock_guard<std::mutex> l(engineMu_);
  engine_.store(nullptr);
  ownedEngine_.reset();
}

int Intercom::CallsInFlight() const {
  std::lock_guard<std::mutex> l(callsMu_);
  return callsInFlight_;
}

void Intercom::StartAtBoot() {
  if (!opts_.enabled || !opts_.enabled()) return;
  if (Error e = Initialize()) log_->Error("Failed to initialize microphone: " + *e);
  if (Error e = StartAudioEngine()) log_->Errorf("Failed to start audio engine: %v", e);
  // Loading the WebRTC stack takes a while (plugin registry, DTLS key):
  // done beside start-up, so the first call answers quickly.
  if (opts_.prepareStack) {
    (void)executor_.PostBlocking([prepare = opts_.prepareStack, log = log_](std::stop_token) {
      // Works on copies of the function and the logger instead of `this`, so the destructor does
      // not have to wait for it.
      if (Error e = prepare()) log->Errorf("Failed to prepare the WebRTC stack: %v", e);
    });
  }
}

Error Intercom::Initialize() {
  // Only the logger made by the constructor gets file output; one passed in by the caller keeps
  // its own settings.
  if (ownMicLog_) micLog_->SetWriteFilesEnable(GlobalValues().GlobalLogPath, GlobalValues().GlobalGateID);
  if (!usesPortAudio_) {
    micLog_->Info("Microphone Initialized");
    return {};
  }
  return InitializePortAudio(*micLog_);
}

Error Intercom::StartAudioEngine() {
  if (!opts_.enabled || !opts_.enabled()) return Err("intercom disabled");
  // Serialised: the controller's start and a first call may both get here.
  std::lock_guard<std::mutex> l(engineMu_);
  if (ownedEngine_) return {};
  micLog_->Info("Starting Persistent Audio Engine (Separate Streams)...");
  const int frames = PcmFrameSamples(cfg_);
  auto [mic, micErr] = opts_.openStream(cfg_.Channels, 0, frames, cfg_.SampleRate);
  if (micErr) return Err(Sprintf("failed to open mic stream: %v", micErr));
  auto [speaker, spkErr] = opts_.openStream(0, cfg_.Channels, frames, cfg_.SampleRate);
  // The microphone is already open at this point and has to be closed before giving up.
  if (spkErr) {
    (void)mic->Close();
    return Err(Sprintf("failed to open speaker stream: %v", spkErr));
  }
  auto engine =
      std::make_unique<AudioEngine>(cfg_, pool_, std::move(mic), std::move(speaker), micLog_, clock_, executor_);
  // On failure nothing has been published and the local pointer destroys the engine, so a later
  // call can try again from the start.
  if (Error e = engine->Start()) return e;
  ownedEngine_ = std::move(engine);
  // Published only after a successful start, because Engine() reads the pointer without the lock.
  // It is not replaced before the destructor, so a call may keep the pointer for its whole length.
  engine_.store(ownedEngine_.get());
  return {};
}

Result<std::string> Intercom::intercomEventHandler(const std::string& offerBase64) {
  PeerConfig pc;
  if (!opts_.stunUrl->empty()) pc.IceServers.push_back(*opts_.stunUrl);
  pc.GatheringTimeout = opts_.gatheringTimeout;
  return AcceptCall(offerBase64, pc);
}

// Until cleanUp is posted, a failure must release the call state here. After that, a failure only
// requests the stop and cleanUp releases everything, so the status may read "ongoing" for a moment
// after an error was returned.
Result<std::string> Intercom::AcceptCall(const std::string& offerBase64, const PeerConfig& peerConfig) {
  if (!opts_.enabled || !opts_.enabled()) return {"", Err("intercom disabled")};
  // Makes up for an engine that was not started at boot or failed to start then.
  if (!Engine()) {
    if (Error e = StartAudioEngine()) return {"", e};
  }

  auto call = std::make_shared<Call>();
  call->started = clock_.Now();
  if (!state_.Begin([src = call->stop]() mutable { src.request_stop(); })) {
    call->stop.request_stop();
    return {"", Err("client busy")};
  }
  auto [pc, setupErr] = setupSession(call, peerConfig);
  if (setupErr) {
    state_.Reset();
    call->stop.request_stop();
    return {"", setupErr};
  }
  call->pc = pc;
  Engine()->SetCallActive(true);

  {
    // Counted before posting, since cleanUp ends by taking the count down again.
    std::lock_guard<std::mutex> l(callsMu_);
    ++callsInFlight_;
  }
  // The call's clean-up waits for its end on the blocking lane.
  if (!executor_.PostBlocking([this, call](std::stop_token) { cleanUp(call); })) {
    // cleanUp runs on this thread here; without the stop requested first it would sit out the
    // connect deadline.
    call->stop.request_stop();
    cleanUp(call);
    return {"", Err("cannot start the call: shutting down")};
  }
  auto fail = [&](std::string text) -> Result<std::string> {
    call->stop.request_stop();
    return {"", Err(std::move(text))};
  };

  auto [offer, decodeErr] = Base64Decode(offerBase64);
  if (decodeErr) {
    log_->Errorf("Failed to decode offer base64: %v", decodeErr);
    return fail(Sprintf("failed to decode offer base64: %v", decodeErr));
  }
  log_->Infof("Received Offer SDP (len: %d)", offer.size());

  if (Error e = pc->SetRemoteDescription(offer)) {
    log_->Errorf("SetRemoteDescription failed: %v", LogSafe(*e));
    return fail(Sprintf("set remote desc failed: %v", e));
  }
  auto [answer, answerErr] = pc->CreateAnswer();
  if (answerErr) return fail(Sprintf("create answer failed: %v", answerErr));
  if (Error e = pc->SetLocalDescription(answer)) return fail(Sprintf("set local desc failed: %v", e));

  if (!pc->WaitGatheringComplete(peerConfig.GatheringTimeout)) {
    log_->Warnf("ICE gathering not complete after %d ms, answering with the candidates found so far",
                static_cast<int64_t>(peerConfig.GatheringTimeout.count()));
  }
  // Read back after gathering because the candidates travel inside the answer; the text from
  // CreateAnswer was made before they were collected.
  const std::string local = pc->LocalDescription();
  if (local.empty()) return fail("no local description");
  log_->Infof("Generated Answer SDP (len: %d)", local.size());
  return {Base64Encode(local), {}};
}

// Encoder and track are stored in the call before the sender is posted, because the sender uses
// both without checking them. An error after the connection exists closes it before returning.
Result<std::shared_ptr<PeerConnection>> Intercom::setupSession(const std::shared_ptr<Call>& call,
                                                               const PeerConfig& peerConfig) {
  auto [encoder, encErr] = IntercomEncoder::Create(cfg_);
  if (encErr) return {nullptr, Err(Sprintf("opus encoder: %v", encErr))};
  call->encoder = std::move(encoder);

  auto [pc, pcErr] = opts_.newPeer(peerConfig);
  if (pcErr) return {nullptr, pcErr};
  auto [track, trackErr] = pc->AddTrack("audio/opus", std::max(cfg_.Channels, 1), "audio", "intercom");
  if (trackErr) {
    (void)pc->Close();
    return {nullptr, trackErr};
  }
  call->track = track;

  // The call owns the connection and the connection holds these callbacks, so strong pointers in
  // them would form a cycle that keeps both alive.
  std::weak_ptr<PeerConnection> weakPc = pc;
  std::weak_ptr<Call> weakCall = call;
  pc->OnIceConnectionStateChange([this, weakPc](IceConnectionState s) {
    log_->Infof("ICE state: %s", StateName(s));
    if (!endsCall(s)) return;
    // This only closes the connection; stopping the call is left to the connection state handler
    // below.
    if (auto p = weakPc.lock()) (void)p->Close();
  });
  pc->OnConnectionStateChange([this, weakCall](PeerConnectionState s) {
    log_->Infof("PeerConnection state: %s", StateName(s));
    if (s == PeerConnectionState::Connected) {
      if (auto c = weakCall.lock()) {
        {
          std::lock_guard<std::mutex> l(c->mu);
          c->connected = true;
        }
        c->cv.notify_all();
      }
    }
    if (endsCall(s)) state_.RequestStop();
  });
  pc->OnTrack([this, weakCall](std::shared_ptr<RemoteTrack> t) {
    if (t->CodecMimeType() != "audio/opus") return;
    auto c = weakCall.lock();
    if (!c) return;
    std::lock_guard<std::mutex> l(c->mu);
    // Checked under the same lock under which cleanUp sets it, so a track either gets its player
    // into the list cleanUp waits for or gets none.
    if (c->closing) return;
    auto player = postCallTask(executor_, c->stop, [this, c, t] { playRemoteTrack(c, t); });
    if (!player) {
      log_->Error("cannot start remote audio playback: shutting down");
      return;
    }
    c->players.push_back(std::move(player));
  });

  call->sender = postCallTask(executor_, call->stop, [this, call] { startSendAudio(call); });
  if (!call->sender) {
    (void)pc->Close();
    return {nullptr, Err("cannot start the audio sender: shutting down")};
  }
  return {pc, {}};
}

// Waits for the call's end, then takes it apart in a fixed order: sender, connection, players,
// leftover frames, call state. It occupies a blocking-lane task for the whole call.
void Intercom::cleanUp(std::shared_ptr<Call> call) {
  {
    std::stop_token stop = call->stop.get_token();
    std::unique_lock<std::mutex> l(call->mu);
    // The only other ways out are the connection's own state changes, which
    // a peer that never connects may never bring: the line would stay busy.
    const bool connected = clock_.WaitUntil("intercom.connect_deadline", l, call->cv, stop,
                                            call->started + opts_.connectDeadline, [&] { return call->connected; });
    // The wait also gives false when the call was stopped, so only an unstopped call has really
    // missed its deadline. The deadline counts from the offer, not from the start of this task.
    if (!connected && !stop.stop_requested()) {
      l.unlock();
      log_->Warnf("Intercom call not connected after %d ms, ending it",
                  static_cast<int64_t>(opts_.connectDeadline.count()));
      call->stop.request_stop();
      l.lock();
    }
    // The predicate is constantly false, so only the stop ends this wait; after a missed deadline
    // it is already requested and the wait returns at once.
    call->cv.wait(l, stop, [] { return false; });
  }
  log_->Info("Intercom context done, cleaning up incoming session");
  AudioEngine* engine = Engine();
  engine->SetCallActive(false);
  engine->micBroadcast.Drain(pool_);
  engine->speakerFeed.Drain(pool_);

  // The sender leaves first, so no sample is written to a closed track.
  if (call->sender) call->sender->Wait();
  // Has to come before waiting for the players: their readers may be blocked in ReadRTP, and
  // closing the connection is what ends that stream.
  if (call->pc) (void)call->pc->Close();
  std::vector<std::shared_ptr<BlockingJob>> players;
  {
    std::lock_guard<std::mutex> l(call->mu);
    call->closing = true;
    // Taken out under the lock but waited for without it, so a late OnTrack can still get the lock
    // and see `closing`.
    players.swap(call->players);
  }
  for (auto& p : players) p->Wait();
  // Frames handed over while the call was ending must not open the next one.
  engine->micBroadcast.Drain(pool_);
  engine->speakerFeed.Drain(pool_);

  // The line is freed before the count drops. Once callEnded has run, the destructor may go on, so
  // nothing after it may touch this object.
  state_.Reset();
  callEnded();
}

void Intercom::callEnded() {
  std::lock_guard<std::mutex> l(callsMu_);
  --callsInFlight_;
  // Notified with the lock held, so the destructor cannot wake, see zero and destroy the condition
  // variable while it is still in use here.
  callsCv_.notify_all();
}

void Intercom::startSendAudio(const std::shared_ptr<Call>& call) {
  log_->Info("Intercom send audio stream started");
  std::stop_token stop = call->stop.get_token();
  AudioEngine* engine = Engine();
  const int samples = PcmFrameSamples(cfg_);
  // The frame length covers all channels while the encoder wants samples per channel: 960 samples
  // in stereo are 480 each.
  const int perChannel = samples / std::max(cfg_.Channels, 1);
  std::vector<uint8_t> packet;
  packet.reserve(static_cast<size_t>(samples));  // at most FrameSize bytes per packet
  while (!stop.stop_requested()) {
    std::optional<PcmFrame> f = engine->micBroadcast.Pop(stop);
    if (!f) break;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.WallNow().time_since_epoch()).count();
    // Uses wall time because the speaker's last loud frame is stamped in Unix time. If that was
    // 100 ms ago the gain is 0; at 250 ms it starts to climb from the stored value.
    const float gain = computeInputGain(engine->lastSpeakerActiveTime.load(), kInputGainHold,
                                        engine->currentInputGain.load(), cfg_.InputGain, kInputGainStep, now);
    engine->currentInputGain.store(gain);
    // A muted frame is still encoded and sent as silence, so the outgoing stream has no gap while
    // the operator speaks.
    if (gain <= 0) {
      std::fill(f->begin(), f->end(), int16_t{0});
    } else {
      ApplyGain(f->data(), f->size(), gain);
    }
    Error encErr = call->encoder->Encode(f->data(), perChannel, packet);
    // Returned before the error check, so a failed encode does not cost the pool a buffer.
    pool_.Put(std::move(*f));
    if (encErr) continue;
    (void)call->track->WriteSample(packet, cfg_.OpusWriteDuration);
  }
  log_->Info("Intercom send audio stream closed");
}

void Intercom::playRemoteTrack(std::shared_ptr<Call> call, std::shared_ptr<RemoteTrack> track) {
  std::stop_token stop = call->stop.get_token();
  auto [decoder, decErr] = IntercomDecoder::Create(cfg_);
  if (decErr) {
    log_->Errorf("failed to create opus decoder: %v", decErr);
    return;
  }
  log_->Info("Start playing remote audio (Engine Pushed)");
  FrameQueue remote(kRemoteQueueFrames);
  auto& dec = *decoder;  // a structured binding cannot be captured by every compiler
  // The reader borrows the decoder, the track and the queue from this stack frame, so past this
  // point the function must not return before reader->Wait().
  auto reader = postCallTask(executor_, call->stop, [&] { readAndDecodeLoop(stop, *track, dec, remote); });
  if (!reader) {
    log_->Error("cannot start remote audio playback: shutting down");
    return;
  }
  if (waitForBufferFill(stop, remote, kPrebufferFrames)) {
    log_->Info("Buffer filled, starting push to engine");
    pushToEngineLoop(stop, remote);
  }
  remote.Drain(pool_);
  // The reader ends when the connection closes (end of its stream).
  reader->Wait();
  // The reader may have queued more frames after the first drain; now that it has ended, these are
  // the last.
  remote.Drain(pool_);
  log_->Info("Stop playing remote audio");
}

void Intercom::readAndDecodeLoop(std::stop_token stop, RemoteTrack& track, IntercomDecoder& decoder,
                                 FrameQueue& queue) {
  const int channels = std::max(cfg_.Channels, 1);
  // Room for the longest packet: at 48000 Hz this is 48000 * 120 / 1000 = 5760 samples per
  // channel.
  const int maxPerChannel = std::max(cfg_.SampleRate, 8000) * kMaxOpusPacketMs / 1000;
  std::vector<int16_t> pcm(static_cast<size_t>(maxPerChannel * channels));
  RtpPacket packet;
  while (!stop.stop_requested()) {
    if (Error e = track.ReadRTP(packet)) {
      // The end of the stream and errors after a stop belong to a normal hang-up and are not
      // logged.
      if (*e != kEndOfStream && !stop.stop_requested()) log_->Errorf("error reading rtp: %v", LogSafe(*e));
      break;
    }
    auto [n, err] = decoder.Decode(packet.Payload, pcm.data(), maxPerChannel);
    if (err) {
      log_->Errorf("error decoding opus: %v", err);
      // One bad packet is skipped and reading goes on, whereas a read error ends the loop.
      continue;
    }
    const size_t total = static_cast<size_t>(n) * static_cast<size_t>(channels);
    ApplyGain(pcm.data(), total, cfg_.OutputGain);
    if (!chunkAndPush(stop, pcm.data(), total, queue)) break;
  }
  // Reached on every way out of the loop, so the playing side learns that no more frames will
  // come.
  queue.Close();
}

// Cuts decoded audio into pool frames. With frames of 480 samples, 1200 samples give 480, 480 and
// 240 padded with 240 zeros. False means the call was stopped; dropped frames still give true.
bool Intercom::chunkAndPush(std::stop_token stop, const int16_t* samples, size_t n, FrameQueue& queue) {
  const size_t frame = pool_.FrameSamples();
  for (size_t off = 0; off < n; off += frame) {
    const size_t len = std::min(frame, n - off);
    PcmFrame b = pool_.Get();
    const size_t copied = std::min(len, b.size());
    std::copy_n(samples + off, copied, b.begin());
    // A short last piece must not carry what the buffer held before.
    std::fill(b.begin() + static_cast<std::ptrdiff_t>(copied), b.end(), int16_t{0});
    if (stop.stop_requested()) {
      pool_.Put(std::move(b));
      return false;
    }
    // When the queue is full the newest frame is dropped and its buffer goes back to the pool, so
    // a slow speaker does not hold up reading from the network.
    if (!queue.TryPush(b)) pool_.Put(std::move(b));
  }
  return true;
}

bool Intercom::waitForBufferFill(std::stop_token stop, FrameQueue& queue, size_t threshold) {
  log_->Info("Buffering audio...");
  return queue.WaitLen(threshold, stop);
}

void Intercom::pushToEngineLoop(std::stop_token stop, FrameQueue& queue) {
  AudioEngine* engine = Engine();
  while (true) {
    std::optional<PcmFrame> f = queue.Pop(stop);
    if (!f) {
      // Without a stop there is nothing to drain here, and playRemoteTrack drains the queue again
      // anyway.
      if (stop.stop_requested()) queue.Drain(pool_);
      return;
    }
    // A full speaker feed drops the frame instead of waiting, and the buffer is returned to the
    // pool.
    if (!engine->speakerFeed.TryPush(*f)) pool_.Put(std::move(*f));
  }
}

}  // namespace manless
