#include "intercom/gst_peer_connection.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "foundation/strings.h"
#include "intercom/blocking_job.h"
#include "intercom/call_watch.h"
#include "intercom/sdp_offer.h"

namespace manless {

namespace {

// Set while one of our own GStreamer callbacks runs on a GStreamer thread:
// a Close from there must not wait for the teardown it starts.
thread_local bool tlInGstCallback = false;

struct InCallback {
  bool prev;
  InCallback() : prev(tlInGstCallback) { tlInGstCallback = true; }
  ~InCallback() { tlInGstCallback = prev; }
};

std::string gerrorText(GError* e) { return e && e->message ? std::string(e->message) : std::string("unknown error"); }

// A webrtcbin promise that can be waited for with a time-out: a stack that
// never answers must not hold the signalling request forever.
class Reply {
 public:
  Reply() : promise_(gst_promise_new_with_change_func(&Reply::changed, this, nullptr)) {}
  ~Reply() { gst_promise_unref(promise_); }
  GstPromise* get() { return promise_; }

  // Nothing, or the reply's error.
  Error Wait(const char* what, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, timeout, [&] { return done_; })) {
      l.unlock();
      gst_promise_interrupt(promise_);
      l.lock();
      cv_.wait(l, [&] { return done_; });
      return Err(std::string(what) + ": no reply");
    }
    if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED) return Err(std::string(what) + ": no reply");
    const GstStructure* reply = gst_promise_get_reply(promise_);
    if (reply && gst_structure_has_field(reply, "error")) {
      GError* e = nullptr;
      gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
      std::string t = gerrorText(e);
      if (e) g_error_free(e);
      return Err(t);
    }
    return {};
  }

 private:
  static void changed(GstPromise*, gpointer data) {
    auto* self = static_cast<Reply*>(data);
    // Notified under the lock: once the waiter sees done_ it returns and the
    // Reply (on its stack) is gone, so nothing may touch it after the unlock.
    std::lock_guard<std::mutex> l(self->mu_);
    self->done_ = true;
    self->cv_.notify_all();
  }

  GstPromise* promise_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

std::string sdpText(const GstSDPMessage* sdp) {
  gchar* t = gst_sdp_message_as_text(sdp);
  std::string s = t ? t : "";
  g_free(t);
  return s;
}

IceConnectionState iceState(GstWebRTCICEConnectionState s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return IceConnectionState::Checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return IceConnectionState::Connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return IceConnectionState::Completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return IceConnectionState::Failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return IceConnectionState::Disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return IceConnectionState::Closed;
    default: return IceConnectionState::New;
  }
}

PeerConnectionState peerState(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerConnectionState::Closed;
    default: return PeerConnectionState::New;
  }
}

// "stun:host:port" (the WebRTC form) as webrtcbin wants it: "stun://host:port".
std::string stunForGst(const std::string& url) {
  if (url.rfind("stun://", 0) == 0) return url;
  if (url.rfind("stun:", 0) == 0) return "stun://" + url.substr(5);
  return "";
}

class GstRemoteTrack : public RemoteTrack {
 public:
  GstRemoteTrack(GstElement* sink, std::string mime) : sink_(GST_ELEMENT(gst_object_ref(sink))), mime_(std::move(mime)) {}
  ~GstRemoteTrack() override { gst_object_unref(sink_); }
  std::string CodecMimeType() const override { return mime_; }
  Error ReadRTP(RtpPacket& out) override {
    GstSample* s = gst_app_sink_pull_sample(GST_APP_SINK(sink_));
    if (!s) return Err(kEndOfStream);
    GstBuffer* b = gst_sample_get_buffer(s);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    Error e;
    if (b && gst_rtp_buffer_map(b, GST_MAP_READ, &rtp)) {
      out.PayloadType = gst_rtp_buffer_get_payload_type(&rtp);
      out.SequenceNumber = gst_rtp_buffer_get_seq(&rtp);
      out.Timestamp = gst_rtp_buffer_get_timestamp(&rtp);
      const auto* p = static_cast<const uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
      out.Payload.assign(p, p + gst_rtp_buffer_get_payload_len(&rtp));
      gst_rtp_buffer_unmap(&rtp);
    } else {
      e = Err("invalid RTP packet");
    }
    gst_sample_unref(s);
    return e;
  }

