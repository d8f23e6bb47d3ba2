// Calls from a real browser: headless Chromium makes the operator's offer
// (tests/browser/intercom_call.mjs) against the local API with the intercom
// on loopback. The gate's microphone hears a 440 Hz tone; its speaker records
// what the browser sends (a 660 Hz tone).
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "intercom_host.h"
#include "test_files.h"

namespace manless::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

double wallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class BrowserCall : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing = BrowserTestsMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
  }

  static json resultOf(const NodeRun& run) {
    if (run.result.empty()) return json::object();
    return json::parse(run.result, nullptr, false);
  }

  bool waitIdle(IntercomHost& host, std::chrono::milliseconds limit) {
    return WaitUntil([&] { return host.intercom().CallStatus().empty() && host.intercom().CallsInFlight() == 0; },
                     limit);
  }
};

TEST_F(BrowserCall, AudioFlowsBothWaysASecondCallerIsBusyAndQuittingEndsTheCall) {
  IntercomHost host;
  NodeRun run = RunNode("intercom_call.mjs", {host.SignalingUrl(), "--busy-check", "--expect-tone", "440"});
  json r = resultOf(run);
  ASSERT_TRUE(r.contains("calls") && !r["calls"].empty()) << run.output;
  const json& call = r["calls"][0];
  ASSERT_TRUE(call.value("connected", false)) << run.output;

  // The gate's microphone reached the browser.
  EXPECT_NEAR(call["heard"]["freq"].get<double>(), 440, 15) << run.output;
  EXPECT_GT(call["heard"]["rms"].get<double>(), 0.01) << run.output;
  // The browser's tone reached the gate's speaker.
  auto speaker = host.Speaker()->Snapshot();
  ToneReading tone = DominantTone(speaker.loud, 48000);
  EXPECT_NEAR(tone.freq, 660, 5) << "loud frames: " << speaker.loudFrames;
  EXPECT_GT(tone.share, 0.25);
  // A second caller during the call is refused and the call goes on.
  ASSERT_TRUE(call.contains("busy")) << run.output;
  EXPECT_EQ(call["busy"]["code"], 500);
  EXPECT_EQ(call["busy"]["message"], "Internal Server Error: client busy");
  EXPECT_EQ(run.status, 0) << run.output;

  // The browser quit without a word: the gate notices and frees the line.
  ASSERT_TRUE(waitIdle(host, 15s)) << "the call did not end after the browser quit";
  const double endedAfterMs = wallMs() - r.value("browserClosedAt", 0.0);
  std::cout << "call ended " << endedAfterMs << " ms after the browser quit" << std::endl;
  EXPECT_LT(endedAfterMs, 10000);
  EXPECT_FALSE(host.intercom().Engine()->CallActive());
  EXPECT_EQ(host.intercom().Engine()->speakerFeed.Len(), 0u);

  // And the next caller gets through.
  NodeRun again = RunNode("intercom_call.mjs", {host.SignalingUrl()});
  EXPECT_EQ(again.status, 0) << again.output;
}

TEST_F(BrowserCall, AListenOnlyOperatorOutlastsTheSilenceWindow) {
  // The operator's browser sends no RTP at all, only RTCP reports about the
  // gate's audio: the call stays up past the window, with the gate's default.
  LogCapture logs("CONTROL");
  HostOptions opts;
  opts.log = logs.log();
  opts.peerSilence = kPeerSilenceDefault;
  IntercomHost host(opts);
  const auto listen = std::chrono::milliseconds(kPeerSilenceDefault) + 3s;
  NodeRun run = RunNode("intercom_call.mjs", {host.SignalingUrl(), "--recvonly", "--listen", "--listen-ms",
                                              std::to_string(listen.count())});
  json r = resultOf(run);
  ASSERT_TRUE(r.contains("calls") && !r["calls"].empty()) << run.output;
  const json& call = r["calls"][0];
  ASSERT_TRUE(call.value("connected", false)) << run.output;
  EXPECT_GT(call["inbound"]["packets"].get<int>(), 0) << run.output;  // the gate's audio arrived
  // Still up when the browser quit, more than a window after connecting.
  EXPECT_FALSE(logs.HasPrefix("Nothing from the peer")) << run.output;
  EXPECT_EQ(host.intercom().CallStatus(), "ongoing");
  // Then the silence ends it.
  EXPECT_TRUE(waitIdle(host, 2 * listen));
}

TEST_F(BrowserCall, TwentyCallsInARowLeaveNoThreadsOrDescriptorsBehind) {
  // Each call ends when the page closes its connection and the gate hears
  // nothing more; a short silence time keeps twenty calls quick.
  HostOptions opts;
  opts.peerSilence = std::chrono::milliseconds(700);
  // Calls run on the blocking lane, whose idle threads stay a while for the
  // next job; here they go after half a second, so that what stays longer
  // is a leak.
  Executor executor(SystemClock(), {.blockingIdle = std::chrono::milliseconds(500)});
  opts.executor = &executor;
  IntercomHost host(opts);
  // One call first: the stack's lazily made parts (plugins, thread pools) exist from then on.
  NodeRun first = RunNode("intercom_call.mjs", {host.SignalingUrl(), "--end", "close"});
  ASSERT_EQ(first.status, 0) << first.output;
  ASSERT_TRUE(waitIdle(host, 15s));
  // GLib keeps idle pool threads a little while; count once they have settled.
  int threads = ThreadCount();
  WaitUntil([&] { return ThreadCount() < threads && (threads = ThreadCount(), false); }, 3s);
  const int baseThreads = ThreadCount();
  const int baseFds = OpenFdCount();
  const std::string before = DescribeThreadsAndFds();

  NodeRun run = RunNode("intercom_call.mjs", {host.SignalingUrl(), "--calls", "20", "--end", "close"});
  ASSERT_EQ(run.status, 0) << run.output;
  json r = resultOf(run);
  ASSERT_TRUE(waitIdle(host, 15s));

  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= baseThreads; }, 20s))
      << "threads: " << ThreadCount() << " after 20 calls, " << baseThreads << " after the first\nbefore: " << before
      << "\nafter: " << DescribeThreadsAndFds();
  EXPECT_TRUE(WaitUntil([&] { return OpenFdCount() <= baseFds; }, 10s))
      << "descriptors: " << OpenFdCount() << " after 20 calls, " << baseFds << " after the first";
}

}  // namespace
}  // namespace manless::testing
