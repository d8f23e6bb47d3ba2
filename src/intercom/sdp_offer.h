// What the gate checks in an operator's offer before webrtcbin sees it: that
// it is SDP at all, and that its audio section offers Opus, the one codec the
// gate speaks.
#pragma once

#include <gst/sdp/sdp.h>

#include <memory>
#include <string>

#include "foundation/error.h"

namespace manless {

struct SdpMessageFree {
  void operator()(GstSDPMessage* m) const { gst_sdp_message_free(m); }
};
using SdpMessage = std::unique_ptr<GstSDPMessage, SdpMessageFree>;

struct Offer {
  SdpMessage sdp;
  int opusPayloadType = -1;  // 0 to 127
};

// The first audio section decides. Errors: "offer is not an SDP description",
// "offer has no audio section", "offer has no Opus audio".
Error ParseOffer(const std::string& text, Offer& out);

}  // namespace manless
