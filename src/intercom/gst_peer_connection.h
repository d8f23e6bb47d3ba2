// The peer connection on GStreamer's webrtcbin with libnice for ICE.
// GStreamer is initialised on first use only, so a gate without intercom
// never loads its plugins.
#pragma once

#include "foundation/error.h"
#include "foundation/executor.h"
#include "foundation/logger.h"
#include "intercom/peer_connection.h"

namespace manless {

// Initialises GStreamer once and checks that webrtcbin and its helpers are
// there. Later calls return the first call's result.
Error EnsureGStreamer();

// Creates one webrtcbin pipeline per call. Logs through `log` (stack errors,
// lost peers). `peerSilence` is how long no RTP may arrive on a connected call
// before the peer counts as gone: webrtcbin does not notice a peer that
// vanished without closing. Each call's control task runs on `executor`'s
// blocking lane.
PeerFactory GstPeerFactory(Logger log, std::chrono::milliseconds peerSilence = std::chrono::seconds(2),
                           Executor& executor = ProcessExecutor());

}  // namespace manless
