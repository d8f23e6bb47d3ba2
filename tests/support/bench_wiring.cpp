/*
 * Turns the addresses of the running fakes and the API port into the settings structures a bench
 * run is started with.
 */
#include "bench_wiring.h"

namespace manless::testing {

PropertyTargets BenchTargets(const FakeDisplay& display, int apiPort) {
  PropertyTargets targets;
  targets.uiBaseUrl = display.BaseUrl();
  targets.webserverBaseUrl = "127.0.0.1:" + std::to_string(apiPort);
  return targets;
}

BenchConfig BenchConfigFor(const FakeCloud& cloud) {
  BenchConfig config;
  config.baseUrl = cloud.BaseUrl();
  config.location = static_cast<int>(cloud.Gate().locationId);
  return config;
}

}  // namespace manless::testing
