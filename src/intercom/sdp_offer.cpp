/*
 * Parses the offer text with GStreamer's SDP parser, then walks the attributes of its first audio
 * section for the number that the peer gave Opus. ParseOffer fills the caller's Offer only after
 * each check has passed.
 */
#include "intercom/sdp_offer.h"

#include <charconv>
#include <string_view>

#include "foundation/strings.h"

namespace manless {

namespace {

struct OfferAudio {
  int payloadType = -1;
  bool hasAudio = false;
};

// The payload type of an "rtpmap" value such as "111 opus/48000/2", or -1
// when it is not Opus with a type in 0..127.
int opusPayloadType(std::string_view v) {
  const auto sp = v.find(' ');
  if (sp == std::string_view::npos) return -1;
  // For "111 opus/48000/2" the space is at 3 and the five characters after it are "opus/"; the
  // slash keeps longer codec names out.
  if (ToLower(std::string(v.substr(sp + 1, 5))) != "opus/") return -1;
  int type = -1;
  const auto digits = v.substr(0, sp);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), type);
  // Digits must fill the whole field: "111x" stops early and is refused.
  if (ec != std::errc() || end != digits.data() + digits.size()) return -1;
  return type >= 0 && type <= 127 ? type : -1;
}

// The first audio section of the offer and the payload type it gives Opus.
OfferAudio findOpus(const GstSDPMessage* sdp) {
  OfferAudio r;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(sdp, i);
    if (!m->media || std::string_view(m->media) != "audio") continue;
    r.hasAudio = true;
    for (guint j = 0; j < gst_sdp_media_attributes_len(m); ++j) {
      const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, j);
      if (!a->key || std::string_view(a->key) != "rtpmap" || !a->value) continue;
      r.payloadType = opusPayloadType(a->value);
      // Other codecs give -1 here, so the search goes on to the next rtpmap.
      if (r.payloadType >= 0) return r;
    }
    return r;
  }
  return r;
}

}  // namespace

Error ParseOffer(const std::string& text, Offer& out) {
  out = {};
  GstSDPMessage* raw = nullptr;
  // Text that does not begin with "v=" never reaches the parser.
  if (text.rfind("v=", 0) != 0 || gst_sdp_message_new_from_text(text.c_str(), &raw) != GST_SDP_OK || !raw) {
    if (raw) gst_sdp_message_free(raw);
    return Err("offer is not an SDP description");
  }
  SdpMessage sdp(raw);
  const OfferAudio audio = findOpus(sdp.get());
  if (!audio.hasAudio) return Err("offer has no audio section");
  if (audio.payloadType < 0) return Err("offer has no Opus audio");
  out.sdp = std::move(sdp);
  out.opusPayloadType = audio.payloadType;
  return {};
}

}  // namespace manless
