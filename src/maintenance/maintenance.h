// The controller's maintenance in one place: the start-up stages of the
// frontend service, the firmware check, the version file, the companion
// service and health reporting; the firmware routes of the local API; the
// GPIO indicator handler; the frontend memory restart after a reset; and the
// companion socket link for the card-payment flow.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/clock.h"
#include "foundation/executor.h"
#include "foundation/flag.h"
#include "foundation/gate_params.h"
#include "foundation/logger.h"
#include "maintenance/companion.h"
#include "maintenance/download.h"
#include "maintenance/frontend.h"
#include "maintenance/health.h"
#include "maintenance/ota.h"
#include "maintenance/uds_link.h"
#include "maintenance/version_file.h"

namespace manless {

class ApiClient;
class ApiServer;
class ApiUI;

struct MaintenanceDeps {
  Logger log;              // the controller's "CONTROL" logger
  Clock* clock = nullptr;  // SystemClock() when none
  // Runs the periodic reports, on `clock`; the process's executor when none.
  Executor* executor = nullptr;
  std::string workDir = ".";
  std::shared_ptr<ApiUI> ui;
  std::shared_ptr<ApiClient> cloud;
  Flag* flag = nullptr;
  // A consistent copy of the gate record, taken at each use.
  std::function<Gate()> gate;
  std::function<bool()> checkInternet;     // the connectivity check
  std::function<bool()> vehicleAtLoop1;    // loop1 or loop1CV
  std::function<bool()> printerConnected;  // the printer's connection check
  // Ends the process with the status; none: flush and _Exit.
  std::function<void(int)> exitProcess;
  TransferLimits limits;
  std::chrono::milliseconds udsTimeout = UdsLink::kExchangeTimeout;
  // Board files and the companion's socket are under it (the bench's folder;
  // empty on the board).
  std::string root;
  std::string feStartScriptUrl = kDefaultFeStartScriptUrl;
};

class Maintenance {
 public:
  explicit Maintenance(MaintenanceDeps deps);
  ~Maintenance();
  Maintenance(const Maintenance&) = delete;
  Maintenance& operator=(const Maintenance&) = delete;

  // Stage 17: frontend service (version file, start-up update, install,
  // scheduler, display configuration task).
  void SetupFrontend();
  // Stage 18: firmware check; may end the process through exitProcess(1).
  void CheckFirmware();
  // Stage 19: version_manless.txt with the versions fetched in 17 and 18.
  Error WriteVersionFile();
  // Stage 20: companion service.
  void SetupCompanion();
  // Stage 33: resource reports every 10 s.
  void StartHealthReporting();

  // The firmware-update, is-rollbackable and rollback slots of the local API.
  void RegisterApiHandlers(ApiServer& server);
  // The GPIO handler's indicator callback.
  void indicatorHandler(bool loop1, bool loop2, bool emergency, bool ticket, bool limitUp, bool limitDown);
  // End of every transaction reset.
  void StartRestartUI();

  FirmwareUpdater& Firmware() { return *firmware_; }
  FrontendInstaller& Frontend() { return *frontend_; }
  CompanionInstaller& Companion() { return *companion_; }
  HealthReporter& Health() { return *health_; }
  // The companion socket link (CsvStateWait / SetGetCsvState for card exits).
  UdsLink& Uds() { return *uds_; }
  std::shared_ptr<UdsLink> UdsShared() { return uds_; }

  // What stages 17 and 18 fetched (none when not fetched).
  std::optional<std::string> OfferedFrontendVersion() const { return feOta_; }
  std::optional<std::string> OfferedManlessVersion() const { return manlessOta_; }

 private:
  void exitProcess(int status);
  Gate gate() const { return deps_.gate ? deps_.gate() : Gate{}; }

  MaintenanceDeps deps_;
  Clock& clock_;
  std::optional<std::string> feOta_;
  std::optional<std::string> manlessOta_;

  std::shared_ptr<UdsLink> uds_;
  std::unique_ptr<FirmwareUpdater> firmware_;
  std::unique_ptr<FrontendInstaller> frontend_;
  std::unique_ptr<CompanionInstaller> companion_;
  std::unique_ptr<HealthReporter> health_;
};

}  // namespace manless
