/*
 * Deletes daily log files whose last write is older than a cut-off. StartLogRetention settles the
 * number of days and builds a LogRetention, whose periodic job calls sweep; sweep passes the
 * folders and the clock's time to RemoveOldDailyLogs and logs each path returned. File system
 * errors are not reported.
 */
#include "foundation/log_retention.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>

#include "foundation/config.h"
#include "foundation/strings.h"

namespace manless {

namespace fs = std::filesystem;

bool IsDailyLogName(const std::string& name) {
  // "YYYY-MM-DD:" + at least one character + ".txt"
  static constexpr std::string_view kDate = "dddd-dd-dd:";
  // The shortest name accepted has 11 + 1 + 4 = 16 characters, such as "9999-99-99:7.txt": digits
  // are checked, not whether the date exists.
  if (name.size() < kDate.size() + 1 + 4) return false;
  for (size_t i = 0; i < kDate.size(); ++i) {
    const char c = name[i];
    if (kDate[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != kDate[i]) return false;
  }
  return name.compare(name.size() - 4, 4, ".txt") == 0;
}

std::vector<std::string> RemoveOldDailyLogs(const std::vector<std::string>& folders, int64_t days,
                                            Clock::WallTime now) {
  std::vector<std::string> removed;
  if (days <= 0) return removed;
  const auto cutoff = now - std::chrono::hours(24 * days);
  for (const std::string& folder : folders) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& path = it->path();
      if (!IsDailyLogName(path.filename().string())) continue;
      // By the last write, not the date in the name: a logger keeps writing
      // into the file of the day its output was enabled.
      struct stat st;
      // lstat examines the entry itself, so a symbolic link fails the regular-file test whatever
      // it points to.
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const auto written = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
      if (written >= cutoff) continue;
      // Kept apart from ec, which ends the loop: one file that cannot be removed must not stop the
      // rest of the folder.
      std::error_code rmEc;
      if (fs::remove(path, rmEc)) removed.push_back(path.string());
    }
  }
  return removed;
}

// job_ may run its first round on another thread before this constructor returns, so the members
// sweep reads are initialised before it.
LogRetention::LogRetention(std::vector<std::string> folders, int64_t days, Executor& executor, Logger log)
    : folders_(std::move(folders)),
      days_(days),
      clock_(executor.clock()),
      log_(std::move(log)),
      job_(executor, "log.sweep", kSweepInterval, [this](std::stop_token) { sweep(); }, {.runAtOnce = true}) {}

void LogRetention::sweep() {
  for (const std::string& path : RemoveOldDailyLogs(folders_, days_, clock_.WallNow()))
    if (log_) log_->Info("removed old log file ", LogSafe(path));
}

std::unique_ptr<LogRetention> StartLogRetention(std::vector<std::string> folders, int64_t days, Logger log,
                                                Executor& executor) {
  if (days <= 0) days = kDefaultLogRetentionDays;
  return std::make_unique<LogRetention>(std::move(folders), days, executor, std::move(log));
}

}  // namespace manless
