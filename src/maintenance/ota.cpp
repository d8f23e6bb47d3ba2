/*
 * Replaces the controller executable from an OTA file server and swaps the built-in previous
 * version back in on request. An update fetches the version file, reuses or downloads the
 * candidate, checks its MD5, makes it executable and hands it to install, which renames it into
 * place; a rollback goes straight to install with a file already in the folder. Both hold busy_
 * for their whole run, because they rename the same files. The start-up check and the API routes
 * are two ways into the same update.
 */
#include "maintenance/ota.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "display/display_codes.h"
#include "display/ui.h"
#include "foundation/durable_file.h"
#include "foundation/format.h"
#include "foundation/strings.h"
#include "foundation/version.h"
#include "maintenance/files.h"
#include "server/api_server.h"

namespace manless {

namespace {

// Takes the error number as an argument because cleanup calls such as unlink may overwrite errno
// before the text is built.
std::string sysError(const char* op, const std::string& a, const std::string& b, int err) {
  return Sprintf("%s %s %s: %s", op, a, b, std::strerror(err));
}

constexpr const char* kOtaNoInternet = "no internet connection";
constexpr const char* kNoLatestVersion = "do not get manless latest version";
// Private download files in the working folder (prefix + six characters).
constexpr const char* kDownloadPrefix = ".manless_download.";

}  // namespace

// Only the first three lines count and further ones are ignored. Their content is not checked
// here; firmwareUpdate passes the version to ValidateOfferedVersion before it builds a file name
// from it.
Result<OtaVersionInfo> ParseOtaVersionFile(const std::string& body) {
  auto lines = SplitLines(body);
  if (lines.size() < 3) return {{}, Err("version file has fewer than 3 lines")};
  return {{lines[0], lines[1], lines[2]}, std::nullopt};
}

Error ValidateOfferedVersion(const std::string& version) {
  bool bad = version.empty() || version.find('/') != std::string::npos || version.find("..") != std::string::npos;
  // The unsigned type matters: the UTF-8 byte 0xC3 is 195 here, but would be -61 as a signed char
  // and be refused as a control character. A version ending in a carriage return (0x0d) is
  // refused.
  for (unsigned char c : version) bad = bad || c < 0x20 || c == 0x7f;
  if (bad)
    return Err(Sprintf("offered version \"%s\" refused: a version must not be empty nor hold \"/\", \"..\" or "
                       "control characters",
                       LogSafe(version, 128)));
  return std::nullopt;
}

FirmwareUpdater::FirmwareUpdater(Logger log, std::function<bool()> checkInternet, Options options)
    : log_(std::move(log)), checkInternet_(std::move(checkInternet)), options_(std::move(options)) {}

std::string FirmwareUpdater::path(const std::string& name) const { return JoinPath(options_.workDir, name); }

Result<OtaVersionInfo> FirmwareUpdater::getLatestVersion(const std::string& url) {
  auto [body, err] = FetchText(url, options_.limits);
  if (err) return {{}, err};
  return ParseOtaVersionFile(body);
}

Result<std::string> FirmwareUpdater::downloadFirmware(const std::string& url) {
  auto [file, err] = DownloadToPrivateFile(url, options_.workDir, kDownloadPrefix, options_.limits);
  return {file.path, err};
}

// A mismatch is false without an error, while an unreadable file is an error, so callers have to
// test both. The texts are compared exactly: upper-case digits or a trailing space in the checksum
// count as a mismatch.
Result<bool> FirmwareUpdater::CompareFileMD5(const std::string& source, const std::string& checksum) {
  auto [got, err] = FileDigestHex(source, Digest::MD5);
  if (err) return {false, err};
  if (got != checksum) {
    log_->Error("MD5 checksum missmatch!");
    log_->Errorf("MD5 checksum expected: %s", LogSafe(checksum, 128));
    log_->Errorf("MD5 checksum got: %s", got);
    return {false, std::nullopt};
  }
  return {true, std::nullopt};
}

// On failure, including a failed permission query, the file itself is deleted, so the caller must
// not use the path afterwards.
Error FirmwareUpdater::chmodFile(const std::string& filepath) {
  auto [executable, statErr] = IsOwnerExecutable(filepath);
  if (!statErr && executable) {
    log_->Info("Firmware install: binary file already has executable permission: nothing to do");
    return std::nullopt;
  }
  Error err = statErr;
  if (!err && chmod(filepath.c_str(), 0755) != 0) err = Err(Sprintf("chmod %s: %s", filepath, std::strerror(errno)));
  if (err) {
    log_->Error("Firmware binary file chmod failed: " + *err);
    unlink(filepath.c_str());
    return err;
  }
  log_->Info("Firmware install: binary file set file as executable success");
  return std::nullopt;
}

Error FirmwareUpdater::renameFirmware(const std::string& newPath, const std::string& currentPath,
                                      const std::string& backupPath) {
  // The backup is a second name of the running executable, made under a
  // private name and renamed over any older backup; "manless" itself is only
  // ever replaced by the single rename below.
  std::string linkTmp = backupPath + ".link";
  // link() fails with EEXIST when its new name is taken, so a name left by an interrupted run
  // would push this one into the two-step swap below.
  unlink(linkTmp.c_str());
  if (link(currentPath.c_str(), linkTmp.c_str()) == 0) {
    if (rename(linkTmp.c_str(), backupPath.c_str()) != 0) {
      int e = errno;
      unlink(linkTmp.c_str());
      return Err(sysError("rename", linkTmp, backupPath, e));
    }
  } else {
    int linkErr = errno;
    // ENOENT means there is no current executable to back up; it stops here with nothing renamed.
    if (linkErr == ENOENT) return Err(sysError("rename", currentPath, backupPath, linkErr));
    // A file system without hard links: keep the plain two-step swap.
    if (rename(currentPath.c_str(), backupPath.c_str()) != 0)
      return Err(sysError("rename", currentPath, backupPath, errno));
    // The first rename has left no file at currentPath, so a failure here moves the backup back.
    // The error number is saved first because that rename can change errno.
    if (rename(newPath.c_str(), currentPath.c_str()) != 0) {
      int e = errno;
      (void)rename(backupPath.c_str(), currentPath.c_str());
      return Err(sysError("rename", newPath, currentPath, e));
    }
    return std::nullopt;
  }
  // A failure here leaves currentPath as it was, with the backup as a second name of the same
  // file.
  if (rename(newPath.c_str(), currentPath.c_str()) != 0) return Err(sysError("rename", newPath, currentPath, errno));
  return std::nullopt;
}

// Callers must hold busy_. With kVersion 1.33.0 and candidate manless_1.34.0, "manless" is kept as
// manless_1.33.0 and the candidate becomes "manless", so the name manless_1.34.0 is gone
// afterwards. A failed folder sync is only logged, since the swap has already been made.
Error FirmwareUpdater::install(const std::string& name) {
  if (Error err = renameFirmware(path(name), path(kExecutableName), path(std::string(kFirmwarePrefix) + kVersion)))
    return err;
  // The renames are on disk before the process ends for the new executable:
  // after a power loss the folder holds the new names or the old ones.
  if (Error err = SyncFolder(options_.workDir.empty() ? "." : options_.workDir)) log_->Error(*err);
  return std::nullopt;
}

// Waits for the lock, unlike an update or rollback, which gives up at once when it is taken.
void FirmwareUpdater::RemoveLeftovers() {
  std::lock_guard<std::mutex> busy(busy_);
  removeDownloadLeftovers();
}

// Expects busy_ to be held. It is separate from RemoveLeftovers because firmwareUpdate already
// owns the mutex, and std::mutex must not be locked twice by one thread.
void FirmwareUpdater::removeDownloadLeftovers() {
  for (const std::string& p : RemovePrivateLeftovers(options_.workDir, kDownloadPrefix))
    log_->Infof("Firmware install: removed leftover download %v", p);
}

Result<std::string> FirmwareUpdater::firmwareUpdate(const std::string& versionUrl) {
  std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
  if (!busy.owns_lock()) return {"", Err("another firmware update or rollback is running")};

  // Without a connectivity callback the check is skipped and the update goes on.
  if (checkInternet_ && !checkInternet_()) return {"", Err(kOtaNoInternet)};

  auto [info, fetchErr] = getLatestVersion(versionUrl);
  if (fetchErr) return {"", Err(kNoLatestVersion)};
  // Besides saving a download, this keeps the candidate's name apart from the backup's: both are
  // the prefix plus a version, and install would otherwise rename the backup over the candidate.
  if (info.version == kVersion) return {"", Err("manless is up to date")};
  if (Error err = ValidateOfferedVersion(info.version)) {
    log_->Error(*err);
    return {"", err};
  }

  const std::string name = kFirmwarePrefix + info.version;
  auto [exists, existErr] = isFileExist(options_.workDir, name);
  // A candidate under its final name may remain from a run that stopped before the swap. It is
  // hashed again against the checksum just fetched, and a match saves the download.
  if (exists) {
    auto [match, cmpErr] = CompareFileMD5(path(name), info.checksum);
    if (!cmpErr && match) {
      log_->Info("local file is exist and MD5 chekcsum is match");
      if (chmodFile(path(name))) {
        log_->Error("local file is exist but failed to change permission, delete the file");
        (void)deleteFile(options_.workDir, name);
        return {"", Err("file permission is failed to set up")};
      }
      log_->Info("local file is exist and change permission successfully");
      return {info.version, install(name)};
    }
    // A bad local file ends this run instead of starting a download; once it is deleted, a later
    // call takes the download path.
    log_->Error("local file is exist but corrupt, delete the file");
    (void)deleteFile(options_.workDir, name);
    if (cmpErr) return {"", Err("fail to compare checksum v" + name)};
    return {"", Err("file checksum is not match")};
  }

  // An earlier download cut short by a crash or power loss is of no use (the
  // update holds the lock, so none of this process runs meanwhile).
  removeDownloadLeftovers();
  auto [tmp, dlErr] = downloadFirmware(info.url);
  if (dlErr) {
    log_->Error("firmware download failed: " + LogSafe(*dlErr));
    return {"", Err("fail to download v" + name)};
  }
  // Verified before it gets a name anyone would run.
  auto [match, cmpErr] = CompareFileMD5(tmp, info.checksum);
  if (cmpErr || !match) {
    unlink(tmp.c_str());
    if (cmpErr) return {"", Err("fail to compare checksum v" + name)};
    return {"", Err("checksum is not match v" + name)};
  }
  log_->Info("MD5 chekcsum match");
  if (Error err = chmodFile(tmp)) return {"", Err("file permission is failed to set up")};
  // The private file is in the same folder, so this rename moves no data and the final name never
  // shows a partial file. A crash before it leaves a private file for the leftover sweep; a crash
  // after it leaves a candidate the next update can reuse.
  if (rename(tmp.c_str(), path(name).c_str()) != 0) {
    Error err = Err(sysError("rename", tmp, path(name), errno));
    unlink(tmp.c_str());
    return {"", err};
  }
  log_->Infof("Renaming %v to %v and %v to %v", kExecutableName, std::string(kFirmwarePrefix) + kVersion, name,
              kExecutableName);
  // The version is returned even when install fails, so callers have to look at the error.
  return {info.version, install(name)};
}

RollbackResult FirmwareUpdater::rollbackFirmware() {
  // Both versions are filled in first, so a refused rollback also reports them.
  RollbackResult result{kPreviousVersion, kVersion, std::nullopt};
  std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
  if (!busy.owns_lock()) {
    result.err = Err("another firmware update or rollback is running");
    return result;
  }
  const std::string previous = std::string(kFirmwarePrefix) + kPreviousVersion;
  auto [exists, err] = isFileExist(options_.workDir, previous);
  if (!exists) {
    result.err = Err("there is no rollback firmware file");
    return result;
  }
  // Success renames the previous version's file to "manless", so a second rollback finds no file
  // until one is put there again.
  result.err = install(previous);
  return result;
}

// Takes no lock, so the answer can be outdated as soon as an update or rollback runs. A missing
// file is a plain false; only a failed lookup returns an error.
Result<bool> FirmwareUpdater::isRollbackable() {
  const std::string previous = std::string(kFirmwarePrefix) + kPreviousVersion;
  auto [exists, err] = isFileExist(options_.workDir, previous);
  if (err) {
    log_->Errorf("Error checking file: %v", err);
    return {false, err};
  }
  if (exists) {
    log_->Infof("file %s exists in directory %s", previous, "./");
  } else {
    log_->Errorf("file %s does not exist in directory %s", previous, "./");
  }
  return {exists, std::nullopt};
}

std::optional<std::string> FirmwareUpdater::CheckAtStartup(const std::string& versionUrl, ApiUI* ui, Clock& clock,
                                                           const std::function<void(int)>& exitProcess) {
  std::time_t now = std::chrono::system_clock::to_time_t(clock.WallNow());
  std::tm local{};
  localtime_r(&now, &local);
  // Skips from 03:00:00 to 03:59:59 before anything is fetched; the check runs again from
  // 04:00:00.
  if (local.tm_hour == 3) return std::nullopt;

  log_->Info("Checking The OTA Update");
  auto [info, err] = getLatestVersion(versionUrl);
  if (err) {
    log_->Error(kNoLatestVersion);
    return std::nullopt;
  }
  if (info.version == kVersion) {
    log_->Info("Manless is up to date");
    return info.version;
  }

  if (ui) {
    (void)ui->Standby();
    (void)ui->Wait("Mengunduh pembaruan sistem, mohon tunggu...", "");
  }
  // Fetches the version file a second time and applies the checks of an API request. The value
  // returned below still comes from the first fetch.
  auto [version, updateErr] = firmwareUpdate(versionUrl);
  if (updateErr) {
    log_->Error(*updateErr);
    if (ui) (void)ui->Alert(kAlertUpdateFailed);
  } else if (ui) {
    (void)ui->Alert("System Update", "", (*Icons()).SystemUpdate);
  }
  exitProcess(1);
  // Reached only when exitProcess returns, as a replaced hook may.
  return info.version;
}

// The handlers hold the updater by reference, so it must outlive their use by the server. None of
// them ends the process: after a successful update or rollback the old executable keeps running
// until the next start.
void RegisterFirmwareRoutes(ApiServer& server, FirmwareUpdater& updater) {
  server.onFirmwareUpdateHandler = [&updater](const FirmwareUpdateRequest& req) -> Result<std::string> {
    auto [version, err] = updater.firmwareUpdate(req.OtaURL);
    return {version, err};
  };
  server.onIsRollbackableHandler = [&updater]() -> Result<bool> {
    auto [ok, err] = updater.isRollbackable();
    return {ok, err};
  };
  server.onRollbackHandler = [&updater]() -> Result<RollbackInfo> {
    RollbackResult r = updater.rollbackFirmware();
    return {{.RollbackVersion = r.rollbackVersion, .ReplacedVersion = r.replacedVersion}, r.err};
  };
}

}  // namespace manless
