/*
 * Takes Maintenance through its start-up stages and its wiring, using temporary root and work
 * folders, a fake update server and a fake display. The fixture publishes the running version as
 * the newest firmware, so by default the firmware check finds nothing to install. Tests seed the
 * stored version file or change what is published, set the wall time, which decides whether
 * firmware is checked, and then run the stages in order. Results are read from the version file,
 * the work folder, the fakes and the recorded exit codes.
 */
#include "maintenance/maintenance.h"

#include <gtest/gtest.h>

#include "display/ui.h"
#include "fake_display.h"
#include "fake_ota.h"
#include "foundation/version.h"
#include "maintenance_fixture.h"
#include "server/api_server.h"
#include "stand_ins.h"

namespace manless {
namespace {

using namespace std::chrono_literals;
using testing::FakeDisplay;
using testing::FakeOta;
using testing::StandIns;
using testing::UtcTime;
using testing::WriteFile;

class MaintenanceStagesTest : public testing::MaintenanceTest {
 protected:
  MaintenanceStagesTest() {
    standIns_.SetUnitState("frontend.service", "active");
    standIns_.SetUnitState("manless2.service", "active");
    gate_.GateID = "G01";
    gate_.Type = "out";
    gate_.VersionUpdateUrl = ota_.Url(FakeOta::kManlessVersionPath);
    gate_.VersionFEUpdateURL = ota_.Url(FakeOta::kFrontendVersionPath);
    gate_.VersionService2UpdateUrl = ota_.Url(FakeOta::kCompanionVersionPath);
    gate_.OTAFESchedule = "2030-01-01 03:00";  // no start-up frontend update
    gate_.OTAFEDownload = 60;
    gate_.RestartFeDelay = 3;
    // Offering kVersion itself keeps CheckFirmware from replacing the program;
    // FirmwareUpdateAtStartEndsTheProcess publishes another version to force an update.
    ota_.PublishManless(kVersion, "same");
    ota_.PublishFrontend("2.1.0", "frontend");
    ota_.PublishCompanion("1.2.0", "companion");

    MaintenanceDeps deps;
    deps.log = logs_.log();
    deps.clock = &clock_;
    deps.workDir = work();
    deps.root = root();
    deps.ui = std::make_shared<ApiUI>(display_.BaseUrl());
    deps.flag = &flag_;
    // Returns a copy of gate_ as it is at the time of the call, so later changes to the member are
    // seen as well.
    deps.gate = [this] { return gate_; };
    deps.checkInternet = [] { return true; };
    deps.vehicleAtLoop1 = [] { return false; };
    deps.printerConnected = [] { return true; };
    deps.exitProcess = [this](int status) { exits_.push_back(status); };
    maintenance_ = std::make_unique<Maintenance>(deps);
  }

  // The version file is written after the two stages that fetch versions, since it stores what
  // they found. A failed ASSERT leaves only this helper: the companion stage is skipped but the
  // calling test carries on.
  void runStartupStages() {
    maintenance_->SetupFrontend();
    maintenance_->CheckFirmware();
    ASSERT_EQ(maintenance_->WriteVersionFile(), std::nullopt);
    maintenance_->SetupCompanion();
  }

