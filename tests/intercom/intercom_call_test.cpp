// The call's life cycle on a stand-in WebRTC stack and stand-in sound card.
#include "intercom/intercom.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include "fake_peer.h"
#include "intercom/base64.h"
#include "intercom/gst_peer_connection.h"
#include "intercom/input_gain.h"
#include "intercom/opus_codec.h"
#include "manual_clock.h"
#include "test_files.h"
#include "tone_streams.h"

namespace manless::testing {
namespace {

using namespace std::chrono_literals;

// The count is cut to the vector's size, so a caller may pass a decoder's sample count without
// reading past the end.
int32_t PeakOf(const std::vector<int16_t>& v, size_t n) { return PeakMagnitude(v.data(), std::min(n, v.size())); }

const std::string kOffer = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";

// Counts device opens and can refuse them.
struct Devices {
  // Counts attempts, refused ones included, since it goes up before the errors are looked at. A
  // full engine start adds two: microphone and speaker.
  std::atomic<int> opens{0};
  std::atomic<int> micCloses{0};
  Error micErr, speakerErr;
  // Points at the speaker opened last but does not own it; the stream belongs to whoever called
  // the opener. Tests read it while their Intercom is still alive.
  RecordingSpeaker* speaker = nullptr;
  double micTone = 440;

  // A tone of amplitude 500 in buffers of 480 samples, 10 ms at 48 kHz. Counting the closes lets a
  // test see that a microphone opened before a failing speaker is given back.
  class ClosingMic : public ToneMic {
   public:
    ClosingMic(Devices& d, double f) : ToneMic(f, 500, 480, 48000), d_(d) {}
    Error Close() override {
      ++d_.micCloses;
      return {};
    }

   private:
    Devices& d_;
  };

  // The returned function keeps a pointer to this object, so Devices must outlive the Intercom
  // using it. In the fixture it does: devices_ is a member, while each test's Intercom is a local
  // that goes first.
  StreamOpener Opener() {
    return [this](int in, int out, int frames, double rate) -> Result<std::unique_ptr<Stream>> {
      ++opens;
      if (in > 0) {
        if (micErr) return {nullptr, micErr};
        return {std::make_unique<ClosingMic>(*this, micTone), {}};
      }
      if (speakerErr) return {nullptr, speakerErr};
      (void)out;
      auto s = std::make_unique<RecordingSpeaker>(static_cast<size_t>(frames), rate);
      speaker = s.get();
      return {std::move(s), {}};
    };
  }
};

class IntercomCall : public ::testing::Test {
 protected:
  IntercomCall() : logs_("CONTROL"), micLogs_("MICROPHONE") {}

  // `realStack`: GStreamer's webrtcbin on loopback instead of the stand-in.
  std::unique_ptr<Intercom> make(IntercomConfig cfg = {}, Clock* clock = nullptr, bool realStack = false) {
    // The options point into the fixture: its logs, its devices, its peer factory and the enabled_
    // flag, which is read whenever the callback is asked. With realStack set, newPeer is left
    // unset and the Intercom picks its own peer.
    IntercomOptions o;
    o.clock = clock;
    o.enabled = [this] { return enabled_.load(); };
    o.log = logs_.log();
    o.micLog = micLogs_.log();
    o.openStream = devices_.Opener();
    if (!realStack) o.newPeer = peers_.Factory();
    o.stunUrl = "";
    o.executor = executor_;
    return std::make_unique<Intercom>(cfg, std::move(o));
  }

  // Both conditions are needed. An empty status alone would let a test go on to its checks while
  // tasks of the old call are still counted as in flight.
  bool waitIdle(Intercom& ic) {
    return WaitUntil([&] { return ic.CallStatus().empty() && ic.CallsInFlight() == 0; });
  }

