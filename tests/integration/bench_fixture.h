// A bench gate for integration tests: the fake cloud, the fake display and the
// real executable in a temporary working folder, wired to each other.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "bench_gpio.h"
#include "bench_wiring.h"
#include "fake_cloud.h"
#include "fake_display.h"
#include "manless_process.h"

namespace manless::testing {

using namespace std::chrono_literals;

class BenchGate : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Builds the cloud with its targets pointed at the bench; call before Start.
  void MakeCloud(FakeGateItem item = {});
  // Writes config.yaml and starts the controller.
  void Start();
  // Waits for the local API to answer ping.
  bool WaitApi(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The GPIO poller drops every edge of its first second (the levels at
  // start are not vehicles). That second runs on the process's real time and
  // ends without a log line, so tests that drive inputs right after start-up
  // let it pass here, in one place.
  static void LetStartupEdgesPass() { std::this_thread::sleep_for(std::chrono::milliseconds(1200)); }
  int WaitLine(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20),
               int from = 0) {
    return proc->WaitForLine(text, timeout, from);
  }
  // The number of console lines so far: later waits look only past them.
  int Mark() const { return static_cast<int>(proc->Lines().size()); }

  // A console line and the moment the test saw it (the controller logged it
  // no later); line -1 when it did not come in time.
  struct Seen {
    int line = -1;
    std::chrono::steady_clock::time_point at;
  };
  Seen See(const std::string& text, int from = 0, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // The GPIO poll loop drops an edge that comes within a filter window (one
  // second for a repeat, half a second for a bouncing switch) of an accepted
  // edge of the same input, or of the loop's start. The loop's clock is the
  // controller's own: the test waits until `window` has passed since it saw
  // the line of that edge, so the loop's next reading is past it too.
  static void PastWindow(const Seen& edge, std::chrono::milliseconds window);
  httplib::Result Get(const std::string& path);
  httplib::Result Post(const std::string& path, const std::string& body);

  // The local API's port, held until the test ends.
  std::unique_ptr<ReservedPort> apiReservation;
  int apiPort = 0;
  BenchConfig config;
  std::unique_ptr<FakeDisplay> display;
  std::unique_ptr<FakeCloud> cloud;
  std::unique_ptr<ManlessProcess> proc;
};

}  // namespace manless::testing
