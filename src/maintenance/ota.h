// Self-update of the controller executable. An OTA file server publishes a
// version file (offered version, executable URL, MD5); when it names another
// version than the running one, the executable is downloaded into a private
// file beside the running one, verified, made executable and swapped in under
// "manless", keeping the running executable as "manless_<current version>".
// The new executable runs from the next start. A built-in previous version
// can be swapped back in (rollback) while its file is present.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/clock.h"
#include "foundation/error.h"
#include "foundation/logger.h"
#include "maintenance/download.h"

namespace manless {

class ApiServer;
class ApiUI;

inline constexpr const char* kExecutableName = "manless";
inline constexpr const char* kFirmwarePrefix = "manless_";

// The three lines of the controller's OTA version file.
struct OtaVersionInfo {
  std::string version;
  std::string url;
  std::string checksum;  // MD5, 32 lower-case hexadecimal digits
};

// Splits at line feeds without trimming; fewer than three lines is an error.
Result<OtaVersionInfo> ParseOtaVersionFile(const std::string& body);

// An offered version becomes part of a file name: empty texts and texts with
// "/", "..", NUL or another control character are refused.
Error ValidateOfferedVersion(const std::string& version);

struct RollbackResult {
  std::string rollbackVersion;  // "1.32.2"
  std::string replacedVersion;  // "1.33.0-staging"
  Error err;
};

class FirmwareUpdater {
 public:
  struct Options {
    std::string workDir = ".";  // where "manless" and its candidates live
    TransferLimits limits;
  };

  // `checkInternet` is the connectivity check (true: online).
  FirmwareUpdater(Logger log, std::function<bool()> checkInternet, Options options);
  FirmwareUpdater(Logger log, std::function<bool()> checkInternet)
      : FirmwareUpdater(std::move(log), std::move(checkInternet), Options{}) {}

  // The whole update; returns the offered version. One update or rollback
  // runs at a time; another one asked for meanwhile is refused.
  Result<std::string> firmwareUpdate(const std::string& versionUrl);
  Result<OtaVersionInfo> getLatestVersion(const std::string& url);
  // Into a fresh private file in the working folder; returns its path.
  Result<std::string> downloadFirmware(const std::string& url);
  Result<bool> CompareFileMD5(const std::string& source, const std::string& checksum);
  Error chmodFile(const std::string& filepath);
  // Keeps `currentPath` as `backupPath` and puts `newPath` in its place;
  // "manless" never goes missing, also not when a step fails.
  Error renameFirmware(const std::string& newPath, const std::string& currentPath, const std::string& backupPath);
  RollbackResult rollbackFirmware();
  Result<bool> isRollbackable();

  // Removes private download files a crash or power loss left in the
  // working folder (at start; also before every download).
  void RemoveLeftovers();

  // Start-up firmware check. Skipped in the 03:00 hour (local wall time of
  // `clock`). Returns the offered version when the version file was fetched.
  // When an update is due it runs it with the display told, then calls
  // `exitProcess(1)` whatever the outcome (the service manager starts the new
  // executable, or the old one again).
  std::optional<std::string> CheckAtStartup(const std::string& versionUrl, ApiUI* ui, Clock& clock,
                                            const std::function<void(int)>& exitProcess);

  const std::string& WorkDir() const { return options_.workDir; }

 private:
  std::string path(const std::string& name) const;
  // Puts candidate `name` (already verified) in place of "manless".
  Error install(const std::string& name);
  void removeDownloadLeftovers();

  Logger log_;
  std::function<bool()> checkInternet_;
  Options options_;
  std::mutex busy_;  // one update or rollback at a time
};

// Sets the API server's firmware-update, is-rollbackable and rollback slots.
void RegisterFirmwareRoutes(ApiServer& server, FirmwareUpdater& updater);

}  // namespace manless
