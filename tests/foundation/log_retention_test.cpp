// Removal of old daily log files: only files of the daily-log form, only by
// their last write, never records of money, at start and once a day.
#include "foundation/log_retention.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "manual_clock.h"
#include "test_files.h"

namespace manless {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;

constexpr auto kDay = std::chrono::hours(24);

// Creates `path` last written at `when`.
void writeAt(const fs::path& path, Clock::WallTime when) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "line\n";
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(LogRetention, DailyLogNameForm) {
  struct Case {
    const char* name;
    bool daily;
  };
  const Case cases[] = {
      {"2025-03-01:G01.txt", true},         {"2025-03-01:G 01 Utara.txt", true},
      {"2025-03-01:.txt", false},           {"2025-03-01:G01.csv", false},
      {"2025-3-01:G01.txt", false},         {"2025-03-01-G01.txt", false},
      {"log_failed_transaction.csv", false}, {"notes.txt", false},
      {"2025-03-01:G01.txt.bak", false},    {"x2025-03-01:G01.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDailyLogName(c.name), c.daily) << c.name;
}

TEST(LogRetention, RemovesOnlyOldDailyLogsInTheGivenFolders) {
  TempDir dir;
  const fs::path root = dir.path();
  const fs::path logs = root / "log_files", sti = root / "log_STI";
  const auto now = std::chrono::system_clock::now();
  const auto old = now - 61 * kDay;
  const auto recent = now - 59 * kDay;

  writeAt(logs / "2025-01-01:G01.txt", old);
  writeAt(sti / "2025-01-01:G01.txt", old);
  // Named for an old day but still written to (a long-running logger).
  writeAt(logs / "2024-12-01:G01.txt", recent);
  // Old, but not daily logs: money records and anything else stay.
  writeAt(root / "log_deduct" / "2025-01-01:G01.csv", old);
  writeAt(root / "log_failed_transaction.csv", old);
  writeAt(logs / "readme.txt", old);
  writeAt(logs / "archive" / "2025-01-01:G01.txt", old);
  // A link of the daily form is not followed or removed.
  writeAt(root / "elsewhere.txt", old);
  fs::create_symlink(root / "elsewhere.txt", logs / "2025-01-02:G01.txt");

  auto removed = RemoveOldDailyLogs({logs.string(), sti.string()}, 60, now);
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> want = {(logs / "2025-01-01:G01.txt").string(), (sti / "2025-01-01:G01.txt").string()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  for (const auto& p : want) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& kept :
       {logs / "2024-12-01:G01.txt", root / "log_deduct" / "2025-01-01:G01.csv", root / "log_failed_transaction.csv",
        logs / "readme.txt", logs / "archive" / "2025-01-01:G01.txt", root / "elsewhere.txt"})
    EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(logs / "2025-01-02:G01.txt"));

  // A missing folder or no retention removes nothing and fails nothing.
  EXPECT_TRUE(RemoveOldDailyLogs({(root / "absent").string()}, 60, now).empty());
  writeAt(logs / "2025-01-03:G01.txt", old);
  EXPECT_TRUE(RemoveOldDailyLogs({logs.string()}, 0, now).empty());
  EXPECT_TRUE(fs::exists(logs / "2025-01-03:G01.txt"));
}

TEST(LogRetention, SweepsAtStartAndOnceADay) {
  TempDir dir;
  const fs::path logs = fs::path(dir.path()) / "log_files";
  ManualClock clock;
  LogCapture capture("MAIN");
  writeAt(logs / "2025-01-01:G01.txt", clock.WallNow() - 11 * kDay);
  writeAt(logs / "2025-01-05:G01.txt", clock.WallNow() - 9 * kDay - 12h);

  Executor executor(clock);
  auto retention = StartLogRetention({logs.string()}, 10, capture.log(), executor);
  ASSERT_TRUE(clock.AwaitWait("log.sweep"));
  EXPECT_FALSE(fs::exists(logs / "2025-01-01:G01.txt"));
  EXPECT_TRUE(fs::exists(logs / "2025-01-05:G01.txt"));
  EXPECT_TRUE(capture.Has("removed old log file " + (logs / "2025-01-01:G01.txt").string()));

  // A day later the second file has passed the period too.
  clock.Advance(LogRetention::kSweepInterval);
  EXPECT_TRUE(testing::WaitUntil([&] { return !fs::exists(logs / "2025-01-05:G01.txt"); }));
  retention.reset();  // ends its task promptly
}

TEST(LogRetention, NoPeriodMeansTheDefault) {
  TempDir dir;
  const fs::path logs = fs::path(dir.path()) / "log_files";
  ManualClock clock;
  writeAt(logs / "2025-01-01:G01.txt", clock.WallNow() - 61 * kDay);
  writeAt(logs / "2025-01-02:G01.txt", clock.WallNow() - 59 * kDay);
  Executor executor(clock);
  auto retention = StartLogRetention({logs.string()}, 0, nullptr, executor);
  ASSERT_TRUE(clock.AwaitWait("log.sweep"));
  EXPECT_FALSE(fs::exists(logs / "2025-01-01:G01.txt"));
  EXPECT_TRUE(fs::exists(logs / "2025-01-02:G01.txt"));
}

}  // namespace
}  // namespace manless
