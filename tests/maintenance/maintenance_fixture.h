// Shared set-up of the maintenance tests: a board root of their own and a
// working folder of their own, local time in UTC, a manual clock and the
// controller's log captured.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/executor.h"
#include "manual_clock.h"
#include "test_files.h"

namespace manless::testing {

// Whether the owner may run the file (installers must leave programs runnable).
inline bool IsExecutable(const std::filesystem::path& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXUSR);
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    had_ = std::getenv(name) != nullptr;
    setenv(name, value.c_str(), 1);
    tzset();
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
    tzset();
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};


inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Names in a folder, sorted.
inline std::vector<std::string> Listing(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A UTC wall time from its parts.
inline std::chrono::system_clock::time_point UtcTime(int y, int mo, int d, int h, int mi, int s = 0) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&t));
}

// How long a test waits for an event before it gives up (never reached when
// the code works; generous for a loaded machine).
inline constexpr std::chrono::milliseconds kPatience{30000};

// Moves `clock` on by `step` each time the task under test waits in one of
// the `waits` named, until `done()`. A wait the last step has ended does not
// count (ManualClock::Waiting): each step follows a wait of its own. Returns
// the number of steps taken.
inline int DriveClock(ManualClock& clock, std::initializer_list<Clock::WaitName> waits, Clock::Duration step,
                      const std::function<bool()>& done, int maxSteps = 1000) {
  auto waiting = [&] {
    return std::any_of(waits.begin(), waits.end(), [&](Clock::WaitName w) { return clock.Waiting(w); });
  };
  int steps = 0;
  while (!done() && steps < maxSteps) {
    if (!WaitUntil([&] { return done() || waiting(); }, kPatience) || done()) break;
    clock.Advance(step);
    ++steps;
  }
  return steps;
}

class MaintenanceTest : public ::testing::Test {
 protected:
  MaintenanceTest() : tzEnv_("TZ", "UTC") {}

  std::filesystem::path root() const { return root_.path(); }
  std::filesystem::path work() const { return work_.path(); }
  std::filesystem::path Rooted(const std::string& abs) const { return root_.path() + abs; }

  TempDir root_;
  TempDir work_;
  ScopedEnv tzEnv_;
  ManualClock clock_;
  Executor executor_{clock_};  // periodic jobs wait on the manual clock
  LogCapture logs_{"CONTROL"};
};

}  // namespace manless::testing