  // One Opus packet of `ms` of a tone, as the operator's browser sends it.
  static std::vector<std::vector<uint8_t>> tonePackets(double freq, int count, int16_t amplitude = 8000) {
    IntercomConfig cfg;
    auto [enc, err] = IntercomEncoder::Create(cfg);
    EXPECT_FALSE(err);
    std::vector<std::vector<uint8_t>> out;
    std::vector<int16_t> pcm(960);
    // The sample position runs on across packets to keep the sine unbroken. A 20 ms packet holds
    // 13.2 periods of 660 Hz, so starting each one at zero would make the phase jump by a fifth of
    // a period every time.
    size_t pos = 0;
    for (int i = 0; i < count; ++i) {
      for (auto& s : pcm) s = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * freq * static_cast<double>(pos++) / 48000));
      std::vector<uint8_t> pkt;
      pkt.reserve(1500);
      EXPECT_FALSE(enc->Encode(pcm.data(), 960, pkt));
      out.push_back(pkt);
    }
    return out;
  }

  // Sends the packets on `track` at the pace a browser does (20 ms each).
  static std::thread feed(std::shared_ptr<FakeRemoteTrack> track, std::vector<std::vector<uint8_t>> packets) {
    // The thread holds its own share of the track and its own packets, so neither depends on the
    // caller's variables. The caller has to join it: destroying a joinable std::thread terminates
    // the process.
    return std::thread([track, packets = std::move(packets)] {
      // The first packets may go out up to 40 ms early, then the pace is that of real time: 50
      // packets of 960 samples take about 960 ms.
      DevicePacer pace(48000, 40ms);
      for (const auto& p : packets) {
        pace.Pace(960);
        track->Push(p);
      }
    });
  }

  std::atomic<bool> enabled_{true};
  Executor* executor_ = nullptr;  // the process's when empty
  LogCapture logs_, micLogs_;
  Devices devices_;
  FakePeerFactory peers_;
};

TEST_F(IntercomCall, AnOfferIsAnsweredWithTheLocalDescriptionAndTheCallBecomesActive) {
  auto ic = make();
  auto [answer, err] = ic->intercomEventHandler(Base64Encode(kOffer));
  ASSERT_FALSE(err) << err;
  auto peer = peers_.Last();
  EXPECT_EQ(peer->Offer(), kOffer);
  // The answer is the peer's local description in base64, and it must already hold the gate's
  // candidates: the exchange has one round, so none can follow later.
  EXPECT_EQ(Base64Decode(answer).value, peer->LocalDescription());
  EXPECT_NE(peer->LocalDescription().find("a=candidate"), std::string::npos);
  EXPECT_EQ(ic->CallStatus(), "ongoing");
  EXPECT_TRUE(ic->Engine()->CallActive());
  EXPECT_TRUE(logs_.Has("Received Offer SDP (len: " + std::to_string(kOffer.size()) + ")"));
  EXPECT_TRUE(logs_.HasPrefix("Generated Answer SDP (len: "));
}

TEST_F(IntercomCall, ASecondOfferDuringACallIsRefusedAsBusyAndTheFirstGoesOn) {
  auto ic = make();
  ASSERT_FALSE(ic->intercomEventHandler(Base64Encode(kOffer)).err);
  auto first = peers_.Last();
  auto [answer, err] = ic->intercomEventHandler(Base64Encode(kOffer));
  EXPECT_EQ(err, "client busy");
  EXPECT_TRUE(answer.empty());
  // Still one peer made: the second offer is turned away before a session is built for it, so the
  // running call is not touched.
  EXPECT_EQ(peers_.Made(), 1u);
  EXPECT_FALSE(first->Closed());
  EXPECT_EQ(ic->CallStatus(), "ongoing");
  EXPECT_TRUE(ic->Engine()->CallActive());
}