 private:
  GstElement* sink_;
  std::string mime_;
};

class GstPeer;

class GstLocalTrack : public LocalTrack {
 public:
  explicit GstLocalTrack(GstPeer* peer) : peer_(peer) {}
  Error WriteSample(std::span<const uint8_t> payload, std::chrono::nanoseconds duration) override;

 private:
  GstPeer* peer_;  // the peer connection owns the track's pipeline and outlives the call's use of it
};

class GstPeer : public PeerConnection {
 public:
  GstPeer(Logger log, std::chrono::milliseconds silence, Executor& executor, Clock& clock)
      : log_(std::move(log)), watch_(silence), executor_(executor), clock_(clock) {}
  ~GstPeer() override {
    (void)Close();
    if (control_) control_->Wait();
    // Nothing left to do when the control task tore the pipeline down; it
    // has not when the executor dropped the task unrun.
    teardown();
  }

  Error Init(const PeerConfig& cfg) {
    pipeline_ = gst_pipeline_new(nullptr);
    if (!pipeline_) return Err("cannot create the WebRTC pipeline");
    gst_object_ref_sink(pipeline_);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!webrtc_) return Err("cannot create webrtcbin");
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 20u, nullptr);
    for (const auto& url : cfg.IceServers) {
      std::string stun = stunForGst(url);
      if (!stun.empty()) {
        g_object_set(webrtc_, "stun-server", stun.c_str(), nullptr);
        break;
      }
    }
    if (cfg.IceServers.empty()) useLoopbackOnly();

    GstBus* bus = gst_element_get_bus(pipeline_);
    gst_bus_set_sync_handler(bus, &GstPeer::onBusMessage, this, nullptr);
    gst_object_unref(bus);

    g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(&GstPeer::onGatheringState), this);
    g_signal_connect(webrtc_, "notify::ice-connection-state", G_CALLBACK(&GstPeer::onIceState), this);
    g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(&GstPeer::onPeerState), this);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(&GstPeer::onPadAdded), this);
    // Every packet from the peer (RTP, RTCP, DTLS) arrives through the ICE
    // transport's source: watched there, whatever the media does.
    g_signal_connect(pipeline_, "deep-element-added", G_CALLBACK(&GstPeer::onElementAdded), this);

    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      teardown();
      return Err("cannot start webrtcbin");
    }
    // On the blocking lane: one task for the life of the call, whose thread
    // serves the next call's task afterwards.
    control_ = BlockingJob::Post(executor_, [this](std::stop_token stop) {
      // A closing executor ends the call rather than wait for it.
      std::stop_callback closeOnStop(stop, [this] { (void)requestClose(); });
      controlLoop();
    });
    if (!control_) {
      teardown();
      return Err("cannot start the WebRTC control task: shutting down");
    }
    return {};
  }

  Result<std::shared_ptr<LocalTrack>> AddTrack(const std::string& mimeType, int channels, const std::string&,
                                               const std::string&) override {
    if (ToLower(mimeType) != "audio/opus") return {nullptr, Err("unsupported codec " + mimeType)};
    if (channels < 1 || channels > 2) return {nullptr, Err("unsupported channel count " + std::to_string(channels))};
    channels_ = channels;
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return {nullptr, Err("peer connection closed")};
    if (track_) return {nullptr, Err("track already added")};
    track_ = std::make_shared<GstLocalTrack>(this);
    return {track_, {}};
  }

  Error SetRemoteDescription(const std::string& offerSdp) override {
    Offer offer;
    if (Error e = ParseOffer(offerSdp, offer)) return e;
    if (Error e = buildSender(offer.opusPayloadType)) return e;
    // The description takes the message over.
    GstWebRTCSessionDescription* desc =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, offer.sdp.release());
    Reply reply;
    g_signal_emit_by_name(webrtc_, "set-remote-description", desc, reply.get());
    Error e = reply.Wait("set-remote-description");
    gst_webrtc_session_description_free(desc);
    return e;
  }

  Result<std::string> CreateAnswer() override {
    Reply promise;
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise.get());
    Error e = promise.Wait("create-answer");
    std::string text;
    if (!e) {
      GstWebRTCSessionDescription* answer = nullptr;
      const GstStructure* reply = gst_promise_get_reply(promise.get());
      if (reply) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
      if (answer) {
        text = sdpText(answer->sdp);
        gst_webrtc_session_description_free(answer);
      } else {
        e = Err("no answer");
      }
    }
    return {text, e};
  }

  Error SetLocalDescription(const std::string& answerSdp) override {
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(answerSdp.c_str(), &sdp) != GST_SDP_OK || !sdp) return Err("invalid answer");
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    Reply reply;
    g_signal_emit_by_name(webrtc_, "set-local-description", desc, reply.get());
    Error e = reply.Wait("set-local-description");
    gst_webrtc_session_description_free(desc);
    return e;
  }

  bool WaitGatheringComplete(std::chrono::milliseconds timeout) override {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return gatheringComplete_ || closed_; }) && gatheringComplete_;
  }

  std::string LocalDescription() override {
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(webrtc_, "local-description", &desc, nullptr);
    if (!desc) return "";
    std::string t = sdpText(desc->sdp);
    gst_webrtc_session_description_free(desc);
    return t;
  }

  void OnIceConnectionStateChange(std::function<void(IceConnectionState)> cb) override {
    std::lock_guard<std::mutex> l(mu_);
    iceCb_ = std::move(cb);
  }
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> cb) override {
    std::lock_guard<std::mutex> l(mu_);
    peerCb_ = std::move(cb);
  }
  void OnTrack(std::function<void(std::shared_ptr<RemoteTrack>)> cb) override {
    std::lock_guard<std::mutex> l(mu_);
    trackCb_ = std::move(cb);
  }

  Error Close() override {
    requestClose();
    if (tlInGstCallback || !control_ || std::this_thread::get_id() == controlThread_.load()) return {};
    // The control task's end: the pipeline is down and no callback runs any
    // more (or the task never ran, the executor having closed).
    control_->Wait();
    return {};
  }

  void requestClose() {
    std::lock_guard<std::mutex> l(mu_);
    if (!closed_) {
      closed_ = true;
      cv_.notify_all();
    }
  }

  Error writeSample(std::span<const uint8_t> payload, std::chrono::nanoseconds duration) {
    if (!connected_.load()) return Err("not connected");
    GstElement* src = appsrc_.load();
    if (!src) return Err("no sender");
    if (!nextPts_) {
      // Stamps continue the pipeline's running time, so that the sender
      // reports map RTP time to wall time correctly.
      GstClock* clock = gst_element_get_clock(pipeline_);
      GstClockTime now = clock ? gst_clock_get_time(clock) : 0;
      if (clock) gst_object_unref(clock);
      GstClockTime base = gst_element_get_base_time(pipeline_);
      nextPts_ = now > base ? now - base : 0;
    }
    GstBuffer* b = gst_buffer_new_memdup(payload.data(), payload.size());
    GST_BUFFER_PTS(b) = *nextPts_;
    GST_BUFFER_DURATION(b) = static_cast<GstClockTime>(duration.count());
    *nextPts_ += static_cast<GstClockTime>(duration.count());
    GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(src), b);
    if (r != GST_FLOW_OK) return Err(std::string("push failed: ") + gst_flow_get_name(r));
    return {};
  }

 private:
  void useLoopbackOnly() {
    GObject* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (!ice) return;
    NiceAgent* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      NiceAddress addr;
      nice_address_init(&addr);
      if (nice_address_set_from_string(&addr, "127.0.0.1")) nice_agent_add_local_address(agent, &addr);
      g_object_unref(agent);
    }
    g_object_unref(ice);
  }

  // appsrc ! rtpopuspay pt=<the offer's> ! webrtcbin: the browser plays the
  // stream only when it arrives with the payload type it offered for Opus.
  Error buildSender(int pt) {
    std::shared_ptr<GstLocalTrack> track;
    {
      std::lock_guard<std::mutex> l(mu_);
      track = track_;
    }
    if (!track || appsrc_.load()) return {};
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstElement* pay = gst_element_factory_make("rtpopuspay", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    if (!src || !pay || !filter) {
      for (GstElement* e : {src, pay, filter})
        if (e) gst_object_unref(gst_object_ref_sink(e));
      return Err("cannot create the audio sender");
    }
    GstCaps* srcCaps = gst_caps_new_simple("audio/x-opus", "channel-mapping-family", G_TYPE_INT, 0, "channels",
                                           G_TYPE_INT, channels_, "rate", G_TYPE_INT, 48000, nullptr);
    g_object_set(src, "caps", srcCaps, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE,
                 "max-bytes", static_cast<guint64>(16 * 1024), "block", FALSE, nullptr);
    // A stalled network drops the oldest packets instead of piling up delay.
    g_object_set(src, "leaky-type", GST_APP_LEAKY_TYPE_DOWNSTREAM, nullptr);
    gst_caps_unref(srcCaps);
    g_object_set(pay, "pt", static_cast<guint>(pt), nullptr);
    GstCaps* rtpCaps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name",
                                           G_TYPE_STRING, "OPUS", "clock-rate", G_TYPE_INT, 48000, "payload",
                                           G_TYPE_INT, pt, nullptr);
    g_object_set(filter, "caps", rtpCaps, nullptr);
    gst_caps_unref(rtpCaps);
    gst_bin_add_many(GST_BIN(pipeline_), src, pay, filter, nullptr);
    if (!gst_element_link_many(src, pay, filter, nullptr)) return Err("cannot link the audio sender");
    GstPad* out = gst_element_get_static_pad(filter, "src");
    GstPad* in = gst_element_request_pad_simple(webrtc_, "sink_%u");
    GstPadLinkReturn lr = in ? gst_pad_link(out, in) : GST_PAD_LINK_REFUSED;
    gst_object_unref(out);
    if (in) gst_object_unref(in);
    if (lr != GST_PAD_LINK_OK) return Err("cannot link the audio sender to webrtcbin");
    for (GstElement* e : {filter, pay, src}) gst_element_sync_state_with_parent(e);
    appsrc_.store(src);
    return {};
  }

  // Runs a user callback unless the connection is closed; Close waits for
  // running ones.
  template <typename F>
  void dispatch(F&& f) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return;
      ++inflight_;
    }
    f();
    {
      std::lock_guard<std::mutex> l(mu_);
      --inflight_;
    }
    cv_.notify_all();
  }

  void reportPeerState(PeerConnectionState s) {
    dispatch([&] {
      std::function<void(PeerConnectionState)> cb;
      {
        std::lock_guard<std::mutex> l(mu_);
        cb = peerCb_;
        lastPeerState_ = s;
      }
      if (cb) cb(s);
    });
  }

  static GstBusSyncReply onBusMessage(GstBus*, GstMessage* msg, gpointer data) {
    InCallback in;
    auto* self = static_cast<GstPeer*>(data);
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(msg) == GST_MESSAGE_WARNING) {
      GError* e = nullptr;
      gchar* dbg = nullptr;
      if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        gst_message_parse_error(msg, &e, &dbg);
        self->log_->Errorf("WebRTC pipeline error: %s", LogSafe(gerrorText(e)));
      } else {
        gst_message_parse_warning(msg, &e, &dbg);
        self->log_->Warnf("WebRTC pipeline warning: %s", LogSafe(gerrorText(e)));
      }
      if (e) g_error_free(e);
      g_free(dbg);
    }
    // Nobody reads the bus: every message ends here (a dropping handler
    // owns the message).
    gst_message_unref(msg);
    return GST_BUS_DROP;
  }

  static void onGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
    InCallback in;
    auto* self = static_cast<GstPeer*>(data);
    GstWebRTCICEGatheringState s = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc, "ice-gathering-state", &s, nullptr);
    if (s != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    {
      std::lock_guard<std::mutex> l(self->mu_);
      self->gatheringComplete_ = true;
    }
    self->cv_.notify_all();
  }

  static void onIceState(GstElement* webrtc, GParamSpec*, gpointer data) {
    InCallback in;
    auto* self = static_cast<GstPeer*>(data);
    GstWebRTCICEConnectionState s = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "ice-connection-state", &s, nullptr);
    self->dispatch([&] {
      std::function<void(IceConnectionState)> cb;
      {
        std::lock_guard<std::mutex> l(self->mu_);
        cb = self->iceCb_;
      }
      if (cb) cb(iceState(s));
    });
  }

  static void onPeerState(GstElement* webrtc, GParamSpec*, gpointer data) {
    InCallback in;
    auto* self = static_cast<GstPeer*>(data);
    GstWebRTCPeerConnectionState gs = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &gs, nullptr);
    PeerConnectionState s = peerState(gs);
    if (s == PeerConnectionState::Connected) {
      self->watch_.Start(self->clock_.Now());
      {
        std::lock_guard<std::mutex> l(self->mu_);
        self->watching_ = true;
      }
      self->connected_.store(true);
      self->cv_.notify_all();
    } else {
      self->connected_.store(false);
    }
    self->reportPeerState(s);
  }

  static GstPadProbeReturn onPacket(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* self = static_cast<GstPeer*>(data);
    self->watch_.Heard(self->clock_.Now());
    return GST_PAD_PROBE_OK;
  }

  void watchIceSource(GstElement* e) {
    GstElementFactory* f = gst_element_get_factory(e);
    if (!f || std::string(GST_OBJECT_NAME(f)) != "nicesrc") return;
    if (g_object_get_data(G_OBJECT(e), "manless-watched")) return;
    g_object_set_data(G_OBJECT(e), "manless-watched", this);
    GstPad* src = gst_element_get_static_pad(e, "src");
    if (!src) return;
    gst_pad_add_probe(src, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      &GstPeer::onPacket, this, nullptr);
    gst_object_unref(src);
  }

  // A transport's bin may be filled before it is added: its elements are
  // looked through too.
  static void onElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
    InCallback in;
    auto* self = static_cast<GstPeer*>(data);
    self->watchIceSource(element);
    if (!GST_IS_BIN(element)) return;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(element));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      self->watchIceSource(GST_ELEMENT(g_value_get_object(&item)));
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  }

  static void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
    InCallback in;
    auto* self = static_cast<GstPeer*>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    std::string mime = "application/octet-stream";
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    if (caps && gst_caps_get_size(caps) > 0) {
      const GstStructure* st = gst_caps_get_structure(caps, 0);
      const gchar* media = gst_structure_get_string(st, "media");
      const gchar* enc = gst_structure_get_string(st, "encoding-name");
      if (media && enc) mime = std::string(media) + "/" + ToLower(enc);
    }
    if (caps) gst_caps_unref(caps);

    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    if (!sink) return;
    g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", 64u, "drop", TRUE, "emit-signals", FALSE,
                 nullptr);
    gst_bin_add(GST_BIN(self->pipeline_), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    GstPadLinkReturn lr = gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
    if (lr != GST_PAD_LINK_OK) {
      self->log_->Warnf("cannot link remote track: %s", gst_pad_link_get_name(lr));
      return;
    }
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &GstPeer::onPacket, self, nullptr);
    auto track = std::make_shared<GstRemoteTrack>(sink, mime);
    self->dispatch([&] {
      std::function<void(std::shared_ptr<RemoteTrack>)> cb;
      {
        std::lock_guard<std::mutex> l(self->mu_);
        cb = self->trackCb_;
      }
      if (cb) cb(track);
    });
  }

  // The control thread: tears the pipeline down (never from a GStreamer
  // thread, where stopping the pipeline deadlocks) and ends a connected call
  // from whose peer nothing has arrived for the silence window.
  void controlLoop() {
    controlThread_.store(std::this_thread::get_id());
    std::unique_lock<std::mutex> l(mu_);
    bool silenceReported = false;
    while (!closed_) {
      if (!watching_ || silenceReported) {
        cv_.wait(l, [&] { return closed_ || (watching_ && !silenceReported); });
        continue;
      }
      const Clock::SteadyTime now = clock_.Now();
      if (!watch_.Lost(now)) {
        // Packets move the deadline without a wake-up: looked at again then.
        (void)clock_.WaitUntil("intercom.peer_silence", l, cv_, {}, watch_.Deadline(), [&] { return closed_; });
        continue;
      }
      silenceReported = true;
      l.unlock();
      const auto silent = now - (watch_.Deadline() - watch_.Window());
      log_->Warnf("Nothing from the peer for %d ms, the connection counts as lost",
                  static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(silent).count()));
      watch_.Stop();
      connected_.store(false);
      reportPeerState(PeerConnectionState::Disconnected);
      l.lock();
    }
    // Closed: the last state the call hears is "closed", then no callback
    // runs any more.
    cv_.wait(l, [&] { return inflight_ == 0; });
    std::function<void(PeerConnectionState)> cb = lastPeerState_ != PeerConnectionState::Closed ? peerCb_ : nullptr;
    iceCb_ = nullptr;
    peerCb_ = nullptr;
    trackCb_ = nullptr;
    l.unlock();
    connected_.store(false);
    if (cb) cb(PeerConnectionState::Closed);
    teardown();
    // The lane's thread goes on to other work: it is no longer this peer's.
    controlThread_.store(std::thread::id());
  }

  void teardown() {
    if (!pipeline_) return;
    if (webrtc_) g_signal_handlers_disconnect_by_data(webrtc_, this);

    appsrc_.store(nullptr);
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    GstBus* bus = gst_element_get_bus(pipeline_);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
    webrtc_ = nullptr;
  }

  Logger log_;
  PeerSilenceWatch watch_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::atomic<GstElement*> appsrc_{nullptr};
  std::optional<GstClockTime> nextPts_;  // only the sending task writes samples
  int channels_ = 1;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::function<void(IceConnectionState)> iceCb_;
  std::function<void(PeerConnectionState)> peerCb_;
  std::function<void(std::shared_ptr<RemoteTrack>)> trackCb_;
  std::shared_ptr<GstLocalTrack> track_;
  PeerConnectionState lastPeerState_ = PeerConnectionState::New;
  bool gatheringComplete_ = false;
  bool closed_ = false;
  bool watching_ = false;
  int inflight_ = 0;
  std::atomic<bool> connected_{false};
  Executor& executor_;
  Clock& clock_;
  std::shared_ptr<BlockingJob> control_;
  std::atomic<std::thread::id> controlThread_{};
};

