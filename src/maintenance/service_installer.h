// What the frontend installer and the companion installer share: the service
// record, and the retry routines that download and verify the executable,
// write the unit file and start the unit until it runs. Each installer fills
// in its own commands, download, checksum kind and log prefix.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/error.h"
#include "foundation/logger.h"
#include "maintenance/download.h"
#include "maintenance/files.h"
#include "foundation/task_group.h"

namespace manless {

// One installed service. Paths are the board's own (as written into the unit
// file); the files themselves are read and written under the installer's
// root (the bench's folder, empty on the board).
struct ServiceRecord {
  std::string BinFileUrl;         // line 2 of the version file
  std::string BinFileName;        // executable file name
  std::string BinFilePath;        // folder of the executable, with trailing slash
  std::string BinNewVersion;      // line 1 of the version file
  std::string BinChecksum;        // line 3 of the version file
  std::string serviceName;        // unit name
  std::string serviceExecPath;    // the unit's start command
  std::string serviceWorkingDir;  // the unit's working folder
  std::string servicePath;        // unit file path
};

// The three lines of a service's version file.
struct ServiceVersionInfo {
  std::string version;
  std::string url;
  std::string checksum;
};

class ServiceInstaller {
 public:
  // Pause between attempts of every retry routine.
  static constexpr std::chrono::seconds kRestartTime{10};

  virtual ~ServiceInstaller() = default;
  ServiceInstaller(const ServiceInstaller&) = delete;
  ServiceInstaller& operator=(const ServiceInstaller&) = delete;

  const ServiceRecord& Record() const { return record_; }
  // The version file's values go into the record (before Install).
  void SetVersionInfo(const ServiceVersionInfo& info);

  // The executable's path on this machine (under the root).
  std::string BinaryPath() const;
  std::string UnitFilePath() const;
  virtual std::string UnitText() const = 0;

  // Single steps.
  bool isServiceRun();
  Error createService();
  Error runService();
  // The executable on disk against the record's checksum.
  Result<bool> CompareChecksum();
  // "normal": keep an executable already present; "force": always download.
  // The download is verified before it replaces anything.
  virtual Error downloadService(const std::string& mode, std::stop_token stop) = 0;
  virtual Error chmod(const std::string& filePath) = 0;

  // Retry routines; each returns early (false) when `stop` is requested.
  bool downloadServiceRoutine(std::chrono::seconds restartTime, const std::string& mode, std::stop_token stop);
  bool createServiceRoutine(std::chrono::seconds restartTime, std::stop_token stop);
  bool runServiceRoutine(std::chrono::seconds restartTime, std::stop_token stop);

  // True once no background task of this installer runs (tests).
  bool Idle() const { return tasks_.Idle(); }

 protected:
  struct Texts {
    const char* prefix;        // "FE binary install: " / "Service 2 install: "
    const char* digestLabel;   // "SHA256" / "MD5"
  };

  ServiceInstaller(ServiceRecord record, Texts texts, Logger log, Clock& clock, TransferLimits limits,
                   std::string root);
  // A board path under the root.
  std::string rooted(const std::string& boardPath) const;

  // systemctl with `args`, as run (with sudo or not) and as logged.
  virtual std::vector<std::string> systemctlCommand(const std::vector<std::string>& args, bool changes) const = 0;
  virtual Digest digestKind() const = 0;

  // Ends every task; derived destructors call it first.
  void StopTasks() { tasks_.StopAndWait(); }

  std::string line(const std::string& text) const { return texts_.prefix + text; }

  ServiceRecord record_;
  std::string root_;
  Texts texts_;
  Logger log_;
  Clock& clock_;
  TransferLimits limits_;
  TaskGroup tasks_;
};

// Splits a version file at line feeds; fewer than three lines is an error.
// With `trim` each of the three lines is trimmed of white space.
Result<ServiceVersionInfo> ParseServiceVersionFile(const std::string& body, bool trim);

}  // namespace manless
