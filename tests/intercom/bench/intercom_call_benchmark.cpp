// Figures of a real intercom call (printed, not asserted): offer-to-answer
// time, CPU share of one core and resident memory during and after a call,
// and the delay from the browser's audio to the gate's speaker. The gate side
// runs in this process on loopback with stand-in sound devices; headless
// Chromium is the operator (tests/browser/intercom_call.mjs).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "intercom/gst_peer_connection.h"
#include "intercom_host.h"
#include "test_files.h"

using namespace manless;
using namespace manless::testing;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// One reading of the sampler thread. wall and cpu are running totals in seconds, so a single
// sample means little: the CPU share is the difference in cpu between two samples divided by their
// difference in wall.
struct Sample {
  double wall;  // s
  double cpu;   // s
  long rssKb;
  bool inCall;
};

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Sorts its own copy, so the caller's order is kept. An even count yields the upper of the two
// middle values: {10, 20, 30, 40} gives 30. No values give 0, which is then printed as 0 ms.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Idle share of one core over `d`.
double cpuShare(std::chrono::milliseconds d) {
  const double c0 = ProcessCpuSeconds(), t0 = now();
  std::this_thread::sleep_for(d);
  return (ProcessCpuSeconds() - c0) / (now() - t0);
}

}  // namespace

int main() {
  const std::string missing = BrowserTestsMissing();
  if (!missing.empty()) {
    std::printf("intercom call benchmark skipped: %s\n", missing.c_str());
    return 0;
  }
  const long rssStart = ResidentKb();
  HostOptions opts;
  // The WebRTC stack is loaded and timed by the explicit EnsureGStreamer call below. Loaded any
  // earlier, its cost would be missing from gstLoadS and from the step between rssEngine and
  // rssStack.
  opts.prepareStack = false;
  opts.log = LoggerSync::NewSync("CONTROL", true);
  IntercomHost host(opts);
  std::this_thread::sleep_for(500ms);
  const long rssEngine = ResidentKb();
  const double idleEngineCpu = cpuShare(3s);
  const double gstStart = now();
  if (Error e = EnsureGStreamer()) {
    std::printf("WebRTC stack unavailable: %s\n", e->c_str());
    return 1;
  }
  const double gstLoadS = now() - gstStart;
  const long rssStack = ResidentKb();

  // Sampled while the browser calls.
  std::vector<Sample> samples;
  std::mutex mu;
  std::atomic<bool> sampling{true};
  // The thread works on locals of main by reference, so it has to be joined before main returns;
  // the join below comes ahead of the next return.
  std::thread sampler([&] {
    while (sampling) {
      Sample s{now(), ProcessCpuSeconds(), ResidentKb(), host.intercom().CallStatus() == "ongoing"};
      {
        std::lock_guard<std::mutex> l(mu);
        samples.push_back(s);
      }
      std::this_thread::sleep_for(250ms);
    }
  });

  NodeRun first = RunNode("intercom_call.mjs", {host.SignalingUrl(), "--expect-tone", "440", "--bursts", "8",
                                                "--end", "close"});
  // With exceptions off, broken JSON becomes a discarded value whose contains() is false. A run
  // without a result and one with garbage thus both end in the failure branch below.
  json r1 = json::parse(first.result.empty() ? "{}" : first.result, nullptr, false);
  WaitUntil([&] { return host.intercom().CallStatus().empty(); }, 15s);
  std::this_thread::sleep_for(2s);
  const long rssAfter = ResidentKb();

  NodeRun later = RunNode("intercom_call.mjs", {host.SignalingUrl(), "--calls", "6", "--end", "close"});
  json r2 = json::parse(later.result.empty() ? "{}" : later.result, nullptr, false);
  WaitUntil([&] { return host.intercom().CallStatus().empty(); }, 15s);
  sampling = false;
  sampler.join();
  std::this_thread::sleep_for(2s);
  const long rssAfterAll = ResidentKb();

  if (!r1.contains("calls") || r1["calls"].empty() || !r1["calls"][0].value("connected", false)) {
    std::printf("the browser call failed:\n%s\n", first.output.c_str());
    return 1;
  }
  const json& call = r1["calls"][0];

  // CPU and memory over the first call's connected span (its first second
  // left out: connection set-up).
  double cpuShareCall = 0;
  long rssCallMax = 0;
  {
    std::lock_guard<std::mutex> l(mu);
    const Sample* a = nullptr;
    const Sample* b = nullptr;
    for (const auto& s : samples) {
      // Samples before the first call are skipped, and the first idle one after it ends the scan,
      // so the six later calls stay out of the figures.
      if (!s.inCall) {
        if (a) break;
        continue;
      }
      rssCallMax = std::max(rssCallMax, s.rssKb);
      if (!a && s.wall > samples.front().wall) a = &s;
      b = &s;
    }
    // Over two seconds are asked for because the first one is dropped. A call sampled from 10.0 to
    // 16.0 s is measured from the first sample at or after 11.0 s.
    if (a && b && b->wall - a->wall > 2) {
      const Sample* from = a;
      for (const auto& s : samples)
        if (&s > a && s.wall >= a->wall + 1) {
          from = &s;
          break;
        }
      cpuShareCall = (b->cpu - from->cpu) / (b->wall - from->wall);
    }
  }

  // Browser tone bursts against the starts of sound at the speaker.
  std::vector<double> delays;
  // Onsets and burst times are compared directly in milliseconds, so both must count from the same
  // origin. For a burst at 5000, onsets at 4200 and 5130 give a delay of 130: the first lies
  // outside 4950..6050.
  auto onsets = host.Speaker()->Snapshot().onsets;
  if (call.contains("bursts")) {
    for (const auto& b : call["bursts"]) {
      const double at = b.get<double>();
      for (double o : onsets)
        if (o > at - 50 && o < at + 1000) {
          delays.push_back(o - at);
          break;
        }
    }
  }
  std::vector<double> laterAnswers;
  if (r2.contains("calls"))
    for (const auto& c : r2["calls"]) laterAnswers.push_back(c.value("offerToAnswerMs", 0.0));

  std::printf("intercom call benchmark (gate side in this process, loopback, stand-in sound devices)\n");
  std::printf("  resident memory: %ld KiB before the intercom, %ld KiB with the audio engine, %ld KiB with the WebRTC stack loaded (%.2f s to load)\n",
              rssStart, rssEngine, rssStack, gstLoadS);
  std::printf("  CPU share of one core: %.1f%% audio engine idle, %.1f%% during a call\n", 100 * idleEngineCpu,
              100 * cpuShareCall);
  std::printf("  resident memory: %ld KiB at most during the call, %ld KiB after it, %ld KiB after %zu more calls\n",
              rssCallMax, rssAfter, rssAfterAll, laterAnswers.size());
  // The default passed to value() sets the type it returns: the int 0 here matches %d, while the
  // later calls use 0.0 and are printed with %.0f.
  std::printf("  offer to answer: %d ms first call, %.0f ms median of %zu later calls\n",
              call.value("offerToAnswerMs", 0), median(laterAnswers), laterAnswers.size());
  // The guard also protects the dereferenced min_element and max_element, which would point past
  // the end of an empty vector.
  if (!delays.empty()) {
    std::printf("  browser audio to gate speaker: %.0f ms median, %.0f..%.0f ms over %zu tone bursts\n", median(delays),
                *std::min_element(delays.begin(), delays.end()), *std::max_element(delays.begin(), delays.end()),
                delays.size());
  } else {
    std::printf("  browser audio to gate speaker: no tone burst matched (%zu onsets)\n", onsets.size());
  }
  return 0;
}
