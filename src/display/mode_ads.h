// Light/dark mode of the display by time of day, and the ads settings taken
// from the gate parameters. Both live beside the display client; the
// controller hands them the gate values they read.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "display/ui.h"
#include "foundation/error.h"
#include "foundation/executor.h"
#include "foundation/gate_params.h"
#include "foundation/logger.h"
#include "foundation/periodic_job.h"
#include "foundation/timeutil.h"

namespace manless {

// "hh:mm:ss - hh:mm:ss", both times placed on the local date of `now`.
struct TimeRange {
  SysTime start;
  SysTime end;
};
Result<TimeRange> parseTimeRange(std::string_view range, SysTime now);
Result<TimeRange> parseTimeRange(std::string_view range);

// Inclusive at both ends; an end not after the start is a range across midnight.
bool isNowInRange(SysTime now, SysTime start, SysTime end);

// "dark" inside a readable range, "light" otherwise.
std::string GetCurrentMode(std::string_view range, SysTime now);
std::string GetCurrentMode(std::string_view range);

// The ads window bounds "DD-MM-YYYY hh:mm:ss", read as UTC.
Result<SysTime> parseAdsDate(std::string_view text);

// Loads the default ad, the timed ads and their window from the gate record.
// An unreadable bound is logged and becomes the zero time.
void RefreshAdsConfig(ApiUI& ui, const Gate& gate, Logger log = nullptr);

// Every `interval` works out the mode from the current dark-mode range; when it
// changes (and on the first round) the display gets its configuration again
// and the current screen is redrawn. The mode is set on the client at once,
// without sending, so the start-up screens already carry it; the first round
// comes one interval later, after start-up has sent the logo and ads, so its
// configuration can never overtake theirs with older settings. Stopping (or
// destroying) the watcher ends its rounds promptly.
class ModeWatcher {
 public:
  struct Options {
    std::chrono::milliseconds interval{10000};
    std::function<SysTime()> now;  // system clock when empty
    Logger log;                    // the "UI" logger when empty
    // Runs the rounds; the process's executor when empty. The interval is
    // waited on its clock.
    Executor* executor = nullptr;
  };

  ModeWatcher(ApiUI& ui, std::function<std::string()> darkModeTime, Options options);
  ~ModeWatcher();
  ModeWatcher(const ModeWatcher&) = delete;
  ModeWatcher& operator=(const ModeWatcher&) = delete;

  void Stop();

 private:
  void round();

  ApiUI& ui_;
  std::function<std::string()> darkModeTime_;
  Options options_;
  std::string lastMode_;  // rounds only, one at a time
  std::unique_ptr<PeriodicJob> job_;
};

// Starts the watcher; it runs for as long as the returned object lives.
[[nodiscard]] std::unique_ptr<ModeWatcher> StartModeWatcher(ApiUI& ui, std::function<std::string()> darkModeTime,
                                                            ModeWatcher::Options options = {});

}  // namespace manless
