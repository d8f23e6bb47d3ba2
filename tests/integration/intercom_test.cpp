// The intercom through the real controller on the bench: the operator's
// offer posted to the local API's signalling route, answered by the gate's
// WebRTC stack, with the sound card on ALSA's null device. The browser side is
// headless Chromium (tests/browser/intercom_call.mjs), skipped where it is not
// installed.
#include <gtest/gtest.h>

#include <filesystem>

#include "bench_fixture.h"
#include "intercom/base64.h"
#include "intercom_host.h"
#include "test_files.h"

namespace manless::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kSignaling = "/api/v1/intercom/signaling";

class IntercomCall : public BenchGate {
 protected:
  // Starts the gate with the intercom feature on (the fake cloud's default)
  // and waits until the audio engine runs: it starts beside start-up and may
  // come after the local API serves.
  void StartGate() {
    Start();
    ASSERT_TRUE(WaitApi()) << proc->Dump();
    ASSERT_GE(WaitLine("[MICROPHONE]: Audio Engine IO Loop Started", 20s), 0) << proc->Dump();
    EXPECT_EQ(proc->FindLine("Failed to load the intercom module"), -1) << proc->Dump();
    EXPECT_EQ(proc->FindLine("Failed to start audio engine"), -1) << proc->Dump();
    EXPECT_EQ(proc->FindLine("Failed to prepare the WebRTC stack"), -1) << proc->Dump();
  }
  std::string SignalingUrl() const { return "http://127.0.0.1:" + std::to_string(apiPort) + kSignaling; }
};

TEST_F(IntercomCall, MalformedOffersGetTheRouteErrorAndTheGateKeepsServing) {
  ASSERT_NO_FATAL_FAILURE(StartGate());
  const std::string videoOnly =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=sendrecv\r\na=rtpmap:96 VP8/90000\r\n"
      "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=setup:actpass\r\n";
  struct Case {
    const char* name;
    std::string body;
    std::string message;  // the answer's message starts with it
  } cases[] = {
      {"not JSON", "{sdp:", "Internal Server Error: "},
      {"not base64", json{{"sdp", "v=0 not base64"}}.dump(),
       "Internal Server Error: failed to decode offer base64: "},
      {"not SDP", json{{"sdp", Base64Encode("hello gate")}}.dump(),
       "Internal Server Error: set remote desc failed: offer is not an SDP description"},
      {"no audio section", json{{"sdp", Base64Encode(videoOnly)}}.dump(),
       "Internal Server Error: set remote desc failed: offer has no audio section"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each refused offer frees the line again: the next one is judged on its
    // own, never answered "client busy".
    int status = 0;
    std::string body;
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto res = Post(kSignaling, c.body);
          if (!res) return false;
          status = res->status;
          body = res->body;
          return body.find("client busy") == std::string::npos;
        },
        10s))
        << body << "\n" << proc->Dump();
    EXPECT_EQ(status, 200);
    json answer = json::parse(body, nullptr, false);
    EXPECT_EQ(answer.value("sdp", "?"), "") << body;
    EXPECT_EQ(answer.value("code", 0), 500) << body;
    EXPECT_EQ(answer.value("message", "").rfind(c.message, 0), 0u) << body;
  }
  EXPECT_TRUE(WaitApi(5s));
  EXPECT_TRUE(proc->Running());
}

// The executable alone, without the module beside it (a bad install): the
// gate says why at ERROR and serves without an intercom.
TEST_F(IntercomCall, WithoutTheModuleTheGateLogsWhyAndServesWithoutAnIntercom) {
  TempDir alone;
  const std::filesystem::path exe = std::filesystem::path(alone.path()) / "manless";
  std::filesystem::copy_file(MANLESS_BINARY, exe);
  proc->SetCommand(exe.string());
  Start();
  ASSERT_TRUE(WaitApi()) << proc->Dump();
  const int line =
      WaitLine("[ERROR] [CONTROL]: Failed to load the intercom module: " + alone.path() + "/manless_intercom.so", 20s);
  ASSERT_GE(line, 0) << proc->Dump();
  // dlerror()'s reason follows the path.
  const std::string text = proc->Lines()[static_cast<size_t>(line)];
  EXPECT_NE(text.find("cannot open shared object file: No such file or directory"), std::string::npos) << text;

  auto res = Post(kSignaling, json{{"sdp", Base64Encode("v=0\r\n")}}.dump());
  ASSERT_TRUE(res);
  json answer = json::parse(res->body, nullptr, false);
  EXPECT_EQ(answer.value("sdp", "?"), "") << res->body;
  EXPECT_EQ(answer.value("message", "").rfind("Internal Server Error: intercom unavailable: ", 0), 0u) << res->body;
  EXPECT_EQ(proc->FindLine("Audio Engine IO Loop Started"), -1);
  EXPECT_TRUE(WaitApi(5s));
  EXPECT_TRUE(proc->Running());
}

TEST_F(IntercomCall, BrowserCallConnectsAudioFlowsBothWaysAndASecondCallerIsBusy) {
  std::string missing = BrowserTestsMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  ASSERT_NO_FATAL_FAILURE(StartGate());

  const int before = Mark();
  NodeRun run = RunNode("intercom_call.mjs", {SignalingUrl(), "--busy-check", "--listen"});
  json r = run.result.empty() ? json::object() : json::parse(run.result, nullptr, false);
  ASSERT_TRUE(r.contains("calls") && !r["calls"].empty()) << run.output << proc->Dump();
  const json& call = r["calls"][0];
  ASSERT_TRUE(call.value("connected", false)) << run.output << proc->Dump();
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(call["code"], 200);
  EXPECT_EQ(call["message"], "Local Success Connect to Manless");

  // The gate's microphone frames reached the browser (the null device hears
  // silence, so packets rather than a tone).
  ASSERT_TRUE(call.contains("inbound")) << run.output;
  EXPECT_GT(call["inbound"].value("packets", 0), 0) << run.output;
  // The browser's audio reached the gate and was handed to its speaker.
  EXPECT_GE(proc->FindLine("[CONTROL]: Start playing remote audio (Engine Pushed)", before), 0) << proc->Dump();
  EXPECT_GE(proc->FindLine("[CONTROL]: Buffer filled, starting push to engine", before), 0) << proc->Dump();
  // A second caller during the call is refused and the call goes on.
  ASSERT_TRUE(call.contains("busy")) << run.output;
  EXPECT_EQ(call["busy"]["code"], 500);
  EXPECT_EQ(call["busy"]["message"], "Internal Server Error: client busy");

  // The browser quit: the gate ends the call and stays up for the next one.
  ASSERT_GE(WaitLine("[CONTROL]: Intercom context done, cleaning up incoming session", 20s, before), 0)
      << proc->Dump();
  NodeRun again = RunNode("intercom_call.mjs", {SignalingUrl()});
  EXPECT_EQ(again.status, 0) << again.output << proc->Dump();
  EXPECT_TRUE(WaitApi(5s));
}

}  // namespace
}  // namespace manless::testing
