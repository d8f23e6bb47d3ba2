// A bench gate for integration tests: the fake cloud, the fake display and the
// real executable in a temporary working folder, wired to each other.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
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
  // Start-up starts (or stops) the NFC reader's unit beside serving, not
  // before it: a test that looks at the system commands a route runs waits
  // for that command first. False when it did not come in time.
  bool WaitNfcUnitCommand(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The GPIO poller drops every edge of its first second (the levels at
  // start are not vehicles) and logs "inputs armed" when that second ends:
  // tests that drive inputs right after start-up wait for that line.
  void LetStartupEdgesPass();
  // Loop 1 takes no edge within a second of its last one; the poller logs
  // "loop 1 armed" when it takes edges again. Waits for that line after
  // console line `from`.
  void LetLoop1Rearm(int from);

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

  // The bench's inputs and relays as a gate at rest: the arm down, the open
  // and close relays' pulses recorded. Fixtures that drive inputs call it in
  // their SetUp.
  void WireGpio();
  // The line the poll loop logs for an edge of `pin` to `active`.
  static std::string EdgeLine(int pin, bool active);
  // Sets an input and waits until the poll loop has logged its edge.
  Seen Hold(int pin, bool active);
  // A button held until a poll pass has seen it, then released.
  Seen Press(int pin);

  // The GPIO poll loop drops an edge that comes within a filter window (one
  // second for a repeat, half a second for a bouncing switch) of an accepted
  // edge of the same input, or of the loop's start. The loop's clock is the
  // controller's own: the test waits until `window` has passed since it saw
  // the line of that edge, so the loop's next reading is past it too.
  static void PastWindow(const Seen& edge, std::chrono::milliseconds window);
  // Milestone orders in the order the cloud received them.
  std::vector<std::string> Milestones() const;
  // The help requests of one type the cloud received.
  std::vector<RecordedRequest> HelpRequests(const std::string& type) const;
  httplib::Result Get(const std::string& path);
  httplib::Result Post(const std::string& path, const std::string& body);

  // The local API's port, held until the test ends.
  std::unique_ptr<ReservedPort> apiReservation;
  int apiPort = 0;
  BenchConfig config;
  std::unique_ptr<FakeDisplay> display;
  std::unique_ptr<FakeCloud> cloud;
  std::unique_ptr<ManlessProcess> proc;
  // Set by WireGpio.
  std::unique_ptr<BenchGpio> gpio;
  std::unique_ptr<PulseRecorder> openPulses;
  std::unique_ptr<PulseRecorder> closePulses;
};

}  // namespace manless::testing
