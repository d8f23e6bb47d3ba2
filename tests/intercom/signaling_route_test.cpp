// The signalling route with the real WebRTC stack behind it: offers that
// cannot be answered get the route's error answer and the gate stays ready.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "intercom/base64.h"
#include "intercom_host.h"
#include "test_files.h"

namespace manless::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A well-formed offer whose single media section is video, so it gets past the base64 and SDP
// checks and is refused for having no audio.
const char* kVideoOnly =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=sendrecv\r\na=rtpmap:96 VP8/90000\r\n"
    "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=setup:actpass\r\n";
// This one has an audio section but lists only payload type 0, PCMU, so the refusal has to come
// from the codec check.
const char* kPcmuOnly =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=rtpmap:0 PCMU/8000\r\n";

TEST(SignalingRoute, OffersThatCannotBeAnsweredGetTheErrorAnswerAndTheGateStaysReady) {
  IntercomHost host;
  httplib::Client client("127.0.0.1", host.Port());
  client.set_read_timeout(20, 0);
  // An empty message means the text is not compared. In the "not base64" case the input is "v=0
  // not base64": 'v' at offset 0 is legal, '=' at offset 1 is not, hence "input byte 1".
  struct Case {
    std::string name;
    std::string body;
    std::string message;
  } cases[] = {
      {"not JSON", "{sdp:", ""},
      {"not base64", json{{"sdp", "v=0 not base64"}}.dump(),
       "Internal Server Error: failed to decode offer base64: illegal base64 data at input byte 1"},
      {"not SDP", json{{"sdp", Base64Encode("hello gate")}}.dump(),
       "Internal Server Error: set remote desc failed: offer is not an SDP description"},
      {"no audio section", json{{"sdp", Base64Encode(kVideoOnly)}}.dump(),
       "Internal Server Error: set remote desc failed: offer has no audio section"},
      {"no Opus", json{{"sdp", Base64Encode(kPcmuOnly)}}.dump(),
       "Internal Server Error: set remote desc failed: offer has no Opus audio"},
  };
  for (const auto& c : cases) {
    auto res = client.Post("/api/v1/intercom/signaling", c.body, "application/json");
    ASSERT_TRUE(res) << c.name;
    // The failure travels in the JSON body as code 500, while the HTTP status stays 200.
    EXPECT_EQ(res->status, 200) << c.name;
    // With exceptions off, a malformed body does not throw here. The fallbacks "?" and 0 below
    // differ from the expected values, so a missing field fails the check too.
    json answer = json::parse(res->body, nullptr, false);
    EXPECT_EQ(answer.value("sdp", "?"), "") << c.name;
    EXPECT_EQ(answer.value("code", 0), 500) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(answer.value("message", ""), c.message) << c.name;
    }
    // All cases share one host, so each waits until no call is left before the next offer is
    // posted.
    ASSERT_TRUE(WaitUntil([&] { return host.intercom().CallStatus().empty() && host.intercom().CallsInFlight() == 0; }))
        << c.name;
  }
  // The engine still plays to the speaker.
  ASSERT_NE(host.intercom().Engine(), nullptr);
  // Frames played earlier prove nothing, so the count must grow from here: from 200, it has to
  // reach at least 211.
  const uint64_t frames = host.Speaker()->Snapshot().frames;
  EXPECT_TRUE(WaitUntil([&] { return host.Speaker()->Snapshot().frames > frames + 10; }));
  EXPECT_FALSE(host.intercom().Engine()->CallActive());
}

}  // namespace
}  // namespace manless::testing
