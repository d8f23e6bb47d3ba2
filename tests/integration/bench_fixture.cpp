#include "bench_fixture.h"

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
  apiReservation = std::make_unique<ReservedPort>();
  apiPort = apiReservation->Port();
}

void BenchGate::TearDown() {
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
    if (!proc->Running()) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

BenchGate::Seen BenchGate::See(const std::string& text, int from, std::chrono::milliseconds timeout) {
  Seen seen;
  seen.line = proc->WaitForLine(text, timeout, from);
  seen.at = std::chrono::steady_clock::now();
  return seen;
}

void BenchGate::PastWindow(const Seen& edge, std::chrono::milliseconds window) {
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