  StandIns standIns_;
  FakeOta ota_;
  FakeDisplay display_;
  Flag flag_;
  Gate gate_;
  std::vector<int> exits_;
  std::unique_ptr<Maintenance> maintenance_;  // last: its tasks end first
};

// The board's absolute paths are appended to the temporary root, which keeps the tests off the
// real home and /tmp folders.
TEST_F(MaintenanceStagesTest, BoardFilesAndTheCompanionSocketAreUnderTheRoot) {
  EXPECT_EQ(maintenance_->Uds().SocketPath(), Rooted("/tmp/manless_uds/uds.sock").string());
  EXPECT_EQ(maintenance_->Frontend().BinaryPath(), Rooted("/home/qvx/Programs/qvx-frontend/qvx-frontend").string());
  EXPECT_EQ(maintenance_->Companion().UnitFilePath(),
            Rooted("/home/qvx/.config/systemd/user/manless2.service").string());
}

// The seeded values are firmware current and offered, then frontend current and offered. The
// current firmware becomes the running kVersion, not the stored 1.32.2, and both offers are
// replaced by the fetched ones. The installed frontend stays at 2.0.0 because its update is not
// due.
TEST_F(MaintenanceStagesTest, VersionFileGetsTheVersionsFetchedAtStart) {
  ASSERT_EQ(WriteVersionManless({"1.32.2", "1.32.9", "2.0.0", "2.0.5"}, work()), std::nullopt);
  clock_.SetWallTime(UtcTime(2025, 6, 1, 12, 0));
  runStartupStages();
  ManlessVersions v = ReadVersionManless(work()).value;
  EXPECT_EQ(v.ManlessCurrent, kVersion);
  EXPECT_EQ(v.ManlessOta, kVersion);
  EXPECT_EQ(v.FeCurrent, "2.0.0");
  EXPECT_EQ(v.FeOta, "2.1.0");
  EXPECT_TRUE(exits_.empty());
  EXPECT_TRUE(logs_.Has("Service 2 install: Manless service 2 is already installed, skip installation process"));
}

// The two dot-named leftovers go, while the downloaded candidate stays. The half-written version
// file must not replace the real one, hence the last check.
TEST_F(MaintenanceStagesTest, PrivateFilesLeftByACrashAreRemovedAtStart) {
  ASSERT_EQ(WriteVersionManless({"1.32.2", "1.32.9", "2.0.0", "2.0.5"}, work()), std::nullopt);
  WriteFile(work() / ".manless_download.Ab12Cd", "half a download");
  WriteFile(work() / ".version_manless.txt.Zz99Yy", "manless_current_version=\"1.3");
  WriteFile(work() / "manless_1.34.0", "a candidate is kept");
  clock_.SetWallTime(UtcTime(2025, 6, 1, 12, 0));
  runStartupStages();
  EXPECT_EQ(testing::Listing(work()), (std::vector<std::string>{"manless_1.34.0", "version_manless.txt"}));
  EXPECT_EQ(ReadVersionManless(work()).value.FeCurrent, "2.0.0");
}

// The two offers are missing for different reasons: the frontend's file is gone from the server,
// while the firmware check is skipped for the hour. The stored 2.0.5 and 1.32.9 therefore stay,
// but the current firmware is still set to kVersion.
TEST_F(MaintenanceStagesTest, VersionsNotFetchedKeepTheStoredOnes) {
  ASSERT_EQ(WriteVersionManless({"1.32.2", "1.32.9", "2.0.0", "2.0.5"}, work()), std::nullopt);
  ota_.RemoveFile(FakeOta::kFrontendVersionPath);
  clock_.SetWallTime(UtcTime(2025, 6, 1, 3, 30));  // no firmware check in the 03:00 hour
  runStartupStages();
  ManlessVersions v = ReadVersionManless(work()).value;
  EXPECT_EQ(v.ManlessCurrent, kVersion);
  EXPECT_EQ(v.ManlessOta, "1.32.9");
  EXPECT_EQ(v.FeCurrent, "2.0.0");
  EXPECT_EQ(v.FeOta, "2.0.5");
  // Zero requests show that the check was skipped, not that it was tried and failed.
  EXPECT_EQ(ota_.RequestCount(FakeOta::kManlessVersionPath), 0u);
}

// The new program must be in place under the old name when the process ends, so that the next
// start runs it.
TEST_F(MaintenanceStagesTest, FirmwareUpdateAtStartEndsTheProcess) {
  WriteFile(work() / "manless", "running");
  ota_.PublishManless("1.34.0", "new");
  clock_.SetWallTime(UtcTime(2025, 6, 1, 12, 0));
  maintenance_->CheckFirmware();
  EXPECT_EQ(exits_, std::vector<int>{1});
  EXPECT_EQ(testing::ReadFile(work() / "manless"), "new");
  EXPECT_EQ(maintenance_->OfferedManlessVersion(), "1.34.0");
}

TEST_F(MaintenanceStagesTest, RoutesIndicatorAndRestartAreWired) {
  ApiServer server;
  maintenance_->RegisterApiHandlers(server);
  ASSERT_TRUE(server.onFirmwareUpdateHandler && server.onIsRollbackableHandler && server.onRollbackHandler);
  // The URL given is the fixture's own, which offers kVersion, so the handler refuses and installs
  // nothing.
  EXPECT_EQ(server.onFirmwareUpdateHandler({.OtaURL = gate_.VersionUpdateUrl}).err, "manless is up to date");

  maintenance_->indicatorHandler(true, false, false, false, false, true);
  EXPECT_EQ(display_.RequestsTo("/indicator").size(), 1u);

  maintenance_->StartRestartUI();
  // The log is read without waiting, so this line must be written by the time StartRestartUI
  // returns.
  EXPECT_TRUE(logs_.Has("UI memory check"));
}

}  // namespace
}  // namespace manless
