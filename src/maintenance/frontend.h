// The frontend (the customer display program) as the system service
// "frontend.service": installed when missing, updated at start when a newer
// version is published and no update schedule is set, and otherwise updated
// by schedule: downloaded some minutes before the scheduled time and
// restarted at that time once loop 1 is empty. System changes go through
// "sudo"; the executable is verified with SHA-256 before it replaces anything.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/build_defaults.h"
#include "foundation/executor.h"
#include "foundation/periodic_job.h"
#include "maintenance/service_installer.h"

namespace manless {

class ApiUI;

using FEService = ServiceRecord;

// "qvx-frontend" in "/home/qvx/Programs/qvx-frontend/", started by "start.sh"
// there, unit "frontend.service" in "/etc/systemd/system".
FEService NewFEService();

// The schedule settings, read from the gate record on every use (a remote
// property update may change them).
struct FeSchedule {
  std::string OTAFESchedule;  // "YYYY-MM-DD hh:mm", empty for none
  int64_t OTAFEDownload = 60;  // minutes before the schedule to download
  int64_t RestartFeDelay = 3;  // seconds loop 1 must stay empty; <= 0 means 3
};

class FrontendInstaller : public ServiceInstaller {
 public:
  struct Deps {
    Logger log;
    Clock* clock = nullptr;  // SystemClock() when none
    // Runs the scheduler's rounds, on `clock`; the process's executor when none.
    Executor* executor = nullptr;
    std::shared_ptr<ApiUI> ui;
    std::function<bool()> vehicleAtLoop1;
    std::function<FeSchedule()> schedule;
    std::string workDir = ".";  // where version_manless.txt lives
    std::string startScriptUrl = kDefaultFeStartScriptUrl;
    std::string root;  // the files go under it (the bench's folder; empty on the board)
    std::string tempDir = "/tmp";
    TransferLimits limits;
  };

  FrontendInstaller(FEService record, Deps deps);
  ~FrontendInstaller() override;

  // Fetches the frontend's version file (lines trimmed).
  Result<ServiceVersionInfo> getFEVersion(const std::string& url);

  // The start-up stage: version file, start-up update (when no schedule is
  // set), install, scheduler and display configuration task. Returns the
  // offered version, or none when the version file could not be fetched (then
  // nothing else is started).
  std::optional<std::string> Start(const std::string& versionUrl);

  Error updateFEOnStartup();
  // Starts the install task unless the service already runs.
  void Install();
  void StartFEScheduler();
  // Sends the display configuration, then standby, each until it succeeds.
  void StartDisplayConfigTask();
  // One pass of the scheduler (the task runs it every 10 s).
  void schedulerTick();
  bool isFEUpdateRequired(const std::string& currentVersion) const;
  // Removes private download folders left by a run that did not finish
  // (done at start, before any download task runs).
  void RemoveLeftovers();
  // The start script's path on this machine (under the root).
  std::string StartScriptPath() const;

  std::string UnitText() const override;
  Error downloadService(const std::string& mode, std::stop_token stop) override;
  Error chmod(const std::string& filePath) override;

 protected:
  std::vector<std::string> systemctlCommand(const std::vector<std::string>& args, bool changes) const override;
  Digest digestKind() const override { return Digest::SHA256; }

 private:
  void installTask(std::stop_token stop);
  void restartTask(std::stop_token stop);
  // Moves a verified private file onto `target` with sudo, made executable
  // under a staging name first so `target` is replaced in one rename.
  Error placeWithSudo(const std::string& source, const std::string& target);
  void fetchStartScript(const std::string& privateDir, std::stop_token stop);
  // Fetches the start script when the executable is there but it is not.
  void ensureStartScript(std::stop_token stop);
  bool vehicleAtLoop1() const { return deps_.vehicleAtLoop1 && deps_.vehicleAtLoop1(); }

  Deps deps_;

  // Scheduler memory, touched by the scheduler task alone.
  std::string lastDownloaded_;
  std::string lastRestarted_;
  std::string lastSkipped_;

  std::unique_ptr<PeriodicJob> scheduler_;  // stopped first on the way down
};

// Starts ("start") or stops ("stop") a system unit with sudo systemctl.
Error ManageSystemService(const std::string& serviceName, bool enable, const Logger& log);

}  // namespace manless
