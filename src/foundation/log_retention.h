// Daily log files do not pile up for ever on the board's small disk: files of
// the daily-log form ("YYYY-MM-DD:<gate id>.txt") in the log folders that
// have not been written for longer than the retention period are removed, at
// start and once a day. Nothing else is touched: other names, sub-folders,
// links, and the settlement and failed-transaction records kept elsewhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/executor.h"
#include "foundation/logger.h"
#include "foundation/periodic_job.h"

namespace manless {

// True for a name of the daily-log form.
bool IsDailyLogName(const std::string& name);

// Removes, from each folder (not below it), the daily log files last written
// before now - days. Returns the paths removed. days <= 0 removes nothing.
std::vector<std::string> RemoveOldDailyLogs(const std::vector<std::string>& folders, int64_t days,
                                            Clock::WallTime now);

// Sweeps at once and then every 24 hours of the executor's clock until
// destroyed; each removal is logged at INFO ("removed old log file <path>").
class LogRetention {
 public:
  LogRetention(std::vector<std::string> folders, int64_t days, Executor& executor, Logger log);
  LogRetention(const LogRetention&) = delete;
  LogRetention& operator=(const LogRetention&) = delete;

  static constexpr std::chrono::hours kSweepInterval{24};

 private:
  void sweep();

  std::vector<std::string> folders_;
  int64_t days_;
  Clock& clock_;
  Logger log_;
  PeriodicJob job_;  // last: stopped before the rest goes
};

// `days` <= 0 takes kDefaultLogRetentionDays (config.h).
[[nodiscard]] std::unique_ptr<LogRetention> StartLogRetention(std::vector<std::string> folders, int64_t days,
                                                              Logger log, Executor& executor = ProcessExecutor());

}  // namespace manless
