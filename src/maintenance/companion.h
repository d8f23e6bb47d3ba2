// The companion program "manless2" as the per-user service
// "manless2.service": installed when it is not running, its executable
// verified with MD5 before it replaces anything, and pinged over the local
// socket link until it reports idle.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "maintenance/service_installer.h"
#include "maintenance/uds_link.h"

namespace manless {

using ManlessService2 = ServiceRecord;

// "manless2" in "/home/qvx/Programs/qvx-embedded/", user unit
// "manless2.service" in "/home/qvx/.config/systemd/user".
ManlessService2 NewManlessService2();

class CompanionInstaller : public ServiceInstaller {
 public:
  static constexpr int kPingMaxErrors = 4;

  struct Deps {
    Logger log;
    Clock* clock = nullptr;  // SystemClock() when none
    std::shared_ptr<UdsLink> uds;
    std::function<std::string()> gateType;  // the gate's Type
    TransferLimits limits;
    std::string root;  // the files go under it (the bench's folder; empty on the board)
  };

  CompanionInstaller(ManlessService2 record, Deps deps);
  ~CompanionInstaller() override;

  // Fetches the companion's version file (lines used as they are).
  Result<ServiceVersionInfo> getVersion(const std::string& url);

  // The start-up stage: version file, then Install. Returns the offered
  // version, or none when the version file could not be fetched.
  std::optional<std::string> Start(const std::string& versionUrl);

  // Starts the install task unless the service already runs.
  void Install();
  // Pings until the companion answers "idle"; gives up with the error of the
  // fifth failed connection. Busy answers are not counted.
  Result<UdsResponsePayload> pingRoutine(std::chrono::seconds restartTime, const std::string& command, int hours,
                                         int minutes, std::stop_token stop);

  std::string UnitText() const override;
  Error downloadService(const std::string& mode, std::stop_token stop) override;
  Error chmod(const std::string& filePath) override;

 protected:
  std::vector<std::string> systemctlCommand(const std::vector<std::string>& args, bool changes) const override;
  Digest digestKind() const override { return Digest::MD5; }

 private:
  void installTask(std::stop_token stop);

  Deps deps_;
};

}  // namespace manless
