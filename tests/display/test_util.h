// Helpers for the display tests (log capture comes from test support).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "display/ui.h"
#include "fake_display.h"
#include "foundation/logger.h"
#include "test_files.h"

namespace manless::testing {

// Keeps the test output readable: console lines of the loggers go nowhere.
inline void QuietConsole() {
  static int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  SetConsoleFd(fd);
}

// Every indicator on, so that each key of the form carries "true".
inline IndicatorState AllIndicatorsOn() {
  return {.Loop1 = true,
          .Loop2 = true,
          .LimitTop = true,
          .LimitBottom = true,
          .Network = true,
          .PaymentReader = true,
          .QrReader = true,
          .Printer = true,
          .Button1 = true,
          .Button2 = true};
}

// An exit screen with every text filled in and readable times.
inline GateOutScreen FullGateOut() {
  return {.Message = "Selamat Jalan",
          .CardBalance = "Rp 1.000",
          .LicensePlate = "B 1 A",
          .TimeIn = "2025-03-05 07:15:02",
          .TimeOut = "2025-03-05 08:15:02",
          .Price = "Rp 3.000",
          .TotalPrice = "Rp 3.000",
          .Duration = "1 jam",
          .Image1 = "i1",
          .Image2 = "i2",
          .Image3 = "i3"};
}

// A client of a fake display that is up, with the client's log lines captured.
class DisplayClientTest : public ::testing::Test {
 protected:
  void SetUp() override { QuietConsole(); }

  FakeDisplay display;
  LogCapture logs{"UI"};
  ApiUI ui{display.BaseUrl(), {}, std::chrono::seconds(2), logs.log()};
};

}  // namespace manless::testing