TEST_F(IntercomCall, FailuresAfterTheSessionExistsEndTheCallAndFreeTheLine) {
  // The first two offers fail in decoding, at the space in "not " (index 3) and at the padding
  // that opens the second group of "YWJj=A==" (index 4). The others decode well and fail at a step
  // of the peer, which prepare arranges.
  struct Case {
    std::string name;
    std::string offer;
    std::function<void(FakePeer&)> prepare;
    std::string want;
  } cases[] = {
      {"not base64", "not base64!", nullptr, "failed to decode offer base64: illegal base64 data at input byte 3"},
      {"bad padding", "YWJj=A==", nullptr, "failed to decode offer base64: illegal base64 data at input byte 4"},
      {"remote description", Base64Encode(kOffer), [](FakePeer& p) { p.remoteErr = Err("offer has no audio section"); },
       "set remote desc failed: offer has no audio section"},
      {"answer", Base64Encode(kOffer), [](FakePeer& p) { p.answerErr = Err("no codec"); },
       "create answer failed: no codec"},
      {"local description", Base64Encode(kOffer), [](FakePeer& p) { p.localErr = Err("bad answer"); },
       "set local desc failed: bad answer"},
  };
  auto ic = make();
  for (const auto& c : cases) {
    // Set ahead of the offer because the handler makes the peer, and uses it, within the one call.
    peers_.prepare = c.prepare;
    auto [answer, err] = ic->intercomEventHandler(c.offer);
    EXPECT_EQ(err, c.want) << c.name;
    EXPECT_TRUE(answer.empty());
    ASSERT_TRUE(waitIdle(*ic)) << c.name;
    // Holds for the undecodable offers too: the session is made before the offer is decoded, so
    // even these failures leave a peer to close.
    EXPECT_TRUE(peers_.Last()->Closed()) << c.name;
    EXPECT_FALSE(ic->Engine()->CallActive()) << c.name;
  }
  EXPECT_TRUE(logs_.Has("Failed to decode offer base64: illegal base64 data at input byte 3"));
  EXPECT_TRUE(logs_.Has("SetRemoteDescription failed: offer has no audio section"));
  // The engine runs on, and a good offer now goes through.
  peers_.prepare = nullptr;
  EXPECT_FALSE(ic->intercomEventHandler(Base64Encode(kOffer)).err);
  // One microphone and one speaker for all six offers: a failed call leaves the engine and its
  // devices open for the next.
  EXPECT_EQ(devices_.opens.load(), 2);
}

TEST_F(IntercomCall, ASessionThatCannotBeSetUpLeavesTheLineFree) {
  auto ic = make();
  // Two different points of failure. Here the factory gives no peer at all, so there is nothing to
  // close; further down the peer exists but refuses the track, and then it has to be closed.
  // Neither may leave the line busy.
  peers_.createErr = Err("cannot create webrtcbin");
  EXPECT_EQ(ic->intercomEventHandler(Base64Encode(kOffer)).err, "cannot create webrtcbin");
  EXPECT_EQ(ic->CallStatus(), "");
  peers_.createErr = {};
  peers_.prepare = [](FakePeer& p) { p.trackErr = Err("track refused"); };
  EXPECT_EQ(ic->intercomEventHandler(Base64Encode(kOffer)).err, "track refused");
  EXPECT_TRUE(peers_.Last()->Closed());
  EXPECT_EQ(ic->CallStatus(), "");
  EXPECT_FALSE(ic->Engine()->CallActive());
}

