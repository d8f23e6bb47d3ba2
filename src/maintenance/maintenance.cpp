/*
 * Builds the firmware updater, the frontend and companion installers and the health reporter from
 * one set of dependencies, then forwards start-up stages and callbacks to them. The units read the
 * gate record through callbacks at each use, so later changes reach them without a rebuild. The
 * frontend and firmware stages leave their fetched versions in feOta_ and manlessOta_;
 * WriteVersionFile stores them and so has to run after both.
 */
#include "maintenance/maintenance.h"

#include <cstdio>
#include <cstdlib>

#include "foundation/bench_env.h"
#include "foundation/version.h"
#include "maintenance/files.h"

namespace manless {

Maintenance::Maintenance(MaintenanceDeps deps)
    : deps_(std::move(deps)), clock_(deps_.clock ? *deps_.clock : SystemClock()) {
  // Made before the companion installer, which shares this link with callers of UdsShared().
  uds_ = std::make_shared<UdsLink>(deps_.log, clock_, BenchEnv::RootedPath(deps_.root, UdsLink::kSocketPath),
                                   deps_.udsTimeout);

  FirmwareUpdater::Options ota;
  ota.workDir = deps_.workDir;
  ota.limits = deps_.limits;
  firmware_ = std::make_unique<FirmwareUpdater>(deps_.log, deps_.checkInternet, ota);

  FrontendInstaller::Deps fe;
  fe.log = deps_.log;
  fe.clock = &clock_;
  fe.executor = deps_.executor;
  fe.ui = deps_.ui;
  fe.vehicleAtLoop1 = deps_.vehicleAtLoop1;
  // This callback captures this, so the installer must not outlive the Maintenance object. One
  // gate copy per call keeps the three values consistent with each other.
  fe.schedule = [this] {
    Gate g = gate();
    return FeSchedule{g.OTAFESchedule, g.OTAFEDownload, g.RestartFeDelay};
  };
  fe.workDir = deps_.workDir;
  fe.limits = deps_.limits;
  fe.root = deps_.root;
  fe.startScriptUrl = deps_.feStartScriptUrl;
  frontend_ = std::make_unique<FrontendInstaller>(NewFEService(), fe);

  CompanionInstaller::Deps companion;
  companion.log = deps_.log;
  companion.clock = &clock_;
  companion.uds = uds_;
  companion.gateType = [this] { return gate().Type; };
  companion.limits = deps_.limits;
  companion.root = deps_.root;
  companion_ = std::make_unique<CompanionInstaller>(NewManlessService2(), companion);

  HealthReporter::Deps health;
  health.log = deps_.log;
  health.clock = &clock_;
  health.executor = deps_.executor;
  health.ui = deps_.ui;
  health.cloud = deps_.cloud;
  health.flag = deps_.flag;
  health.gate = [this] {
    Gate g = gate();
    return HealthGate{g.GateID, g.Name, g.LocationName, g.RestartFeDelay};
  };
  health.checkInternet = deps_.checkInternet;
  health.vehicleAtLoop1 = deps_.vehicleAtLoop1;
  health.printerConnected = deps_.printerConnected;
  health.exitProcess = [this](int status) { exitProcess(status); };
  health.thermalFile = BenchEnv::RootedPath(deps_.root, HealthReporter::kThermalFile);
  health_ = std::make_unique<HealthReporter>(health);
}

// The units' tasks end before the units they use go.
Maintenance::~Maintenance() {
  health_.reset();
  companion_.reset();
  frontend_.reset();
}

void Maintenance::exitProcess(int status) {
  if (deps_.exitProcess) {
    deps_.exitProcess(status);
    return;
  }
  // _Exit runs no destructors or atexit handlers and need not flush streams, so buffered output
  // could be lost without this flush.
  std::fflush(stdout);
  std::_Exit(status);
}

void Maintenance::SetupFrontend() {
  // What a crash or power loss left of private writes in the working folder
  // (before any task of this process writes there again).
  firmware_->RemoveLeftovers();
  for (const std::string& p : RemovePrivateLeftovers(deps_.workDir, std::string(".") + kVersionFileName + "."))
    deps_.log->Infof("removed leftover file %v", p);
  feOta_ = frontend_->Start(gate().VersionFEUpdateURL);
}

void Maintenance::CheckFirmware() {
  // The result stays empty in the 03:00 hour and when the version file cannot be fetched or
  // parsed. When an update is due, control comes back here only if the exit hook returns.
  manlessOta_ = firmware_->CheckAtStartup(gate().VersionUpdateUrl, deps_.ui.get(), clock_,
                                          [this](int status) { exitProcess(status); });
}

Error Maintenance::WriteVersionFile() {
  return UpdateVersionManless(
      [&](ManlessVersions& v) {
        // The running version is set on every call, the offered ones only when fetched; otherwise
        // v keeps what it held.
        v.ManlessCurrent = kVersion;
        if (manlessOta_) v.ManlessOta = *manlessOta_;
        if (feOta_) v.FeOta = *feOta_;
      },
      deps_.workDir);
}

void Maintenance::SetupCompanion() { (void)companion_->Start(gate().VersionService2UpdateUrl); }

void Maintenance::StartHealthReporting() { health_->loggerHandlerRoutine(); }

// The handlers keep a reference to the updater, so the server must not call them after this object
// is gone.
void Maintenance::RegisterApiHandlers(ApiServer& server) { RegisterFirmwareRoutes(server, *firmware_); }

void Maintenance::indicatorHandler(bool loop1, bool loop2, bool emergency, bool ticket, bool limitUp,
                                   bool limitDown) {
  health_->indicatorHandler(loop1, loop2, emergency, ticket, limitUp, limitDown);
}

void Maintenance::StartRestartUI() { health_->StartRestartUI(); }

}  // namespace manless
