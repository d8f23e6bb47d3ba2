// An operator's intercom offer: base64 as it arrives on the signalling route,
// then the SDP checks made before webrtcbin sees it.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "intercom/base64.h"
#include "intercom/sdp_offer.h"

using namespace manless;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Pieces in(data, size);
  const bool encoded = in.Byte() & 1;
  std::string text(in.Rest());
  if (encoded) {
    auto [decoded, err] = Base64Decode(text);
    if (err) return 0;
    // What the gate encodes it decodes back.
    auto [back, backErr] = Base64Decode(Base64Encode(decoded));
    FUZZ_CHECK(!backErr && back == decoded);
    text = std::move(decoded);
  }
  Offer offer;
  if (!ParseOffer(text, offer)) FUZZ_CHECK(offer.sdp && offer.opusPayloadType >= 0 && offer.opusPayloadType <= 127);
  return 0;
}