TEST_F(IntercomCall, APeerThatGoesAwayEndsTheCallEmptiesTheQueuesAndANewCallIsAccepted) {
  struct Case {
    std::string name;
    std::function<void(FakePeer&)> goAway;
  } cases[] = {
      {"connection disconnected", [](FakePeer& p) { p.SetConnectionState(PeerConnectionState::Disconnected); }},
      {"connection failed", [](FakePeer& p) { p.SetConnectionState(PeerConnectionState::Failed); }},
      {"ICE failed", [](FakePeer& p) { p.SetIceState(IceConnectionState::Failed); }},
      {"ICE closed", [](FakePeer& p) { p.SetIceState(IceConnectionState::Closed); }},
  };
  auto ic = make();
  // All cases share one Intercom, so each accepted offer also proves that the call before it freed
  // the line.
  for (const auto& c : cases) {
    ASSERT_FALSE(ic->intercomEventHandler(Base64Encode(kOffer)).err) << c.name;
    auto peer = peers_.Last();
    peer->SetConnectionState(PeerConnectionState::Connected);
    // One 10 ms frame of operator audio. TryPush can be refused, hence the retries until the queue
    // takes it; the later check for an empty queue would prove little if nothing had ever been put
    // in.
    PcmFrame f(480, 3000);
    // Operator audio waiting for the speaker when the peer leaves.
    ASSERT_TRUE(WaitUntil([&] { return ic->Engine()->speakerFeed.TryPush(f); }));
    c.goAway(*peer);
    ASSERT_TRUE(waitIdle(*ic)) << c.name;
    EXPECT_TRUE(peer->Closed()) << c.name;
    EXPECT_FALSE(ic->Engine()->CallActive()) << c.name;
    // Anything left in the queues would be heard at the start of the next call.
    EXPECT_EQ(ic->Engine()->speakerFeed.Len(), 0u) << c.name;
    EXPECT_EQ(ic->Engine()->micBroadcast.Len(), 0u) << c.name;
  }
  // One clean-up for each of the four cases; a higher count would mean that a session was torn
  // down twice.
  EXPECT_EQ(logs_.Count("Intercom context done, cleaning up incoming session"), 4);
  EXPECT_TRUE(logs_.Has("PeerConnection state: disconnected"));
  EXPECT_TRUE(logs_.Has("ICE state: failed"));
  EXPECT_EQ(logs_.Count("Intercom send audio stream closed"), 4);
  ASSERT_FALSE(ic->intercomEventHandler(Base64Encode(kOffer)).err);
}

TEST_F(IntercomCall, ACallThatNeverConnectsIsEndedAtItsDeadlineAndTheLineFreed) {
  // An offer whose candidates never come (trickle ICE, mDNS names only): it
  // is answered, but the connection never comes up.
  ManualClock clock;
  auto ic = make({}, &clock);
  // Read before the offer is made. The manual clock stands still until it is advanced, so the
  // deadline worked out from this time is exact.
  const Clock::SteadyTime offered = clock.Now();
  ASSERT_FALSE(ic->intercomEventHandler(Base64Encode(kOffer)).err);
  auto peer = peers_.Last();
  peer->SetConnectionState(PeerConnectionState::Connecting);
  const Clock::SteadyTime deadline = offered + kCallConnectDeadline;
  // The call must already be waiting on the clock before time is moved. If the clock advanced
  // first, the wait would start from the later time and its deadline would lie further off.
  ASSERT_TRUE(clock.AwaitWait("intercom.connect_deadline", deadline, 30s));

  // One second short of the deadline the same wait must still stand and the line still be taken.
  clock.Advance(kCallConnectDeadline - 1s);
  ASSERT_TRUE(clock.AwaitWait("intercom.connect_deadline", deadline, 30s));
  EXPECT_EQ(ic->intercomEventHandler(Base64Encode(kOffer)).err, "client busy");

  // This brings the clock exactly to the deadline, so reaching it is enough to end the call.
  clock.Advance(1s);
  ASSERT_TRUE(waitIdle(*ic));
  EXPECT_TRUE(peer->Closed());
  EXPECT_FALSE(ic->Engine()->CallActive());
  EXPECT_TRUE(logs_.Has("Intercom call not connected after " +
                        std::to_string(std::chrono::milliseconds(kCallConnectDeadline).count()) + " ms, ending it"));
  EXPECT_FALSE(ic->intercomEventHandler(Base64Encode(kOffer)).err);  // the next operator gets the line
}

// A browser's offer with trickled candidates only: none in the offer, and
// none will come (the exchange has one round).
const std::string kOfferWithoutCandidates =
    "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "a=msid-semantic: WMS\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:Qv3x\r\na=ice-pwd:k2W9pX4mT7rB1cN8vZ5yL0hJ\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 3A:1F:5C:77:0B:9E:2D:44:81:C6:F0:13:AA:5B:7E:92:"
    "4C:08:D1:66:E3:29:BF:70:15:8A:C4:3D:92:E6:01:7B\r\n"
    "a=setup:actpass\r\na=mid:0\r\na=sendrecv\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n";