Error GstLocalTrack::WriteSample(std::span<const uint8_t> payload, std::chrono::nanoseconds duration) {
  return peer_->writeSample(payload, duration);
}

}  // namespace

Error EnsureGStreamer() {
  static std::once_flag once;
  static Error result;
  std::call_once(once, [] {
    GError* e = nullptr;
    if (!gst_init_check(nullptr, nullptr, &e)) {
      result = Err("gstreamer init error: " + gerrorText(e));
      if (e) g_error_free(e);
      return;
    }
    for (const char* f : {"webrtcbin", "appsrc", "appsink", "rtpopuspay", "capsfilter", "nicesrc", "dtlssrtpenc"}) {
      GstElementFactory* factory = gst_element_factory_find(f);
      if (!factory) {
        result = Err(std::string("gstreamer element missing: ") + f);
        return;
      }
      gst_object_unref(factory);
    }
    // The DTLS certificate is generated once per process when the first
    // DTLS element is made (a second or more of key generation): here
    // rather than in the first call.
    if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr)) gst_object_unref(gst_object_ref_sink(dtls));
  });
  return result;
}

PeerFactory GstPeerFactory(Logger log, std::chrono::milliseconds peerSilence, Executor& executor, Clock& clock) {
  return [log, peerSilence, &executor, &clock](const PeerConfig& cfg) -> Result<std::shared_ptr<PeerConnection>> {
    if (Error e = EnsureGStreamer()) return {nullptr, e};
    auto pc = std::make_shared<GstPeer>(log, peerSilence, executor, clock);
    if (Error e = pc->Init(cfg)) return {nullptr, e};
    return {pc, {}};
  };
}

}  // namespace manless
