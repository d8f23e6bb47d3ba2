/*
 * Chooses between "dark" and "light" screen mode from a daily time range, and passes a gate's
 * advertisement settings to the display API. GetCurrentMode places the range on today's local date
 * and tests the given time against it. ModeWatcher sets the mode in its constructor, then a
 * periodic job works it out again and refreshes the display when it differs from the last one.
 * Advertisement dates go through parseAdsDate instead, which reads them as UTC and not as local
 * time.
 */
#include "display/mode_ads.h"

#include <condition_variable>
#include <ctime>
#include <exception>
#include <mutex>

#include "display/date_text.h"
#include "display/log_api.h"
#include "foundation/format.h"
#include "foundation/strings.h"
#include "foundation/timeutil.h"

namespace manless {

namespace {

SysTime localTimeOn(const std::tm& day, const ClockReading& clock) {
  std::tm t{};
  t.tm_year = day.tm_year;
  t.tm_mon = day.tm_mon;
  t.tm_mday = day.tm_mday;
  t.tm_hour = clock.hour;
  t.tm_min = clock.minute;
  t.tm_sec = clock.second;
  // A negative value makes mktime find out itself whether daylight saving applies at that time.
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

}  // namespace

Result<TimeRange> parseTimeRange(std::string_view range, SysTime now) {
  std::string_view sep = " - ";
  // Exactly one separator is accepted: "18:00:00 - 06:00:00" passes, a text with a second " - "
  // does not.
  auto at = range.find(sep);
  if (at == std::string_view::npos || range.find(sep, at + sep.size()) != std::string_view::npos)
    return {{}, Err("invalid range format")};
  auto [from, fromErr] = ReadClock(TrimSpace(range.substr(0, at)), "h:m:s");
  if (fromErr) return {{}, fromErr};
  auto [to, toErr] = ReadClock(TrimSpace(range.substr(at + sep.size())), "h:m:s");
  if (toErr) return {{}, toErr};
  std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm today{};
  localtime_r(&tt, &today);
  return {{localTimeOn(today, from), localTimeOn(today, to)}, std::nullopt};
}

Result<TimeRange> parseTimeRange(std::string_view range) {
  return parseTimeRange(range, std::chrono::system_clock::now());
}

bool isNowInRange(SysTime now, SysTime start, SysTime end) {
  if (end > start) return now >= start && now <= end;
  // Here the range crosses midnight: for 18:00 to 06:00, 23:00 passes the first test and 05:00 the
  // second. Equal start and end also land here and cover the whole day.
  return now >= start || now <= end;
}

std::string GetCurrentMode(std::string_view range, SysTime now) {
  auto [r, err] = parseTimeRange(range, now);
  // An empty range has no separator, so a missing setting ends here too.
  if (err) return "light";
  return isNowInRange(now, r.start, r.end) ? "dark" : "light";
}

std::string GetCurrentMode(std::string_view range) { return GetCurrentMode(range, std::chrono::system_clock::now()); }

Result<SysTime> parseAdsDate(std::string_view text) {
  auto [c, err] = ReadClock(text, "D-M-Y h:m:s");
  if (err) return {SysTime::min(), err};
  // The clock's nanosecond count cannot hold a year far off.
  if (!DateYearInRange(c.year)) return {SysTime::min(), Err(Sprintf("year %d out of range", c.year))};
  std::tm t{};
  t.tm_year = c.year - 1900;
  t.tm_mon = c.month - 1;
  t.tm_mday = c.day;
  t.tm_hour = c.hour;
  t.tm_min = c.minute;
  t.tm_sec = c.second;
  return {std::chrono::system_clock::from_time_t(timegm(&t)), std::nullopt};
}

void RefreshAdsConfig(ApiUI& ui, const Gate& gate, Logger log) {
  if (!log) log = UiLog();
  auto [start, startErr] = parseAdsDate(gate.AdsStartDate);
  if (startErr) log->Error("ads_start_date invalid:", LogSafe(*startErr));
  auto [end, endErr] = parseAdsDate(gate.AdsStopDate);
  if (endErr) log->Error("ads_stop_date invalid:", LogSafe(*endErr));
  if (!gate.DefaultAdsUrl.empty()) ui.SetDefaultAds(gate.DefaultAdsUrl);
  // A date that could not be read is logged above and arrives here as SysTime::min().
  if (!gate.TimedAdsUrl.empty()) ui.SetAdsSource(gate.TimedAdsUrl, start, end);
}

ModeWatcher::ModeWatcher(ApiUI& ui, std::function<std::string()> darkModeTime, Options options)
    : ui_(ui), darkModeTime_(std::move(darkModeTime)), options_(std::move(options)) {
  if (!options_.log) options_.log = UiLog();
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
  std::string mode = GetCurrentMode(darkModeTime_ ? darkModeTime_() : std::string(), options_.now());
  // The mode is captured by value, so the getter gives the same answer until a later round
  // installs a new one.
  ui_.SetModeGetter([mode] { return mode; });
  Executor& executor = options_.executor ? *options_.executor : ProcessExecutor();
  // Created last, because round uses the logger and clock defaults filled in above.
  job_ = std::make_unique<PeriodicJob>(executor, "ui.mode", options_.interval, [this](std::stop_token) { round(); });
}

// The job's callback holds this object's pointer, so the job is stopped before the members are
// destroyed.
ModeWatcher::~ModeWatcher() { Stop(); }

void ModeWatcher::Stop() { job_->Stop(); }

void ModeWatcher::round() {
  // A standard exception from the range source or the display is logged here and does not reach
  // the periodic job.
  try {
    std::string mode = GetCurrentMode(darkModeTime_ ? darkModeTime_() : std::string(), options_.now());
    if (mode != lastMode_) {
      lastMode_ = mode;
      ui_.SetModeGetter([mode] { return mode; });
      options_.log->Info("UI mode updated to:", mode);
      (void)ui_.Config();
      (void)ui_.RefreshCurrentUI();
    }
  } catch (const std::exception& e) {
    options_.log->Error("UI mode watcher: ", e.what());
  }
}

std::unique_ptr<ModeWatcher> StartModeWatcher(ApiUI& ui, std::function<std::string()> darkModeTime,
                                              ModeWatcher::Options options) {
  return std::make_unique<ModeWatcher>(ui, std::move(darkModeTime), std::move(options));
}

}  // namespace manless