TEST_F(IntercomCall, OnTheRealStackAnOfferWithoutCandidatesFreesTheLineAtTheDeadline) {
  if (Error e = EnsureGStreamer()) GTEST_SKIP() << *e;
  ManualClock clock;
  auto ic = make({}, &clock, true);
  auto [answer, err] = ic->intercomEventHandler(Base64Encode(kOfferWithoutCandidates));
  ASSERT_FALSE(err) << err;
  // The gate's own candidates are in the answer although the offer brought none.
  EXPECT_NE(Base64Decode(answer).value.find("a=candidate"), std::string::npos);
  ASSERT_TRUE(clock.AwaitWait("intercom.connect_deadline", 30s));
  EXPECT_EQ(ic->intercomEventHandler(Base64Encode(kOfferWithoutCandidates)).err, "client busy");

  // The whole span can be taken in one step here, as the wait is known to be in place.
  clock.Advance(kCallConnectDeadline);
  ASSERT_TRUE(waitIdle(*ic));
  EXPECT_TRUE(logs_.HasPrefix("Intercom call not connected after "));
  EXPECT_FALSE(ic->intercomEventHandler(Base64Encode(kOfferWithoutCandidates)).err);
  EXPECT_EQ(ic->CallStatus(), "ongoing");
}

TEST_F(IntercomCall, ACallThatConnectsInTimeOutlastsTheDeadline) {
  ManualClock clock;
  auto ic = make({}, &clock);
  ASSERT_FALSE(ic->intercomEventHandler(Base64Encode(kOffer)).err);
  auto peer = peers_.Last();
  ASSERT_TRUE(clock.AwaitWait("intercom.connect_deadline", 30s));
  clock.Advance(kCallConnectDeadline - 1s);
  peer->SetConnectionState(PeerConnectionState::Connected);
  // The connection must have cancelled the wait before the clock jumps. Otherwise the jump could
  // reach the deadline first and end a call that had connected in time.
  ASSERT_TRUE(WaitUntil([&] { return !clock.Waiting("intercom.connect_deadline"); }));
  clock.Advance(10 * kCallConnectDeadline);
  EXPECT_EQ(ic->CallStatus(), "ongoing");
  EXPECT_FALSE(peer->Closed());
  EXPECT_FALSE(logs_.HasPrefix("Intercom call not connected"));
  // It ends as any call does.
  peer->SetConnectionState(PeerConnectionState::Disconnected);
  ASSERT_TRUE(waitIdle(*ic));
}

// The silence watchdog of a connected call: anything from the peer is life.
TEST(PeerSilenceWatch, ListenOnlyMutedAndBrieflyCutPeersStayConnectedASilentOneIsLost) {
  using Seconds = std::chrono::duration<double>;
  // lookAt is judged against the last entry of heardAt, or against the moment of connecting if
  // there is none. Last heard at 20.0 and looked at 27.5 is a gap of 7.5 s and not lost; 1.0 and
  // 11.0 make 10 s, which is. A gap equal to the window already counts as lost, as the 5.0 case
  // shows.
  struct Case {
    const char* name;
    std::chrono::milliseconds window;
    std::vector<double> heardAt;  // seconds after "connected"
    double lookAt;
    bool lost;
  } cases[] = {
      // RTCP receiver reports only, 5 s apart on average and at most 7.5 s.
      {"listen-only operator", kPeerSilenceDefault, {2.6, 10.1, 12.6, 20.0}, 27.5, false},
      // A muted track: RTP stops, RTCP goes on.
      {"muted track", kPeerSilenceDefault, {0.02, 0.04, 5.0, 12.4}, 19.9, false},
      {"a 2 s network gap", kPeerSilenceDefault, {1.0, 3.0, 3.02}, 3.5, false},
      {"nothing for the whole window", kPeerSilenceDefault, {1.0}, 11.0, true},
      {"nothing at all since connected", kPeerSilenceDefault, {}, 10.0, true},
      // A short window is raised to the 5 s browsers allow themselves.
      {"2 s asked: not lost after 4.9 s", 2000ms, {}, 4.9, false},
      {"2 s asked: lost after 5 s", 2000ms, {}, 5.0, true},
  };
  for (const Case& c : cases) {
    const Clock::SteadyTime connected = Clock::SteadyTime(std::chrono::hours(1));
    auto at = [&](double s) { return connected + std::chrono::duration_cast<Clock::Duration>(Seconds(s)); };
    PeerSilenceWatch watch(PeerSilenceWindow(c.window));
    // The watch is not armed until Start: a call still connecting is not judged by silence.
    EXPECT_FALSE(watch.Lost(at(c.lookAt))) << c.name << ": watched before connected";
    watch.Start(connected);
    for (double t : c.heardAt) {
      // Asked just before each sign of life is recorded, so the gaps between the entries are
      // tested as well as the last one: 2.6 to 10.1 is 7.5 s and must pass.
      EXPECT_FALSE(watch.Lost(at(t))) << c.name << " at " << t;
      watch.Heard(at(t));
    }
    EXPECT_EQ(watch.Lost(at(c.lookAt)), c.lost) << c.name;
  }
}

