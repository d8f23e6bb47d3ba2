/*
 * Brings one service from its version details to a running systemd unit. The retry routines wrap
 * the single steps: fetch and check the executable, write the unit file, start the unit. Each
 * repeats its step until it succeeds or the pause between attempts is interrupted by a stop. The
 * steps share record_, so SetVersionInfo must have stored the expected checksum before
 * CompareChecksum can give a match. How to download, what the unit says, how systemctl is called
 * and which digest applies come from the derived class through virtual methods.
 */
#include "maintenance/service_installer.h"

#include "foundation/bench_env.h"
#include "foundation/format.h"
#include "foundation/strings.h"
#include "maintenance/command.h"
#include "maintenance/files.h"

namespace manless {

namespace {

}  // namespace

// The order is fixed: version, address, checksum. Lines after the third are ignored. Trimming
// matters most for the checksum, because CompareChecksum compares exact strings and one trailing
// blank would rule out a match.
Result<ServiceVersionInfo> ParseServiceVersionFile(const std::string& body, bool trim) {
  auto lines = SplitLines(body);
  if (lines.size() < 3) return {{}, Err("version.txt does not have enough lines, expected at least 3")};
  if (trim) {
    for (int i = 0; i < 3; ++i) lines[i] = TrimSpace(lines[i]);
  }
  return {{lines[0], lines[1], lines[2]}, std::nullopt};
}

ServiceInstaller::ServiceInstaller(ServiceRecord record, Texts texts, Logger log, Clock& clock,
                                   TransferLimits limits, std::string root)
    : record_(std::move(record)),
      root_(std::move(root)),
      texts_(texts),
      log_(std::move(log)),
      clock_(clock),
      limits_(limits) {}

std::string ServiceInstaller::rooted(const std::string& boardPath) const {
  return BenchEnv::RootedPath(root_, boardPath);
}

// Replaces just the three values that change with a release; the names and paths given to the
// constructor stay as they are.
void ServiceInstaller::SetVersionInfo(const ServiceVersionInfo& info) {
  record_.BinNewVersion = info.version;
  record_.BinFileUrl = info.url;
  record_.BinChecksum = info.checksum;
}

// Folder and name are joined without a separator, so the folder must end in a slash: "/opt/app/"
// and "svc" give "/opt/app/svc", which is then placed under the root.
std::string ServiceInstaller::BinaryPath() const { return rooted(record_.BinFilePath + record_.BinFileName); }
std::string ServiceInstaller::UnitFilePath() const { return rooted(record_.servicePath); }

bool ServiceInstaller::isServiceRun() {
  auto argv = systemctlCommand({"is-active", record_.serviceName}, false);
  log_->Info(line("execute command ") + CommandLine(argv));
  CommandResult r = RunCommand(argv, true);
  // Needs both a command without error and the exact word: "active" with a line feed trims to a
  // match, while "inactive" or "activating" counts as not running.
  bool running = !r.err && TrimSpace(r.output) == "active";
  if (running) {
    log_->Infof(line("service file %v is already running"), record_.servicePath);
  } else {
    log_->Infof(line("service file %v is not running"), record_.servicePath);
  }
  return running;
}

Error ServiceInstaller::createService() {
  auto [exists, statErr] = isFileExist("", UnitFilePath());
  // An existing unit file is kept without comparing it to UnitText(), so a changed unit text does
  // not reach a board that already has the file.
  if (exists) {
    log_->Infof(line("service file %s already exists. Skipping creation."), record_.servicePath);
    return std::nullopt;
  }
  log_->Infof(line("service file %v doesn't exist. Continue creating service file"), record_.servicePath);
  std::string text = UnitText();
  // One log line: the unit text's line breaks are shown escaped.
  log_->Info(line("writing service file with content: ") + LogSafe(text));
  if (Error err = WriteFileAtomic(UnitFilePath(), text, 0644)) {
    log_->Errorf(line("writing service file failed: %v"), err);
    return err;
  }
  log_->Info(line("writing service file success"));
  return std::nullopt;
}

Error ServiceInstaller::runService() {
  // The order matters: systemd must reload its unit files before a newly written one can be
  // enabled, and "restart" also starts a unit that is stopped.
  const std::vector<std::vector<std::string>> steps = {
      {"daemon-reload"}, {"enable", record_.serviceName}, {"restart", record_.serviceName}};
  for (const auto& step : steps) {
    // Built twice from the same step: this form is for the log, the one with `true` is the form
    // that changes the system and is run.
    auto logged = systemctlCommand(step, false);
    log_->Info(line("execute command ") + CommandLine(logged));
    // The first failure ends the sequence, and a later call begins again at daemon-reload.
    if (Error err = RunCommand(systemctlCommand(step, true)).err) return err;
  }
  return std::nullopt;
}

// Has three outcomes: an error when the digest could not be computed, false without error when it
// differs, and true on a match. Callers must look at the error first, since its value is false
// too. The comparison is case-sensitive.
Result<bool> ServiceInstaller::CompareChecksum() {
  auto [got, err] = FileDigestHex(BinaryPath(), digestKind());
  if (err) return {false, err};
  if (got != record_.BinChecksum) {
    log_->Error(std::string(texts_.digestLabel) + " checksum missmatch!");
    log_->Errorf(std::string(texts_.digestLabel) + " checksum expected: %s", LogSafe(record_.BinChecksum, 128));
    log_->Errorf(std::string(texts_.digestLabel) + " checksum got: %s", got);
    return {false, std::nullopt};
  }
  return {true, std::nullopt};
}

// Repeats download and check until the file on disk matches the record. The caller's mode holds
// until a file fails its check; from then on the attempts use "force". A download that itself
// fails leaves the mode unchanged.
bool ServiceInstaller::downloadServiceRoutine(std::chrono::seconds restartTime, const std::string& mode,
                                              std::stop_token stop) {
  // An executable that fails the checksum stays in place: the next attempt
  // downloads in "force" mode, which verifies the download under a private
  // name before renaming it over the old one. Deleting it first would leave
  // the service without any executable for as long as the server fails.
  std::string attemptMode = mode;
  for (;;) {
    log_->Info(line("download service routine started"));
    if (Error err = downloadService(attemptMode, stop)) {
      log_->Error(line("download service routine failed: ") + LogSafe(*err));
    } else {
      log_->Info(line("download service routine success"));
      log_->Info(line("download service routine checking MD5 checksum"));
      auto [match, cmpErr] = CompareChecksum();
      if (cmpErr) {
        log_->Error(line("download service routine checking MD5 checksum failed: ") + *cmpErr);
        // Staying in "normal" would keep the file already present, and the loop would check the
        // same bytes again without end.
        attemptMode = "force";
      } else {
        log_->Info(line("download service routine checking MD5 checksum success"));
        if (match) break;
        log_->Warn(line("download service routine MD5 missmatch"));
        auto [exists, existErr] = isFileExist("", BinaryPath());
        if (existErr) {
          log_->Error(line("download service 'is downloaded' check failed"));
        } else {
          log_->Info(line("download service 'is downloaded' check success"));
          log_->Warn(line("download service file downloaded but corrupted"));
        }
        if (exists) {
          log_->Info(line("download service keeps ") + record_.BinFilePath + record_.BinFileName +
                     " until a verified download replaces it");
        }
        attemptMode = "force";
      }
    }
    log_->Info(line("download service routine sleeping for 10 seconds before retrying"));
    if (!clock_.SleepFor("installer.download_retry", stop, restartTime)) return false;
  }
  log_->Info(line("download service routine MD5 match"));
  log_->Info(line("download service routine finished"));
  return true;
}

bool ServiceInstaller::createServiceRoutine(std::chrono::seconds restartTime, std::stop_token stop) {
  log_->Info(line("create service routine started"));
  // Runs as long as createService returns an error. A unit file that already exists counts as
  // success, so the routine can be repeated without harm to it.
  while (Error err = createService()) {
    log_->Error(line("create service failed: ") + *err);
    log_->Info(line("create service routine sleeping for 10 seconds before retrying"));
    if (!clock_.SleepFor("installer.create_retry", stop, restartTime)) return false;
  }
  log_->Info(line("create service routine finished"));
  return true;
}

bool ServiceInstaller::runServiceRoutine(std::chrono::seconds restartTime, std::stop_token stop) {
  log_->Info(line("run service routine started"));
  for (;;) {
    // Asked again before each attempt, so a unit that is already active, or became so during the
    // pause, is left alone and not restarted.
    if (isServiceRun()) {
      log_->Info(line("run service skipped, service is running"));
      break;
    }
    Error err = runService();
    // Three systemctl steps without error are enough to finish; the active state is not asked for
    // again afterwards.
    if (!err) break;
    log_->Error(line("run service failed: ") + *err);
    log_->Info(line("run service routine sleeping for 10 seconds before retrying"));
    if (!clock_.SleepFor("installer.run_retry", stop, restartTime)) return false;
  }
  log_->Info(line("run service routine finished"));
  return true;
}

}  // namespace manless
