/*
 * Installs the companion program as a systemd user service and checks that it answers. Start
 * fetches the version file, stores it in the shared record_ and calls Install, which spawns
 * installTask unless the service already runs. The task goes through the inherited download, unit
 * and run routines and then pings the companion over the socket link. The record must be filled
 * before Install, because downloadService takes the URL and checksum from it. The overrides here
 * supply what differs for this service: its unit text, its systemctl arguments, its chmod and its
 * download.
 */
#include "maintenance/companion.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "foundation/format.h"
#include "foundation/strings.h"

namespace manless {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ManlessService2 NewManlessService2() {
  ManlessService2 s;
  s.BinFileName = "manless2";
  // The trailing slash is needed: the file name is appended to this path without a separator.
  s.BinFilePath = "/home/qvx/Programs/qvx-embedded/";
  s.serviceName = std::string("manless2") + ".service";
  s.serviceExecPath = std::string("/home/qvx/Programs/qvx-embedded/") + "manless2";
  s.serviceWorkingDir = "/home/qvx/Programs/qvx-embedded";
  s.servicePath = std::string("/home/qvx/.config/systemd/user") + "/" + "manless2.service";
  return s;
}

// The base is built before deps_, so it can still read deps.log, deps.clock and the rest; deps is
// moved from only afterwards.
CompanionInstaller::CompanionInstaller(ManlessService2 record, Deps deps)
    : ServiceInstaller(std::move(record), Texts{"Service 2 install: ", "MD5"}, deps.log,
                       deps.clock ? *deps.clock : SystemClock(), deps.limits, deps.root),
      deps_(std::move(deps)) {}

// Tasks hold `this` and use deps_ and the overrides, so they are stopped here and not left to the
// base destructor, which runs when deps_ is already gone.
CompanionInstaller::~CompanionInstaller() { StopTasks(); }

std::string CompanionInstaller::UnitText() const {
  return "[Unit]\nDescription=Manless Service 2\nAfter=multi-user.target network.target sound.target\n\n"
         "[Service]\nWorkingDirectory=" +
         record_.serviceWorkingDir + "\nExecStart=" + record_.serviceExecPath +
         "\nRestart=always\nRestartSec=10\n\n[Install]\nWantedBy=default.target ";
}

std::vector<std::string> CompanionInstaller::systemctlCommand(const std::vector<std::string>& args,
                                                              bool /*changes*/) const {
  // The service belongs to the user's own systemd instance, so changes and queries alike go
  // without sudo and the second parameter has no effect.
  std::vector<std::string> argv = {"systemctl", "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Result<ServiceVersionInfo> CompanionInstaller::getVersion(const std::string& url) {
  // The token of tasks_ lets a stop request break off this fetch too, although it runs on the
  // caller's thread.
  auto [body, err] = FetchText(url, limits_, tasks_.Token());
  if (err) return {{}, err};
  return ParseServiceVersionFile(body, false);
}

Error CompanionInstaller::chmod(const std::string& filePath) {
  // A failed examination skips the ::chmod below and is reported through the same branch as a
  // failed change, so err holds whichever came first.
  auto [executable, err] = IsOwnerExecutable(filePath);
  if (!err && executable) {
    log_->Info(line("binary file already has executable permission: nothing to do"));
    return std::nullopt;
  }
  if (!err && ::chmod(filePath.c_str(), 0755) != 0)
    err = Err(Sprintf("chmod %s: %s", filePath, std::strerror(errno)));
  if (err) {
    log_->Error("Binary file chmod failed: " + *err);
    return err;
  }
  log_->Info(line("binary file set file as executable success"));
  return std::nullopt;
}

Error CompanionInstaller::downloadService(const std::string& mode, std::stop_token stop) {
  const std::string target = BinaryPath();
  const std::string shown = record_.BinFilePath + record_.BinFileName;
  log_->Info(line("download service in ") + mode + " mode");
  // In "force" mode an existing executable is replaced; in any other mode its presence ends the
  // download, and a failed permission check does not count as an error.
  if (mode != "force") {
    auto [exists, err] = isFileExist("", target);
    if (exists) {
      log_->Infof(line("binary file %v already exists, checking file permission"), shown);
      (void)chmod(target);
      return std::nullopt;
    }
    log_->Infof(line("binary file %v doesn't exist continue to download"), shown);
  }

  // Downloaded beside the target under a private name, verified, then renamed
  // over it: the executable is never half-written nor swapped by someone else.
  std::error_code ec;
  // The result is not looked at: if the folder is still missing, creating the private file in it
  // fails and that error is returned.
  fs::create_directories(fs::path(target).parent_path(), ec);
  // Named, not a structured binding: the lambdas below capture it.
  auto downloaded = DownloadToPrivateFile(record_.BinFileUrl, fs::path(target).parent_path().string(),
                                          "." + record_.BinFileName + ".", limits_, stop);
  if (downloaded.err) return downloaded.err;
  auto& file = downloaded.value;
  // Each failure after the download goes through here, so no rejected file stays beside the
  // target.
  auto discard = [&](Error e) {
    ::unlink(file.path.c_str());
    return e;
  };
  auto [got, sumErr] = FileDigestHex(file.path, Digest::MD5);
  if (sumErr) return discard(sumErr);
  // The HTTP status is not examined; an error page fails here instead. The comparison is exact,
  // and FileDigestHex gives lower-case digits, so the record's checksum has to be in that form.
  if (got != record_.BinChecksum) {
    log_->Error("MD5 checksum missmatch!");
    log_->Errorf("MD5 checksum expected: %s", LogSafe(record_.BinChecksum, 128));
    log_->Errorf("MD5 checksum got: %s", got);
    return discard(Err("manless 2 checksum mismatch"));
  }
  // The execute bit is set while the file still has its private name, so the target does not
  // appear without it.
  if (Error chmodErr = chmod(file.path)) return discard(chmodErr);
  // Both names are in one folder, which lets rename replace the target in a single step.
  if (::rename(file.path.c_str(), target.c_str()) != 0)
    return discard(Err(Sprintf("rename %s %s: %s", file.path, target, std::strerror(errno))));
  return std::nullopt;
}

Result<UdsResponsePayload> CompanionInstaller::pingRoutine(std::chrono::seconds restartTime,
                                                           const std::string& command, int hours, int minutes,
                                                           std::stop_token stop) {
  // Counts failures over the whole call; a busy answer in between does not reset it. With
  // kPingMaxErrors at 4, the failures seen at counts 0 to 3 are retried and the fifth, seen at 4,
  // is returned.
  int errors = 0;
  for (;;) {
    log_->Info(line("ping routine started"));
    auto [answer, err] = deps_.uds->cmd(command, deps_.gateType ? deps_.gateType() : "", hours, minutes);
    if (err) {
      log_->Errorf(line("ping routine failed: %v or manless service 2 is not running"), err);
      if (errors >= kPingMaxErrors) {
        log_->Error(line("ping routine maximum retry reached, aborting"));
        return {{}, err};
      }
      ++errors;
    } else if (answer.data.state == "idle") {
      log_->Info(line("ping routine manless service 2 state is idle, continue"));
      log_->Info(line("ping routine finished"));
      return {answer, std::nullopt};
    }
    log_->Info(line("ping routine manless service 2 state is busy, retrying in 10 second"));
    // Both a failed and a busy ping wait here. A false result means a stop request, which is
    // returned as an error and not as an answer.
    if (!clock_.SleepFor("companion.ping_retry", stop, restartTime)) return {{}, Err(line("stopped"))};
  }
}

void CompanionInstaller::Install() {
  if (isServiceRun()) {
    log_->Info(line("Manless service 2 is already installed, skip installation process"));
    return;
  }
  log_->Info(line("Manless service 2 is not installed"));
  tasks_.Spawn([this](std::stop_token stop) { installTask(stop); });
}

void CompanionInstaller::installTask(std::stop_token stop) {
  for (;;) {
    log_->Info(line("starting manless service 2 installation"));
    // A false result from any of the three routines ends the task without another round.
    if (!downloadServiceRoutine(kRestartTime, "normal", stop)) return;
    if (!createServiceRoutine(kRestartTime, stop)) return;
    if (!runServiceRoutine(kRestartTime, stop)) return;
    // Gives the newly started service two seconds before the first ping.
    if (!clock_.SleepFor("companion.install_settle", stop, 2s)) return;
    auto [answer, err] = pingRoutine(kRestartTime, "ping", 0, 0, stop);
    // A stop during the pings also comes back as an error, so it is sorted out before err is taken
    // for a failed installation.
    if (stop.stop_requested()) return;
    if (!err) {
      log_->Info(line("ping response ") + LogSafe(DescribeUdsResponse(answer)));
      log_->Info(line("manless service 2 installation success, routine closed"));
      return;
    }
    log_->Errorf(line("there is a fatal error in creating manless service 2 %v, restarting installation in %v seconds"),
                 err, kRestartTime.count());
    if (!clock_.SleepFor("companion.install_retry", stop, kRestartTime)) return;
  }
}

std::optional<std::string> CompanionInstaller::Start(const std::string& versionUrl) {
  auto [info, err] = getVersion(versionUrl);
  if (err) {
    log_->Info(line("failed to get manless 2 service installation parameters"));
    return std::nullopt;
  }
  log_->Info(line("success get manless 2 service installation parameters, continue to service installation"));
  // Must come before Install: the task it spawns reads the URL and checksum from the record.
  SetVersionInfo(info);
  Install();
  return info.version;
}

}  // namespace manless