TEST_F(IntercomCall, TheOperatorsVoiceIsDecodedBufferedAndPlayedAndTheMicrophoneMutedMeanwhile) {
  IntercomConfig cfg;
  // The tone is sent at an amplitude of 4000, so a gain of 2 should bring about 8000 to the
  // speaker. The bound of 6000 below leaves room for losses in the codec and cannot be met without
  // the gain.
  cfg.OutputGain = 2;
  auto ic = make(cfg);
  ASSERT_FALSE(ic->intercomEventHandler(Base64Encode(kOffer)).err);
  auto peer = peers_.Last();
  peer->SetConnectionState(PeerConnectionState::Connected);
  auto track = peer->AddRemoteTrack("audio/opus");
  // 1 s of a 660 Hz tone in 20 ms packets.
  std::thread sender = feed(track, tonePackets(660, 50, 4000));

  // While the operator speaks, the gate sends silence.
  ASSERT_TRUE(WaitUntil([&] { return devices_.speaker->Snapshot().loudFrames >= 10; }));
  auto sent = peer->Track();
  // Counted only after ten loud frames have been played, when the operator is surely being heard.
  // The packet looked at is ten further on, clear of those encoded before the mute.
  const size_t before = sent->Count();
  ASSERT_TRUE(WaitUntil([&] { return sent->Count() >= before + 20; }));
  auto [dec, err] = IntercomDecoder::Create(IntercomConfig{});
  ASSERT_FALSE(err);
  // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can last, so the buffer fits
  // whatever is decoded.
  std::vector<int16_t> pcm(5760);
  auto packets = sent->Packets();
  auto [n, derr] = dec->Decode(packets[before + 10], pcm.data(), 5760);
  ASSERT_FALSE(derr);
  EXPECT_LT(PeakOf(pcm, n), 50);

  sender.join();
  // The 50 packets make 100 speaker frames of 10 ms. Waiting for 60 allows for some dropped under
  // load.
  ASSERT_TRUE(WaitUntil([&] { return devices_.speaker->Snapshot().loudFrames >= 60; }));
  auto heard = devices_.speaker->Snapshot();
  ToneReading tone = DominantTone(heard.loud, 48000);
  EXPECT_NEAR(tone.freq, 660, 3);
  EXPECT_GT(tone.share, 0.25);  // frames dropped under load break the phase, not the pitch
  // Played at twice the level it was sent at.
  EXPECT_GT(PeakOf(heard.loud, heard.loud.size()), 6000);
  EXPECT_TRUE(logs_.Has("Buffer filled, starting push to engine"));
}

