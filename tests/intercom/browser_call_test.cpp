// Calls from a real browser: headless Chromium makes the operator's offer
// (tests/browser/intercom_call.mjs) against the local API with the intercom
// on loopback; the gate's microphone hears a 440 Hz tone and its speaker
// records what the browser sends (a 660 Hz tone).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "intercom_host.h"
#include "test_files.h"

namespace manless::testing {
namespace {

using nlohmann::json;

class BrowserCall : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing = BrowserTestsMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
};

TEST_F(BrowserCall, Smoke) {
  IntercomHost host;
  NodeRun run = RunNode("intercom_call.mjs", {host.SignalingUrl(), "--busy-check", "--expect-tone", "440"});
  std::cout << run.output << std::endl;
  auto st = host.Speaker()->Snapshot();
  auto tone = DominantTone(st.loud, 48000);
  std::cout << "speaker loud frames " << st.loudFrames << " freq " << tone.freq << " share " << tone.share << std::endl;
}

}  // namespace
}  // namespace manless::testing
