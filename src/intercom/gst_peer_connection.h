// The peer connection on GStreamer's webrtcbin with libnice for ICE.
// GStreamer is initialised on first use only, so a gate without intercom
// never loads its plugins.
#pragma once

#include "foundation/clock.h"
#include "foundation/error.h"
#include "foundation/executor.h"
#include "foundation/logger.h"
#include "intercom/call_watch.h"
#include "intercom/peer_connection.h"

namespace manless {

// Initialises GStreamer once and checks that webrtcbin and its helpers are
// there. Later calls return the first call's result.
Error EnsureGStreamer();

// Creates one webrtcbin pipeline per call. Logs through `log` (stack errors,
// lost peers). `peerSilence` is how long nothing at all (RTP, RTCP, DTLS)
// may arrive on a connected call before the peer counts as gone: webrtcbin
// does not notice a peer that vanished without closing (the intercom passes
// PeerSilenceWindow of its setting, see call_watch.h). Each call's control
// task runs on `executor`'s blocking lane and waits on `clock`.
PeerFactory GstPeerFactory(Logger log, std::chrono::milliseconds peerSilence = kPeerSilenceDefault,
                           Executor& executor = ProcessExecutor(), Clock& clock = SystemClock());

}  // namespace manless