TEST_F(IntercomCall, TheGateMicrophoneIsEncodedAndSentOnceTheOperatorIsQuiet) {
  auto ic = make();
  ASSERT_FALSE(ic->intercomEventHandler(Base64Encode(kOffer)).err);
  auto sent = peers_.Last()->Track();
  // The gain climbs from the start value (the full target) and holds: 150
  // frames (1.5 s) of the 440 Hz microphone tone.
  ASSERT_TRUE(WaitUntil([&] { return sent->Count() >= 150; }));
  auto [dec, err] = IntercomDecoder::Create(IntercomConfig{});
  ASSERT_FALSE(err);
  std::vector<int16_t> all, pcm(5760);
  auto packets = sent->Packets();
  // The first 50 packets are left out to let the gain settle. The other 100, of 480 samples each,
  // make 48000 samples: one second for the pitch measurement.
  for (size_t i = 50; i < 150; ++i) {
    EXPECT_LE(packets[i].size(), 480u);
    auto [n, derr] = dec->Decode(packets[i], pcm.data(), 5760);
    ASSERT_FALSE(derr);
    EXPECT_EQ(n, 480);
    all.insert(all.end(), pcm.begin(), pcm.begin() + n);
  }
  ToneReading tone = DominantTone(all, 48000);
  EXPECT_NEAR(tone.freq, 440, 3);
  // 500 from the microphone at a gain of 20.
  EXPECT_GT(PeakOf(all, all.size()), 7000);
}

TEST_F(IntercomCall, RemoteAudioIsPlayedOnlyFromAnOpusTrackAndOnlyOnceEightFramesAreBuffered) {
  auto ic = make();
  ASSERT_FALSE(ic->intercomEventHandler(Base64Encode(kOffer)).err);
  auto peer = peers_.Last();
  // This track carries valid Opus packets under another codec's name. Silence therefore shows that
  // the track was passed over for its type, not that its packets failed to decode.
  auto other = peer->AddRemoteTrack("audio/PCMU");
  for (auto& p : tonePackets(660, 20)) other->Push(p);
  // Three 20 ms packets: six frames, short of the eight that start playback.
  auto track = peer->AddRemoteTrack("audio/opus");
  for (auto& p : tonePackets(660, 3)) track->Push(p);
  ASSERT_TRUE(logs_.WaitFor("Buffering audio..."));
  // Thirty more speaker frames, about 300 ms, give wrongly released audio the time to be heard
  // before the call is ended.
  const uint64_t frames = devices_.speaker->Snapshot().frames;
  ASSERT_TRUE(WaitUntil([&] { return devices_.speaker->Snapshot().frames > frames + 30; }));
  peer->SetConnectionState(PeerConnectionState::Disconnected);
  ASSERT_TRUE(waitIdle(*ic));
  EXPECT_EQ(devices_.speaker->Snapshot().loudFrames, 0u);
  // One start for two tracks: the PCMU track never got a player.
  EXPECT_EQ(logs_.Count("Start playing remote audio (Engine Pushed)"), 1);
  EXPECT_FALSE(logs_.Has("Buffer filled, starting push to engine"));
  EXPECT_EQ(logs_.Count("Stop playing remote audio"), 1);
}

TEST_F(IntercomCall, UndecodablePacketsAreSkippedAndTheCallGoesOn) {
  auto ic = make();
  ASSERT_FALSE(ic->intercomEventHandler(Base64Encode(kOffer)).err);
  auto peer = peers_.Last();
  auto track = peer->AddRemoteTrack("audio/opus");
  track->Push({0xff, 0xff, 0xff});  // a code-3 packet of 63 frames: longer than Opus allows
  std::thread sender = feed(track, tonePackets(660, 20));
  // The 20 good packets hold 40 frames, so 20 loud ones can be reached only if decoding goes on
  // after the bad packet.
  ASSERT_TRUE(WaitUntil([&] { return devices_.speaker->Snapshot().loudFrames >= 20; }));
  sender.join();
  EXPECT_TRUE(logs_.HasPrefix("error decoding opus: "));
  EXPECT_EQ(ic->CallStatus(), "ongoing");
}

TEST_F(IntercomCall, WithTheFeatureOffNothingIsOpenedAndOffersAreRefused) {
  enabled_ = false;
  auto ic = make();
  ic->StartAtBoot();
  // Start-up, a direct engine start and an offer are each tried, since the feature switch has to
  // stop all three before a device is opened or a peer made.
  EXPECT_EQ(ic->StartAudioEngine(), "intercom disabled");
  EXPECT_EQ(ic->intercomEventHandler(Base64Encode(kOffer)).err, "intercom disabled");
  EXPECT_EQ(devices_.opens.load(), 0);
  EXPECT_EQ(peers_.Made(), 0u);
  EXPECT_EQ(ic->Engine(), nullptr);
}

