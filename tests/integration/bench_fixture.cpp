/*
 * Builds one bench per test: a controller process, a fake display and a reserved API port first,
 * then a fake cloud that is told where both of these listen. Start writes the config and launches
 * the controller; after that, tests follow it through its console lines, its local API and the
 * requests the fakes recorded. Inputs are driven through simulated GPIO, which needs the process's
 * folder, so WireGpio comes after SetUp. Each wait is bounded by a timeout.
 */
#include "bench_fixture.h"

#include "stand_ins.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

namespace manless::testing {

using namespace std::chrono_literals;

void BenchGate::SetUp() {
  proc = std::make_unique<ManlessProcess>();
  // The ticket printer is attached: with the printer feature on, a gate
  // without one calls an operator and restarts at its first indicator report.
  std::filesystem::create_directories(proc->UsbDir() / "0416:5011");
  // The gate's QR scanner is plugged in (the fake's ids, endpoint 1): its
  // report pipe exists, and with no writer yet it stays quiet. Without it the
  // controller reports the scanner lost and restarts.
  std::filesystem::create_directories(proc->UsbDir() / "1eab:0c10");
  ::mkfifo((proc->UsbDir() / "1eab:0c10" / "ep01-in").c_str(), 0600);
  display = std::make_unique<FakeDisplay>();
  // The port is fixed before the controller runs, because MakeCloud passes it on in the bench
  // targets.
  apiReservation = std::make_unique<ReservedPort>();
  apiPort = apiReservation->Port();
}

void BenchGate::TearDown() {
  // The recorders were built on `gpio`, so they go while it still exists.
  openPulses.reset();
  closePulses.reset();
  if (proc) {
    if (HasFailure()) std::cerr << "---- controller console ----\n" << proc->Dump();
    proc->Kill();
  }
}

void BenchGate::MakeCloud(FakeGateItem item) {
  cloud = std::make_unique<FakeCloud>(item, BenchTargets(*display, apiPort));
}

void BenchGate::Start() {
  if (!cloud) MakeCloud();
  BenchConfig wired = BenchConfigFor(*cloud);
  // Only these two fields are taken from the wiring; whatever else a test has set in `config`
  // reaches the file unchanged.
  config.baseUrl = wired.baseUrl;
  config.location = wired.location;
  proc->WriteConfig(config);
  proc->Start();
}

bool BenchGate::WaitApi(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  httplib::Client client("127.0.0.1", apiPort);
  client.set_connection_timeout(1s);
  while (std::chrono::steady_clock::now() < end) {
    auto res = client.Get("/api/v1/gate/ping");
    if (res && res->status == 200) return true;
    // A controller that has exited will not answer any more, so the wait ends early instead of
    // using up the timeout.
    if (!proc->Running()) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool BenchGate::WaitNfcUnitCommand(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& c : proc->SystemCommands().Commands())
      if (c.find(" nfc.service") != std::string::npos) return true;
    if (!proc->Running()) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

BenchGate::Seen BenchGate::See(const std::string& text, int from, std::chrono::milliseconds timeout) {
  Seen seen;
  seen.line = proc->WaitForLine(text, timeout, from);
  // Taken after the wait returns, so it is never earlier than the log line; it is also set on a
  // timeout, when only `line` tells the failure.
  seen.at = std::chrono::steady_clock::now();
  return seen;
}

void BenchGate::WireGpio() {
  gpio = std::make_unique<BenchGpio>(proc->Root().string());
  gpio->SetInput(bench::kLimitDown, true);
  openPulses = std::make_unique<PulseRecorder>(*gpio, bench::kRelay1);
  closePulses = std::make_unique<PulseRecorder>(*gpio, bench::kRelay2);
}

void BenchGate::LetStartupEdgesPass() {
  // A failed ASSERT leaves this helper only, not the test that called it.
  ASSERT_GE(WaitLine("inputs armed", 10s), 0) << "the GPIO inputs were never armed\n" << proc->Dump();
}

void BenchGate::LetLoop1Rearm(int from) {
  // `from` should be a mark taken before the edge, or an older "armed" line could satisfy the
  // wait.
  ASSERT_GE(WaitLine("loop 1 armed", 10s, from), 0) << "loop 1 was never armed again\n" << proc->Dump();
}

std::string BenchGate::EdgeLine(int pin, bool active) {
  switch (pin) {
    case bench::kLoop1: return active ? "loop 1 detected" : "loop 1 released";
    case bench::kLoop2: return active ? "loop 2 detected" : "loop 2 released";
    case bench::kTicket: return active ? "ticket button detected" : "";
    case bench::kEmergency: return active ? "emergency button detected" : "";
    default: return "";
  }
}

BenchGate::Seen BenchGate::Hold(int pin, bool active) {
  const std::string line = EdgeLine(pin, active);
  EXPECT_FALSE(line.empty()) << "pin " << pin << " logs no line for this edge";
  // Marked before the input changes: a later mark could skip the new line, and none at all could
  // match an earlier edge.
  const int from = Mark();
  gpio->SetInput(pin, active);
  Seen seen = See(line, from, 10s);
  EXPECT_GE(seen.line, 0) << line << "\n" << proc->Dump();
  return seen;
}

BenchGate::Seen BenchGate::Press(int pin) {
  Seen seen = Hold(pin, true);
  // The release is not waited for, as EdgeLine has no line for a button going inactive.
  gpio->SetInput(pin, false);
  return seen;
}

std::vector<std::string> BenchGate::Milestones() const {
  std::vector<std::string> out;
  for (auto& r : cloud->peer().RequestsTo(FakeCloud::kTracking)) out.push_back(r.FormValue("order"));
  return out;
}

std::vector<RecordedRequest> BenchGate::HelpRequests(const std::string& type) const {
  std::vector<RecordedRequest> out;
  for (auto& r : cloud->peer().RequestsTo(FakeCloud::kAskHelp))
    if (r.FormValue("type") == type) out.push_back(r);
  return out;
}

void BenchGate::PastWindow(const Seen& edge, std::chrono::milliseconds window) {
  // Returns at once when the window is already over: with an edge seen 700 ms ago and a 1 s window
  // it sleeps about 300 ms.
  std::this_thread::sleep_until(edge.at + window);
}

httplib::Result BenchGate::Get(const std::string& path) {
  httplib::Client client("127.0.0.1", apiPort);
  client.set_read_timeout(10s);
  return client.Get(path);
}

httplib::Result BenchGate::Post(const std::string& path, const std::string& body) {
  httplib::Client client("127.0.0.1", apiPort);
  client.set_read_timeout(10s);
  return client.Post(path, body, "application/json");
}

}  // namespace manless::testing
