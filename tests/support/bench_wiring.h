// Points the fake peers and the controller at each other on the bench.
#pragma once

#include "fake_cloud.h"
#include "fake_display.h"
#include "manless_process.h"

namespace manless::testing {

// The gate parameters' targets: the display stand-in, and the local API on
// 127.0.0.1:apiPort.
PropertyTargets BenchTargets(const FakeDisplay& display, int apiPort);

// config.yaml of a controller whose cloud is `cloud` (its location; gate "G01").
BenchConfig BenchConfigFor(const FakeCloud& cloud);

}  // namespace manless::testing
