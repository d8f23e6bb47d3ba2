/*
 * Installs and updates the frontend as a system service and restarts it at a scheduled time. Start
 * loads the version file into the shared record_, updates at once when no schedule is set, and
 * then launches three activities: the install task, the periodic scheduler and the display set-up.
 * Downloads go through a locked private folder, a checksum test and a staged move with sudo. The
 * scheduler fetches first and restarts later, once loop 1 has stayed empty; the version file is
 * updated after a successful restart. The members lastSkipped_, lastDownloaded_ and lastRestarted_
 * carry the scheduler's progress from one tick to the next.
 */
#include "maintenance/frontend.h"

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <filesystem>

#include "display/ui.h"
#include "foundation/durable_file.h"
#include "foundation/format.h"
#include "foundation/strings.h"
#include "foundation/timeutil.h"
#include "maintenance/command.h"
#include "maintenance/version_file.h"

namespace manless {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Ends with a slash because file names are appended to it directly.
constexpr const char* kFeDir = "/home/qvx/Programs/qvx-frontend/";

// True when the n characters from `from` exist and are ASCII digits; a range past the end is
// false, not an error.
bool digits(const std::string& s, size_t from, size_t n) {
  if (from + n > s.size()) return false;
  for (size_t i = from; i < from + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Call it after digits has accepted the same range: stoi throws on text that is no number.
int number(const std::string& s, size_t from, size_t n) { return std::stoi(s.substr(from, n)); }

// "YYYY-MM-DD hh:mm" (the hour may have one digit) read as UTC.
std::optional<SysTime> parseSchedule(const std::string& s) {
  // 15 is the length with a one-digit hour, as in "2030-01-05 7:30". The check also makes the
  // fixed indexes up to 13 used below valid.
  if (s.size() < 15 || !digits(s, 0, 4) || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2) ||
      s[10] != ' ')
    return std::nullopt;
  // In "2030-01-05 7:30" the colon is at index 12, so the hour has one digit, the minutes start at
  // 13 and the size must be 14 + 1. In "2030-01-05 07:30" the colon is at 13 and the size must be
  // 14 + 2, so trailing text is refused.
  size_t hourLen = s[12] == ':' ? 1 : 2;
  if (!digits(s, 11, hourLen) || s[11 + hourLen] != ':' || !digits(s, 12 + hourLen, 2) || s.size() != 14 + hourLen)
    return std::nullopt;
  std::tm t{};
  t.tm_year = number(s, 0, 4) - 1900;
  t.tm_mon = number(s, 5, 2) - 1;
  t.tm_mday = number(s, 8, 2);
  t.tm_hour = number(s, 11, hourLen);
  t.tm_min = number(s, 12 + hourLen, 2);
  // February has 29 here; the leap-year test further down refuses the 29th in other years. The
  // checks are needed because timegm does not fail on such values but carries them over: February
  // 30 would become a day in March.
  static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > days[t.tm_mon] || t.tm_hour > 23 ||
      t.tm_min > 59)
    return std::nullopt;
  int year = t.tm_year + 1900;
  // The clock's nanosecond count cannot hold a year far off.
  if (!DateYearInRange(year)) return std::nullopt;
  // By this rule 2000 is a leap year and 2100 is not.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (t.tm_mon == 1 && t.tm_mday == 29 && !leap) return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&t));
}

// The local wall-clock reading of `t` as if it were a UTC time: the schedule
// text carries no zone, and on a gate east of UTC the local clock reaches it
// hours before UTC does.
SysTime localReading(SysTime t) {
  // At UTC+7, 05:00 UTC reads 12:00 locally and is returned as 12:00 UTC, so a schedule of 12:00
  // is due from 05:00 UTC on. West of UTC the local reading lags behind, and the direct comparison
  // in due comes true first.
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Due once the time has passed in UTC, or once the local clock shows its
// minute or a later one (a tick that missed the minute still finds it due).
bool due(SysTime now, SysTime at) { return now > at || localReading(now) >= at; }

}  // namespace

FEService NewFEService() {
  FEService s;
  s.BinFileName = "qvx-frontend";
  s.BinFilePath = kFeDir;
  s.serviceName = "frontend.service";
  // The unit starts this script and not the downloaded binary, so an installation needs both files
  // in place.
  s.serviceExecPath = std::string(kFeDir) + "start.sh";
  s.serviceWorkingDir = kFeDir;
  s.servicePath = std::string("/etc/systemd/system") + "/" + "frontend.service";
  return s;
}

// The base is built first and reads deps while it is still whole; the move into deps_ follows.
FrontendInstaller::FrontendInstaller(FEService record, Deps deps)
    : ServiceInstaller(std::move(record), Texts{"FE binary install: ", "SHA256"}, deps.log,
                       deps.clock ? *deps.clock : SystemClock(), deps.limits, deps.root),
      deps_(std::move(deps)) {}

FrontendInstaller::~FrontendInstaller() {
  // Ticks and tasks both work on this object's members, so they are stopped here while the members
  // still exist.
  if (scheduler_) scheduler_->Stop();
  StopTasks();
}

std::string FrontendInstaller::UnitText() const {
  const char* sep = "\n\t\t";
  std::string t = "[Unit]";
  // Each element goes on a line of its own; the empty ones separate the sections.
  for (const std::string& l : {std::string("Description=Frontend service"), std::string("After=multi-user.target"),
                               std::string(), std::string("[Service]"), std::string("User=qvx"),
                               std::string("Group=qvx"), "WorkingDirectory=" + record_.serviceWorkingDir,
                               "ExecStart=" + record_.serviceExecPath, std::string("Restart=always"),
                               std::string("RestartSec=3"), std::string(), std::string("[Install]"),
                               std::string("WantedBy=multi-user.target")})
    t += sep + l;
  return t;
}

std::vector<std::string> FrontendInstaller::systemctlCommand(const std::vector<std::string>& args,
                                                             bool changes) const {
  std::vector<std::string> argv;
  // This is a system unit, so changing it takes root rights; queries run without sudo.
  if (changes) argv.push_back("sudo");
  argv.push_back("systemctl");
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Result<ServiceVersionInfo> FrontendInstaller::getFEVersion(const std::string& url) {
  auto [body, err] = FetchText(url, limits_, tasks_.Token());
  if (err) return {{}, err};
  return ParseServiceVersionFile(body, true);
}

bool FrontendInstaller::isFEUpdateRequired(const std::string& currentVersion) const {
  std::string offered = TrimSpace(record_.BinNewVersion);
  // Without an offered version there is nothing to update to. Otherwise any difference counts, not
  // just a higher number: with 2.1.0 installed and 2.0.9 offered the answer is true.
  if (offered.empty()) return false;
  return TrimSpace(currentVersion) != offered;
}

Error FrontendInstaller::chmod(const std::string& filePath) {
  auto [executable, err] = IsOwnerExecutable(filePath);
  if (err) return err;
  if (executable) {
    log_->Info(line("binary file already has executable permission: nothing to do"));
    return std::nullopt;
  }
  // Done through sudo, since the file may belong to another account than the controller's.
  if (Error runErr = RunCommand({"sudo", "chmod", "0755", filePath}).err) {
    log_->Error("Binary file chmod failed: " + *runErr);
    return runErr;
  }
  log_->Info(line("binary file set file as executable success"));
  return std::nullopt;
}

Error FrontendInstaller::placeWithSudo(const std::string& source, const std::string& target) {
  std::error_code ec;
  fs::create_directories(fs::path(target).parent_path(), ec);
  // The source may be on another file system, where mv copies instead of renaming. Moving to a
  // name beside the target first keeps that copy away from the target; the last mv is then a
  // rename within one folder.
  const std::string staged = target + ".new";
  if (Error err = RunCommand({"sudo", "mv", source, staged}).err) return err;
  // Made executable under the staged name, so the target does not appear without the execute bit.
  // A failure here leaves the current target as it was.
  if (Error err = chmod(staged)) return err;
  if (Error err = RunCommand({"sudo", "mv", staged, target}).err) return err;
  // The renames reach the disk before anyone relies on them (a power loss
  // must not bring back the old name).
  if (Error err = SyncFolder(FolderOf(target))) log_->Warn(line(*err));
  return std::nullopt;
}

// Failures are logged and not returned, so a caller goes on without knowing the outcome. The
// script lands in privateDir first, which the caller must keep until this returns.
void FrontendInstaller::fetchStartScript(const std::string& privateDir, std::stop_token stop) {
  log_->Infof(line("downloading start.sh from %s"), LogSafe(deps_.startScriptUrl));
  auto [script, err] = DownloadToPrivateFile(deps_.startScriptUrl, privateDir, "start.sh.", limits_, stop);
  // The unit runs this file: an error page must never take its place.
  if (!err && script.httpStatus != 200) {
    ::unlink(script.path.c_str());
    err = Err(Sprintf("HTTP status %d", script.httpStatus));
  }
  if (err) {
    log_->Errorf(line("error downloading start.sh: %v"), LogSafe(*err));
    return;
  }
  (void)placeWithSudo(script.path, StartScriptPath());
  log_->Info(line("successfully downloaded and applied permissions to start.sh"));
}

namespace {
// Used both to create the folders and to find leftovers; the two must agree, or abandoned folders
// would not be recognised.
constexpr const char* kPrivateDirPrefix = "manless-fe.";

// A private folder for one download: nobody else can put or swap a file in
// it. Locked while in use (the start-up clean-up of another controller
// sharing the temporary folder leaves it alone) and removed with everything
// in it when the download is done.
struct PrivateDownloadDir {
  std::string path;
  int lockFd = -1;
  PrivateDownloadDir() = default;
  // A copy would remove the same folder and close the same descriptor a second time.
  PrivateDownloadDir(const PrivateDownloadDir&) = delete;
  PrivateDownloadDir& operator=(const PrivateDownloadDir&) = delete;
  Error Create(const std::string& parent) {
    auto [made, err] = CreatePrivateDir(parent, kPrivateDirPrefix);
    if (err) return err;
    path = made;
    // The lock belongs to this open descriptor, so it ends by itself if the process dies; that is
    // how RemovePrivateLeftovers tells an abandoned folder from one in use. Failing to open or
    // lock the folder does not fail Create.
    lockFd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lockFd >= 0) (void)::flock(lockFd, LOCK_EX);
    return std::nullopt;
  }
  ~PrivateDownloadDir() {
    // An empty path means that Create did not succeed, so there is nothing to remove.
    if (path.empty()) return;
    std::error_code ec;
    // Removed before the descriptor is closed, so the lock holds until the folder is gone.
    fs::remove_all(path, ec);
    if (lockFd >= 0) ::close(lockFd);
  }
};
}  // namespace

std::string FrontendInstaller::StartScriptPath() const { return rooted(record_.BinFilePath + "start.sh"); }

void FrontendInstaller::ensureStartScript(std::stop_token stop) {
  auto [exists, err] = isFileExist("", StartScriptPath());
  // A failed examination does not count as missing: the script is fetched when it is known to be
  // absent.
  if (exists || err) return;
  // The unit cannot start without it: an earlier fetch failed (or the file
  // was lost), so it is fetched again on every install check until it is there.
  log_->Infof(line("start script %v is missing, fetching it"), record_.BinFilePath + "start.sh");
  PrivateDownloadDir dir;
  if (Error dirErr = dir.Create(deps_.tempDir)) {
    log_->Errorf(line("error downloading start.sh: %v"), LogSafe(*dirErr));
    return;
  }
  fetchStartScript(dir.path, stop);
}

void FrontendInstaller::RemoveLeftovers() {
  // Download folders of a run that ended in a crash or power loss; only this
  // account's own ones (the folder for them may be shared).
  for (const std::string& path : RemovePrivateLeftovers(deps_.tempDir, kPrivateDirPrefix))
    log_->Infof(line("removed leftover download %v"), path);
}

Error FrontendInstaller::downloadService(const std::string& mode, std::stop_token stop) {
  const std::string target = BinaryPath();
  const std::string shown = record_.BinFilePath + record_.BinFileName;
  log_->Info(line("download service in ") + mode + " mode");
  // Any mode but "force" keeps an existing binary and just looks after its permission and the
  // start script.
  if (mode != "force") {
    auto [exists, err] = isFileExist("", target);
    if (exists) {
      log_->Infof(line("binary file %v already exists, checking file permission"), shown);
      (void)chmod(target);
      ensureStartScript(stop);
      return std::nullopt;
    }
    log_->Infof(line("binary file %v doesn't exist continue to download"), shown);
  }

  // Lives until the function returns, so each early return below also removes the folder and
  // whatever is left in it.
  PrivateDownloadDir privateDir;
  if (Error dirErr = privateDir.Create(deps_.tempDir)) return dirErr;
  const std::string& dir = privateDir.path;

  auto [file, err] = DownloadToPrivateFile(record_.BinFileUrl, dir, record_.BinFileName + ".", limits_, stop);
  if (err) return err;
  auto [got, sumErr] = FileDigestHex(file.path, Digest::SHA256);
  if (sumErr) return sumErr;
  // An exact comparison with lower-case digits. It comes before placeWithSudo, so a wrong body,
  // such as an error page, does not reach the target.
  if (got != record_.BinChecksum) {
    log_->Error("SHA256 checksum missmatch!");
    log_->Errorf("SHA256 checksum expected: %s", LogSafe(record_.BinChecksum, 128));
    log_->Errorf("SHA256 checksum got: %s", got);
    return Err("FE update checksum mismatch");
  }
  if (Error placeErr = placeWithSudo(file.path, target)) return placeErr;

  // Uses the same private folder. Its outcome does not change the result: the binary is already in
  // place, and ensureStartScript tries again for a script that is missing.
  fetchStartScript(dir, stop);
  return std::nullopt;
}

Error FrontendInstaller::updateFEOnStartup() {
  // Each of the three is needed further on, so blank values are refused before any file is
  // touched.
  if (TrimSpace(record_.BinNewVersion).empty() || TrimSpace(record_.BinFileUrl).empty() ||
      TrimSpace(record_.BinChecksum).empty())
    return Err("FE update parameters are incomplete");
  auto [versions, readErr] = ReadVersionManless(deps_.workDir);
  // Without the current version no comparison is possible, so an unreadable version file ends the
  // start-up update; schedulerTick goes on in the same case.
  if (readErr) return Err("read current FE version: " + *readErr);
  if (!isFEUpdateRequired(versions.FeCurrent)) {
    log_->Infof("FE startup update: version %s is already installed, skipping update",
                LogSafe(record_.BinNewVersion, 128));
    return std::nullopt;
  }
  log_->Infof("FE startup update: updating FE from version %s to %s", LogSafe(versions.FeCurrent, 128),
              LogSafe(record_.BinNewVersion, 128));
  // "force" because the old binary is normally present and would otherwise end the download early.
  if (Error err = downloadService("force", tasks_.Token())) return Err("download FE update: " + *err);
  auto [match, cmpErr] = CompareChecksum();
  if (cmpErr) return Err("verify FE update checksum: " + *cmpErr);
  if (!match) return Err("FE update checksum mismatch");
  // The unit is written before the service is run, so the restart picks up the current unit text.
  if (Error err = createService()) return Err("create FE service: " + *err);
  if (Error err = runService()) return Err("restart FE service: " + *err);
  const std::string offered = record_.BinNewVersion;
  // Saved last: if an earlier step fails, the file keeps the old version and the update still
  // counts as required.
  if (Error err = UpdateVersionManless(
          [&](ManlessVersions& v) {
            v.FeCurrent = offered;
            v.FeOta = offered;
          },
          deps_.workDir))
    return Err("save current FE version: " + *err);
  log_->Infof("FE startup update: version %s applied successfully", LogSafe(offered, 128));
  return std::nullopt;
}

void FrontendInstaller::Install() {
  // A running service is left alone, whatever its version; updates go through updateFEOnStartup or
  // the scheduler.
  if (isServiceRun()) {
    log_->Info(line("Manless FE service is already installed, skip installation process"));
    return;
  }
  log_->Info(line("Manless FE service is not installed"));
  tasks_.Spawn([this](std::stop_token stop) { installTask(stop); });
}

void FrontendInstaller::installTask(std::stop_token stop) {
  for (;;) {
    log_->Info(line("starting manless FE service installation"));
    auto [exists, err] = isFileExist("", BinaryPath());
    // An existing binary is not compared with the offered version here. The script is checked in
    // each round, so a fetch that failed is repeated when the installation restarts.
    if (exists) {
      log_->Info(line("binary already exists. Skipping download to prevent boot update."));
      ensureStartScript(stop);
    } else {
      log_->Info(line("binary not found locally, running download service"));
      if (!downloadServiceRoutine(kRestartTime, "normal", stop)) return;
    }
    if (!createServiceRoutine(kRestartTime, stop)) return;
    if (!runServiceRoutine(kRestartTime, stop)) return;
    // The service gets two seconds before it is checked, so that one which ends right after its
    // start is less likely to pass as running.
    if (!clock_.SleepFor("frontend.install_settle", stop, 2s)) return;
    if (isServiceRun()) {
      log_->Info(line("FE service is running successfully"));
      log_->Info(line("manless FE service installation success, routine closed"));
      return;
    }
    log_->Errorf(line("there is a fatal error in creating manless FE service, restarting installation in %v seconds"),
                 kRestartTime.count());
    if (!clock_.SleepFor("frontend.install_retry", stop, kRestartTime)) return;
  }
}

void FrontendInstaller::StartFEScheduler() {
  // A second call keeps the scheduler that exists.
  if (scheduler_) return;
  Executor& executor = deps_.executor ? *deps_.executor : ProcessExecutor();
  scheduler_ = std::make_unique<PeriodicJob>(executor, "frontend.scheduler", 10s,
                                             [this](std::stop_token) { schedulerTick(); });
}

void FrontendInstaller::schedulerTick() {
  // Settings are read afresh on each tick, so a changed schedule takes effect without a restart of
  // the controller.
  FeSchedule settings = deps_.schedule ? deps_.schedule() : FeSchedule{};
  const std::string schedule = TrimSpace(settings.OTAFESchedule);
  if (schedule.empty()) return;

  auto [versions, readErr] = ReadVersionManless(deps_.workDir);
  if (readErr) {
    // An unreadable version file does not hold up the update; the tick goes on as if one were
    // required.
    log_->Errorf("FE Scheduler: failed to read current FE version: %v; continuing update check", readErr);
  } else if (!isFEUpdateRequired(versions.FeCurrent)) {
    // Ticks come every ten seconds, so the message is logged once for each combination of
    // schedule, installed version and offered version.
    std::string key = schedule + "|" + versions.FeCurrent + "|" + record_.BinNewVersion;
    if (key != lastSkipped_) {
      log_->Infof("FE Scheduler: FE version %s is already installed, skipping update",
                  LogSafe(record_.BinNewVersion, 128));
      lastSkipped_ = key;
    }
    return;
  }
  // An update is due again, so a later skip is logged anew even for the same combination.
  lastSkipped_.clear();

  std::optional<SysTime> scheduled = parseSchedule(schedule);
  // Text that parseSchedule refuses is ignored without a message.
  if (!scheduled) return;
  // OTAFEDownload is a lead time in minutes: with a schedule of 02:00 and a value of 30, the
  // download is due at 01:30.
  const SysTime downloadAt = *scheduled - std::chrono::minutes(settings.OTAFEDownload);
  std::stop_token stop = tasks_.Token();

  // due stays true for any later time, so lastDownloaded_ is what limits this to one download per
  // schedule text. A new text, even for the same day, starts another.
  if (schedule != lastDownloaded_ && due(clock_.WallNow(), downloadAt)) {
    log_->Info("FE Scheduler: Time to download FE update");
    // Stays within this tick until the download passes its check or a stop is requested; there is
    // no limit on the attempts, and the settings are not read again meanwhile.
    for (;;) {
      if (Error err = downloadService("force", stop)) {
        log_->Errorf("FE Scheduler: download failed: %v, retrying in 10s", LogSafe(*err));
      } else {
        log_->Info("FE Scheduler: download success, checking checksum");
        auto [match, cmpErr] = CompareChecksum();
        if (cmpErr) {
          log_->Errorf("FE Scheduler: checking checksum failed: %v", cmpErr);
        } else if (match) {
          break;
        } else {
          log_->Warn("FE Scheduler: checksum mismatch, deleting file and retrying");
          auto [exists, existErr] = isFileExist("", BinaryPath());
          if (exists) (void)deleteFile("", BinaryPath());
        }
      }
      if (!clock_.SleepFor("frontend.download_retry", stop, kRestartTime)) return;
    }
    log_->Info("FE Scheduler: checksum match, download finalized");
    // Set after the checksum has matched, because the restart below takes it as proof that the
    // file is there.
    lastDownloaded_ = schedule;
  }

  // The restart installs nothing by itself: it runs only once this
  // schedule's download is done, so the version file never names a frontend
  // that was not fetched.
  if (schedule == lastDownloaded_ && schedule != lastRestarted_ && due(clock_.WallNow(), *scheduled)) {
    log_->Info("FE Scheduler: Time to restart FE service");
    // Set before the task runs: it may wait long for loop 1, and the ticks in between must not
    // spawn a second one. A restart that fails is therefore not repeated for the same schedule
    // text.
    lastRestarted_ = schedule;
    // A task of its own, so the wait for loop 1 does not hold up the tick.
    tasks_.Spawn([this](std::stop_token st) { restartTask(st); });
  }
}

void FrontendInstaller::restartTask(std::stop_token stop) {
  log_->Info("FE Scheduler: Waiting for loop 1 to be empty");
  // Each round first waits until loop 1 is empty and then watches it for the delay. With a delay
  // of 3, a vehicle seen after the second second clears the flag, and the whole wait starts over.
  for (bool clear = false; !clear;) {
    while (vehicleAtLoop1()) {
      if (!clock_.SleepFor("frontend.loop1_check", stop, 1s)) return;
    }
    // Read again in each round, so a changed delay counts from the next one. Zero and negative
    // values become 3, which keeps the service from restarting without any watch.
    int64_t delay = deps_.schedule ? deps_.schedule().RestartFeDelay : 3;
    if (delay <= 0) delay = 3;
    // Loop 1 must stay empty for the whole delay: looked at every second.
    clear = true;
    for (int64_t s = 0; s < delay && clear; ++s) {
      if (!clock_.SleepFor("frontend.loop1_check", stop, 1s)) return;
      if (vehicleAtLoop1()) clear = false;
    }
  }
  log_->Info("FE Scheduler: Loop 1 is empty, restarting service");
  // The new files are already in place; this restart is what brings them into use.
  if (Error err = runService()) {
    log_->Errorf("FE Scheduler: restart failed: %v", err);
    return;
  }
  log_->Info("FE Scheduler: restart success");
  const std::string offered = record_.BinNewVersion;
  auto [versions, readErr] = ReadVersionManless(deps_.workDir);
  // The service has restarted by now, but without a readable version file or an offered version
  // nothing is recorded, and the standby step is left out too.
  if (readErr || offered.empty()) return;
  if (Error err = UpdateVersionManless(
          [&](ManlessVersions& v) {
            v.FeCurrent = offered;
            v.FeOta = offered;
          },
          deps_.workDir)) {
    log_->Errorf("FE Scheduler: failed to update version_manless.txt: %v", err);
  } else {
    log_->Info("FE Scheduler: successfully updated version_manless.txt with new version");
  }
  log_->Info("wait for 5 seconds");
  if (!clock_.SleepFor("frontend.standby_pause", stop, 5s)) return;
  // A vehicle may have arrived during the pause; the screen is then left as it is.
  if (vehicleAtLoop1()) {
    log_->Info("FE Scheduler: Loop 1 is not empty");
    return;
  }
  log_->Info("set UI to standby");
  if (deps_.ui) (void)deps_.ui->Standby();
}

void FrontendInstaller::StartDisplayConfigTask() {
  if (!deps_.ui) return;
  tasks_.Spawn([this](std::stop_token stop) {
    // Repeats for as long as an error comes back, with no limit on the attempts. Standby is tried
    // after Config has succeeded, and a stop request ends either wait.
    while (Error err = deps_.ui->Config()) {
      log_->Warnf("UI Config failed: %v. Retrying in 5s...", err);
      if (!clock_.SleepFor("frontend.display_retry", stop, 5s)) return;
    }
    log_->Info("UI Config success");
    while (Error err = deps_.ui->Standby()) {
      log_->Warnf("UI Standby failed: %v. Retrying in 5s...", err);
      if (!clock_.SleepFor("frontend.display_retry", stop, 5s)) return;
    }
    log_->Info("UI Standby success");
  });
}

std::optional<std::string> FrontendInstaller::Start(const std::string& versionUrl) {
  // Done before this run makes download folders of its own.
  RemoveLeftovers();
  auto [info, err] = getFEVersion(versionUrl);
  // Without the version file nothing further is started: no install task, no scheduler and no
  // display set-up.
  if (err) {
    log_->Infof("FE service install: failed to get FE service installation parameters: %v", LogSafe(*err));
    return std::nullopt;
  }
  // Must precede the steps below, which read version, URL and checksum from the record.
  SetVersionInfo(info);
  FeSchedule settings = deps_.schedule ? deps_.schedule() : FeSchedule{};
  // With a schedule set, a new version is left to the scheduler. Without one it is applied now, on
  // the caller's thread, and a failure is logged but does not prevent the installation.
  if (TrimSpace(settings.OTAFESchedule).empty()) {
    if (Error upErr = updateFEOnStartup()) log_->Errorf("FE startup update failed: %v", upErr);
  }
  Install();
  StartFEScheduler();
  StartDisplayConfigTask();
  return info.version;
}

Error ManageSystemService(const std::string& serviceName, bool enable, const Logger& log) {
  // `enable` chooses between starting and stopping the service now; it does not change whether the
  // service starts at boot, which systemctl handles with other verbs.
  const char* action = enable ? "start" : "stop";
  log->Infof("Managing system service %s: %s", serviceName, action);
  return RunCommand({"sudo", "systemctl", action, serviceName}).err;
}

}  // namespace manless
