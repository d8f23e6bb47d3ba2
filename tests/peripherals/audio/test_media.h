// Test sounds made at test time: sine tones written as WAV and encoded by
// lame, plus broken files, in one temporary folder per test run.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/logger.h"

#include "test_files.h"

namespace manless::testing {

struct TestMedia {
  std::string dir;
  std::string long3s;      // 3 s, 440 Hz, 44.1 kHz stereo
  std::string short300ms;  // 0.3 s, 880 Hz, 44.1 kHz stereo
  std::string tone1s;      // 1 s, 440 Hz, 44.1 kHz stereo
  std::string mono44k;     // 0.5 s, 44.1 kHz mono
  std::string mono22k;     // 0.5 s, 22.05 kHz mono
  std::string garbage;     // text, no MPEG frame
  std::string empty;       // zero bytes
  std::string truncated;   // the first half of tone1s
};

// Made once per test binary; a failure to make them fails the calling test.
const TestMedia& Media();

double Seconds(std::chrono::steady_clock::duration d);

}  // namespace manless::testing
