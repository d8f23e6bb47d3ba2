// Small helpers shared by the unit tests: a temporary folder, a logger whose
// lines are read back from its own file, waiting on a condition, and short
// tone MP3 files for the prompt player.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "foundation/logger.h"

namespace manless::testing {

// A fresh temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A logger writing its lines to a file of its own, read back on demand.
class LogCapture {
 public:
  explicit LogCapture(const std::string& tag);
  Logger log() const { return log_; }
  // Whole lines as written to the file.
  std::vector<std::string> Lines() const;
  // Messages only (what follows "<tag>: "), in order.
  std::vector<std::string> Messages() const;
  int Count(const std::string& message) const;
  bool Has(const std::string& message) const { return Count(message) > 0; }
  bool HasPrefix(const std::string& prefix) const;
  // Waits until `message` was logged at least `n` times.
  bool WaitFor(const std::string& message, int n = 1,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

 private:
  TempDir dir_;
  Logger log_;
};

// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);

// Checks `cond` every few milliseconds until it holds or the time-out passes.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// The calling thread's id, for ThreadBlocked.
int CurrentThreadId();
// Whether thread `tid` of this process is blocked in the kernel right now (a
// wait on a device, a poll, a condition variable): tests wait for this before
// they interrupt the wait they mean to test.
bool ThreadBlocked(int tid);

// Writes `seconds` of a sine tone as 16-bit PCM WAV, encodes it with lame into
// dir/name.mp3 and returns that path (a failure of lame fails the test).
std::string MakeToneMp3(const std::string& dir, const std::string& name, unsigned rate, unsigned channels,
                        double seconds, double freq);

}  // namespace manless::testing
