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
  int WaitLine(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20),
               int from = 0) {
    return proc->WaitForLine(text, timeout, from);
  }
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