TEST_F(IntercomCall, TheEngineOpensTheDevicesOnceAndAFailedOpenIsTriedAgain) {
  auto ic = make();
  devices_.micErr = Err("Invalid device");
  EXPECT_EQ(ic->StartAudioEngine(), "failed to open mic stream: Invalid device");
  EXPECT_EQ(ic->Engine(), nullptr);
  devices_.micErr = {};
  devices_.speakerErr = Err("Device unavailable");
  EXPECT_EQ(ic->StartAudioEngine(), "failed to open speaker stream: Device unavailable");
  // The one close belongs to the second attempt, where the microphone opened and the speaker then
  // failed. In the first attempt no microphone stream came into being.
  EXPECT_EQ(devices_.micCloses.load(), 1);
  EXPECT_EQ(ic->Engine(), nullptr);
  // A call tries again.
  devices_.speakerErr = {};
  const int before = devices_.opens.load();
  EXPECT_FALSE(ic->intercomEventHandler(Base64Encode(kOffer)).err);
  EXPECT_FALSE(ic->StartAudioEngine());
  // Two opens for the offer and none for the StartAudioEngine after it: with the engine running,
  // that call succeeds without touching the devices.
  EXPECT_EQ(devices_.opens.load(), before + 2);
}

TEST_F(IntercomCall, StartUpLogsWhatFailedAndGoesOn) {
  devices_.micErr = Err("Invalid device");
  auto ic = make();
  // Start-up hands no error back to its caller; the log is where a failed device shows.
  ic->StartAtBoot();
  EXPECT_TRUE(logs_.Has("Failed to start audio engine: failed to open mic stream: Invalid device"));
  EXPECT_TRUE(micLogs_.Has("Microphone Initialized"));
  EXPECT_TRUE(micLogs_.Has("Starting Persistent Audio Engine (Separate Streams)..."));
}

}  // namespace
}  // namespace manless::testing

namespace manless::testing {
namespace {

// The call's tasks and the engine's loops run on the executor handed in:
// closing it ends a running call (nobody else would) instead of waiting
// forever, and the intercom can still be taken down afterwards.
TEST_F(IntercomCall, ClosingTheExecutorEndsARunningCall) {
  // Declared before the Intercom, so it is destroyed after it even when an ASSERT leaves the test
  // early.
  Executor executor;
  executor_ = &executor;
  auto ic = make();
  ASSERT_FALSE(ic->intercomEventHandler(Base64Encode(kOffer)).err);
  auto peer = peers_.Last();
  auto track = peer->AddRemoteTrack("audio/opus");
  // One packet is enough to get the playback task going. The log line is awaited so that the
  // executor is closed with that task running and not still queued.
  track->Push(tonePackets(660, 1)[0]);
  ASSERT_TRUE(logs_.WaitFor("Start playing remote audio (Engine Pushed)"));
  // Closed from another thread, so that a Close that waits for the call shows up as a timeout
  // below instead of blocking the test at this line.
  auto closed = std::async(std::launch::async, [&] { executor.Close(); });
  EXPECT_EQ(closed.wait_for(10s), std::future_status::ready) << "the executor waits for the call";
  EXPECT_TRUE(waitIdle(*ic));
  EXPECT_TRUE(peer->Closed());
  EXPECT_TRUE(logs_.Has("Intercom context done, cleaning up incoming session"));
  // Taken down explicitly while the closed executor still exists: the teardown must not need any
  // task to run on it.
  ic.reset();
}

TEST_F(IntercomCall, AClosedExecutorFailsTheEngineStartAtStartUp) {
  Executor executor;
  // Closed before the Intercom exists, so the audio loops cannot be posted. The start must then
  // fail with an error and leave no half-started engine behind.
  executor.Close();
  executor_ = &executor;
  auto ic = make();
  ic->StartAtBoot();
  EXPECT_TRUE(logs_.Has("Failed to start audio engine: cannot start the audio threads"));
  EXPECT_EQ(ic->Engine(), nullptr);
}

}  // namespace
}  // namespace manless::testing
