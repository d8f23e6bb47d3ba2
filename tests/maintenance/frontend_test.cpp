/*
 * Takes the frontend installer through its three ways to a new version: installing a missing
 * service, updating at start and updating on a schedule. Server, display, commands and clock are
 * fakes, and the installer asks the fixture through callbacks for the schedule and for the vehicle
 * on loop 1. Long work runs in tasks or on a second thread while the test moves the clock from one
 * named pause to the next. What happened is then read from the recorded commands, the files under
 * the root, the log lines and the version file.
 */
#include "maintenance/frontend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <future>
#include <regex>

#include "display/ui.h"
#include "foundation/build_defaults.h"
#include "fake_display.h"
#include "fake_ota.h"
#include "maintenance/version_file.h"
#include "maintenance_fixture.h"
#include "stand_ins.h"

namespace manless {
namespace {

using namespace std::chrono_literals;
using testing::FakeDisplay;
using testing::FakeOta;
using testing::ReadFile;
using testing::StandIns;
using testing::TempDir;
using testing::UtcTime;
using testing::WriteFile;

// Compared byte for byte with the installed unit file, so the tabs in front of each line and the
// missing final newline matter.
const std::string kFrontendUnitText =
    "[Unit]\n\t\tDescription=Frontend service\n\t\tAfter=multi-user.target\n\t\t\n\t\t[Service]\n\t\tUser=qvx\n"
    "\t\tGroup=qvx\n\t\tWorkingDirectory=/home/qvx/Programs/qvx-frontend/\n"
    "\t\tExecStart=/home/qvx/Programs/qvx-frontend/start.sh\n\t\tRestart=always\n\t\tRestartSec=3\n\t\t\n"
    "\t\t[Install]\n\t\tWantedBy=multi-user.target";

constexpr const char* kNewBinary = "frontend 2.1.0";
constexpr const char* kScript = "#!/bin/sh\nexec ./qvx-frontend\n";

class FrontendTest : public testing::MaintenanceTest {
 protected:
  FrontendTest() {
    ota_.PublishFrontend("2.1.0", kNewBinary);
    ota_.SetStartScript(kScript);
    fe_ = make(ui_);
  }

  // Separate from the constructor so that a test can build a second installer with another display
  // while sharing the clock, log, root and fake server.
  std::unique_ptr<FrontendInstaller> make(std::shared_ptr<ApiUI> ui) {
    FrontendInstaller::Deps deps;
    deps.log = logs_.log();
    deps.clock = &clock_;
    deps.ui = std::move(ui);
    // The callbacks capture the fixture and may run on the installer's threads. That is why they
    // lock mu_, and why the installer must be destroyed before the members they read.
    deps.vehicleAtLoop1 = [this] { return vehicleAnswer(); };
    // Read anew at each call, so a test can change schedule_ between two ticks of the same
    // installer.
    deps.schedule = [this] {
      std::lock_guard<std::mutex> l(mu_);
      return schedule_;
    };
    deps.workDir = work();
    // The production default, on the fake's host: a wrong default path is a 404.
    deps.startScriptUrl = ota_.OnThisHost(kDefaultFeStartScriptUrl);
    deps.tempDir = tmp_.path();
    deps.limits.lowSpeedWindow = 1s;
    deps.root = root();
    return std::make_unique<FrontendInstaller>(NewFEService(), deps);
  }

  void useOfferedVersion() {
    // A failed fetch leaves just this helper; the test body goes on and is reported as failed.
    auto [info, err] = fe_->getFEVersion(versionUrl());
    ASSERT_EQ(err, std::nullopt);
    fe_->SetVersionInfo(info);
  }

  // Each answer is recorded with whether the restart had already been run.
  bool vehicleAnswer() {
    // Looked up before the answer is chosen, so a false here means that the restart had not been
    // recorded when the question came.
    bool restarted = ranRestart();
    std::lock_guard<std::mutex> l(mu_);
    bool present = vehicle_;
    // Scripted answers go first, one per call. Once they are used up, vehicle_ holds again.
    if (!script_.empty()) {
      present = script_.front();
      script_.pop_front();
    }
    answers_.push_back({present, restarted});
    return present;
  }

  // Counts the exact command text, so reload and enable do not pass for a restart.
  bool ranRestart() const {
    auto c = standIns_.Commands();
    return std::count(c.begin(), c.end(), "sudo systemctl restart frontend.service") > 0;
  }
  int vehicleCalls() const {
    std::lock_guard<std::mutex> l(mu_);
    return static_cast<int>(answers_.size());
  }

  // Commands with the bench root and the private download files named.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    // Dots in the temporary path are put in brackets so that they match nothing but dots. The
    // folder name ends in six random characters, which the pattern covers together with the file
    // name up to the next blank.
    const std::regex download(std::regex_replace(tmp_.path(), std::regex("[.]"), "[.]") +
                              "/manless-fe[.][A-Za-z0-9]{6}/[^ ]+");
    for (std::string c : standIns_.Commands()) {
      c = std::regex_replace(c, download, "<download>");
      // Searches again after each replacement, because a move inside the root names it twice. The
      // loop ends since the inserted text does not contain the root path.
      for (size_t p; (p = c.find(root().string())) != std::string::npos;) c.replace(p, root().string().size(), "<root>");
      out.push_back(c);
    }
    return out;
  }

  std::string versionUrl() const { return ota_.Url(FakeOta::kFrontendVersionPath); }
  std::filesystem::path binary() const { return Rooted("/home/qvx/Programs/qvx-frontend/qvx-frontend"); }
  std::filesystem::path script() const { return Rooted("/home/qvx/Programs/qvx-frontend/start.sh"); }
  std::filesystem::path unitFile() const { return Rooted("/etc/systemd/system/frontend.service"); }
  std::string fileRequest() const { return FakeOta::FilePath("qvx-frontend", "2.1.0"); }

  void setVersions(const std::string& current, const std::string& ota) {
    // Only the last two entries vary, the running and the offered frontend version. The fixed ones
    // let a test see that an update leaves them alone.
    ASSERT_EQ(WriteVersionManless({"1.33.0-staging", "1.34.0", current, ota}, work()), std::nullopt);
  }
  ManlessVersions versions() const { return ReadVersionManless(work()).value; }

  // The commands of one complete download, executable first and start script second. Each file is
  // moved next to its target under a .new name, made executable there and then renamed over the
  // old one, so the target path does not hold a partly copied file.
  static const std::vector<std::string>& installCommands() {
    static const std::vector<std::string> c = {
        "sudo mv <download> <root>/home/qvx/Programs/qvx-frontend/qvx-frontend.new",
        "sudo chmod 0755 <root>/home/qvx/Programs/qvx-frontend/qvx-frontend.new",
        "sudo mv <root>/home/qvx/Programs/qvx-frontend/qvx-frontend.new <root>/home/qvx/Programs/qvx-frontend/qvx-frontend",
        "sudo mv <download> <root>/home/qvx/Programs/qvx-frontend/start.sh.new",
        "sudo chmod 0755 <root>/home/qvx/Programs/qvx-frontend/start.sh.new",
        "sudo mv <root>/home/qvx/Programs/qvx-frontend/start.sh.new <root>/home/qvx/Programs/qvx-frontend/start.sh",
    };
    return c;
  }

  StandIns standIns_;
  FakeOta ota_;
  FakeDisplay display_;
  std::shared_ptr<ApiUI> ui_ = std::make_shared<ApiUI>(display_.BaseUrl());
  TempDir tmp_;
  // Guards the members below that the callbacks share with the test thread: the schedule, the
  // vehicle state, the script and the recorded answers. It is mutable so that vehicleCalls can
  // lock it while const.
  mutable std::mutex mu_;
  FeSchedule schedule_;
  bool vehicle_ = false;
  std::deque<bool> script_;
  struct Answer {
    bool present;
    bool restartedBefore;
  };
  std::vector<Answer> answers_;
  std::unique_ptr<FrontendInstaller> fe_;  // last: its tasks end first
};

TEST_F(FrontendTest, InstalledWhenMissing) {
  useOfferedVersion();
  fe_->Install();
  // Stops at the pause after the restart, or at once if the installer has already given up.
  ASSERT_TRUE(
      testing::WaitUntil([&] { return clock_.Waiting("frontend.install_settle") || fe_->Idle(); }, testing::kPatience));
  clock_.Advance(2s);  // the pause before the final check
  ASSERT_TRUE(testing::WaitUntil([&] { return fe_->Idle(); }, testing::kPatience));

  // The unit's state is asked three times: before anything is done, after the files are in place
  // and once more after the restart has settled.
  std::vector<std::string> want = {"systemctl is-active frontend.service"};
  want.insert(want.end(), installCommands().begin(), installCommands().end());
  for (const char* c : {"systemctl is-active frontend.service", "sudo systemctl daemon-reload",
                        "sudo systemctl enable frontend.service", "sudo systemctl restart frontend.service",
                        "systemctl is-active frontend.service"})
    want.push_back(c);
  EXPECT_EQ(commands(), want);

  EXPECT_EQ(ReadFile(unitFile()), kFrontendUnitText);
  struct stat st {};
  ASSERT_EQ(stat(unitFile().c_str(), &st), 0);
  // The unit file is readable by everyone and writable by its owner, but unlike the two programs
  // not executable.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadFile(binary()), kNewBinary);
  EXPECT_TRUE(testing::IsExecutable(binary()));
  EXPECT_EQ(ReadFile(script()), kScript);
  EXPECT_TRUE(testing::IsExecutable(script()));
  EXPECT_TRUE(testing::Listing(tmp_.path()).empty());  // private download folders are gone
  EXPECT_TRUE(logs_.Has("FE binary install: manless FE service installation success, routine closed"));
}

TEST_F(FrontendTest, MissingStartScriptIsFetchedAgainOnALaterInstallCheck) {
  // The unit's ExecStart: fetched over HTTPS from the frontend file server.
  EXPECT_EQ(std::string(kDefaultFeStartScriptUrl).rfind("https://", 0), 0u);
  // The executable is there, the script is not, and its first fetch fails.
  WriteFile(binary(), "frontend 2.0.0");
  ota_.SetStartScript("<html>not found</html>", 404);
  standIns_.ExitAtStart("frontend.service");  // nothing to run
  useOfferedVersion();
  fe_->Install();
  // Returns once the installer stands in this pause, so the checks that follow do not race with
  // its download.
  ASSERT_TRUE(clock_.AwaitWait("frontend.install_settle", testing::kPatience));
  EXPECT_TRUE(logs_.Has("FE binary install: error downloading start.sh: HTTP status 404"));
  EXPECT_FALSE(std::filesystem::exists(script()));

  // The service does not come up; the next install check fetches the script.
  ota_.SetStartScript(kScript);
  // These 2 seconds end the settle pause. The check then finds the service down, and the installer
  // enters its 10 second retry pause, which the next advance ends.
  clock_.Advance(2s);
  ASSERT_TRUE(clock_.AwaitWait("frontend.install_retry", testing::kPatience));
  clock_.Advance(10s);
  ASSERT_TRUE(clock_.AwaitWait("frontend.install_settle", testing::kPatience));
  EXPECT_EQ(ReadFile(script()), kScript);
  EXPECT_TRUE(testing::IsExecutable(script()));
  // One failed and one good fetch. The executable was present from the beginning, so neither round
  // asked for it.
  EXPECT_EQ(ota_.RequestCount(FakeOta::kStartScriptPath), 2u);
  EXPECT_EQ(ota_.RequestCount(fileRequest()), 0u);  // the executable is kept
  EXPECT_EQ(ReadFile(binary()), "frontend 2.0.0");

  // The state has to be active before the clock moves, because the check that decides on success
  // runs as soon as the settle pause ends.
  standIns_.AllowStart("frontend.service");
  standIns_.SetUnitState("frontend.service", "active");
  clock_.Advance(2s);
  ASSERT_TRUE(testing::WaitUntil([&] { return fe_->Idle(); }, testing::kPatience));
  EXPECT_TRUE(logs_.Has("FE binary install: manless FE service installation success, routine closed"));
}

TEST_F(FrontendTest, DownloadFoldersLeftByACrashAreRemovedAtStart) {
  namespace fs = std::filesystem;
  // Installed and offered versions agree and the service runs, so Start has nothing to install and
  // what changes in the folder is the clean-up's work.
  setVersions("2.1.0", "2.1.0");
  standIns_.SetUnitState("frontend.service", "active");
  const fs::path tmp = tmp_.path();
  WriteFile(tmp / "manless-fe.Ab3dE9" / "qvx-frontend.Zx81Qa", "half a download");
  WriteFile(tmp / "manless-fe.Qq1234" / "start.sh.aaaaaa", "#!/bin/sh\n");
  // Not ours by name, and a link that must not be followed.
  WriteFile(tmp / "manless-fe.toolong1" / "x", "kept");
  WriteFile(tmp / "other.Ab3dE9", "kept");
  // If the clean-up went through the link, this file outside the temporary folder would be
  // deleted.
  TempDir outside;
  WriteFile(fs::path(outside.path()) / "precious", "kept");
  fs::create_directory_symlink(outside.path(), tmp / "manless-fe.Link12");
  // Another controller's download still running: it holds a lock on its folder.
  WriteFile(tmp / "manless-fe.Busy12" / "qvx-frontend.Qa12Ws", "arriving");
  // A flock belongs to the open file and not to the process, so a lock taken here conflicts with
  // one the installer tries on its own descriptor, just as another process's would.
  const int busy = ::open((tmp / "manless-fe.Busy12").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(busy, 0);
  ASSERT_EQ(::flock(busy, LOCK_EX), 0);

  EXPECT_EQ(fe_->Start(versionUrl()), "2.1.0");
  ::close(busy);
  // The link itself is gone too, while the file behind it is still there. The locked folder and
  // the two names that do not fit the pattern stay.
  EXPECT_EQ(testing::Listing(tmp),
            (std::vector<std::string>{"manless-fe.Busy12", "manless-fe.toolong1", "other.Ab3dE9"}));
  EXPECT_EQ(ReadFile(fs::path(outside.path()) / "precious"), "kept");
  EXPECT_TRUE(logs_.Has("FE binary install: removed leftover download " + (tmp / "manless-fe.Ab3dE9").string()));
}

TEST_F(FrontendTest, RunningServiceIsLeftAlone) {
  standIns_.SetUnitState("frontend.service", "active");
  useOfferedVersion();
  fe_->Install();
  // No clock move is needed, because an active service ends Install before any task starts.
  EXPECT_TRUE(fe_->Idle());
  EXPECT_EQ(commands(), std::vector<std::string>{"systemctl is-active frontend.service"});
  EXPECT_TRUE(logs_.Has("FE binary install: Manless FE service is already installed, skip installation process"));
}

TEST_F(FrontendTest, StartScriptErrorPageIsNotInstalled) {
  ota_.SetStartScript("<html>not found</html>", 404);
  useOfferedVersion();
  // A failed start script is logged but not returned as an error, so the new executable is
  // installed all the same.
  EXPECT_EQ(fe_->downloadService("force", {}), std::nullopt);
  EXPECT_EQ(ReadFile(binary()), kNewBinary);
  EXPECT_FALSE(std::filesystem::exists(script()));
  EXPECT_TRUE(logs_.Has("FE binary install: error downloading start.sh: HTTP status 404"));
}

TEST_F(FrontendTest, NewerVersionIsAppliedAtStart) {
  // The recorded 2.0.0 differs from the offered 2.1.0, which sends Start into the update.
  setVersions("2.0.0", "2.0.0");
  WriteFile(binary(), "frontend 2.0.0");
  EXPECT_EQ(fe_->Start(versionUrl()), "2.1.0");

  // Unlike a first install, the update does not ask for the unit's state beforehand. It does so
  // once, after the restart.
  std::vector<std::string> want = installCommands();
  for (const char* c : {"sudo systemctl daemon-reload", "sudo systemctl enable frontend.service",
                        "sudo systemctl restart frontend.service", "systemctl is-active frontend.service"})
    want.push_back(c);
  EXPECT_EQ(commands(), want);
  EXPECT_EQ(ReadFile(binary()), kNewBinary);
  EXPECT_EQ(ReadFile(unitFile()), kFrontendUnitText);
  ManlessVersions v = versions();
  // Both frontend entries move to the new version, and the gate's own entry keeps its value.
  EXPECT_EQ(v.FeCurrent, "2.1.0");
  EXPECT_EQ(v.FeOta, "2.1.0");
  EXPECT_EQ(v.ManlessOta, "1.34.0");
  EXPECT_TRUE(logs_.Has("FE startup update: updating FE from version 2.0.0 to 2.1.0"));
  EXPECT_TRUE(logs_.Has("FE startup update: version 2.1.0 applied successfully"));
  // The display configuration task follows.
  EXPECT_TRUE(logs_.WaitFor("UI Standby success", 1, testing::kPatience));
  EXPECT_EQ(display_.RequestsTo("/config").size(), 1u);
}

TEST_F(FrontendTest, InstalledVersionIsNotDownloadedAgainAtStart) {
  setVersions("2.1.0", "2.1.0");
  standIns_.SetUnitState("frontend.service", "active");
  useOfferedVersion();
  // No error is returned when there is nothing to update, the same result as for a success.
  EXPECT_EQ(fe_->updateFEOnStartup(), std::nullopt);
  EXPECT_TRUE(logs_.Has("FE startup update: version 2.1.0 is already installed, skipping update"));
  EXPECT_EQ(ota_.RequestCount(fileRequest()), 0u);
}

TEST_F(FrontendTest, WrongChecksumAtStartKeepsTheInstalledFrontend) {
  setVersions("2.0.0", "2.0.0");
  WriteFile(binary(), "frontend 2.0.0");
  // The served bytes are fine, but the published digest belongs to another text, so the comparison
  // fails after a complete download.
  ota_.PublishFrontend("2.1.0", kNewBinary, FakeOta::Sha256Hex("other"));
  standIns_.SetUnitState("frontend.service", "active");
  fe_->Start(versionUrl());
  EXPECT_TRUE(logs_.Has("FE startup update failed: download FE update: FE update checksum mismatch"));
  EXPECT_EQ(ReadFile(binary()), "frontend 2.0.0");
  EXPECT_EQ(versions().FeCurrent, "2.0.0");
  // The one command is the install check that Start makes after the failed update. It finds the
  // old service active and leaves it running.
  EXPECT_EQ(commands(), std::vector<std::string>{"systemctl is-active frontend.service"});
}

TEST_F(FrontendTest, ShortVersionFileDisablesTheStage) {
  // The third line is missing. getFEVersion reports that as an error, and Start turns it into an
  // empty version and a log line without running a command.
  ota_.SetFile(FakeOta::kFrontendVersionPath, "2.1.0\nhttp://x/qvx-frontend");
  EXPECT_EQ(fe_->getFEVersion(versionUrl()).err, "version.txt does not have enough lines, expected at least 3");
  EXPECT_EQ(fe_->Start(versionUrl()), std::nullopt);
  EXPECT_TRUE(logs_.Has("FE service install: failed to get FE service installation parameters: "
                        "version.txt does not have enough lines, expected at least 3"));
  EXPECT_TRUE(standIns_.Commands().empty());
  EXPECT_TRUE(fe_->Idle());
}

TEST_F(FrontendTest, ExistingUnitFileIsNotRewritten) {
  // Differs from the text the installer would write, so a rewrite would show in the comparison
  // below.
  WriteFile(unitFile(), "[Unit]\nDescription=kept\n");
  EXPECT_EQ(fe_->createService(), std::nullopt);
  EXPECT_EQ(ReadFile(unitFile()), "[Unit]\nDescription=kept\n");
  EXPECT_TRUE(logs_.Has("FE binary install: service file /etc/systemd/system/frontend.service already exists. "
                        "Skipping creation."));
}

TEST_F(FrontendTest, ScheduledUpdateDownloadsEarlyAndRestartsOnlyWithLoop1Empty) {
  setVersions("2.0.0", "2.0.0");
  WriteFile(binary(), "frontend 2.0.0");
  // Restart at 02:00, download 60 minutes before that, and three empty checks of loop 1 in a row
  // before the restart. The ticks below fall ten seconds before 01:00, on it, between the two
  // times and on 02:00.
  schedule_ = {"2025-06-01 02:00", 60, 3};
  useOfferedVersion();

  clock_.SetWallTime(UtcTime(2025, 6, 1, 0, 59, 50));
  fe_->schedulerTick();
  EXPECT_TRUE(standIns_.Commands().empty());

  // The download time itself already counts as reached.
  clock_.SetWallTime(UtcTime(2025, 6, 1, 1, 0, 0));
  fe_->schedulerTick();
  EXPECT_TRUE(logs_.Has("FE Scheduler: checksum match, download finalized"));
  // Nothing beyond the file moves: the new executable is on disk while the old process runs on,
  // with no reload or restart yet.
  EXPECT_EQ(commands(), installCommands());
  EXPECT_EQ(ReadFile(binary()), kNewBinary);
  EXPECT_FALSE(logs_.Has("FE Scheduler: Time to restart FE service"));

  clock_.SetWallTime(UtcTime(2025, 6, 1, 1, 30));
  fe_->schedulerTick();
  // A later tick before the restart time does not fetch the file a second time.
  EXPECT_EQ(ota_.RequestCount(fileRequest()), 1u);

  // At the restart time a vehicle stands on loop 1; it leaves, comes back
  // within the delay, and leaves again.
  vehicle_ = true;
  clock_.SetWallTime(UtcTime(2025, 6, 1, 2, 0));
  fe_->schedulerTick();
  EXPECT_TRUE(logs_.Has("FE Scheduler: Time to restart FE service"));
  // At least five checks find the vehicle there, more than the three that would be enough if the
  // loop were empty.
  testing::DriveClock(clock_, {"frontend.loop1_check"}, 1s, [&] { return vehicleCalls() >= 5; });
  {
    std::lock_guard<std::mutex> l(mu_);
    vehicle_ = false;
    // Two empty checks fall short of three, the returning vehicle starts the count again, and the
    // last three allow the restart. The script and vehicle_ change under one lock, so no check can
    // see one without the other.
    script_ = {false, false, true, true, false, false, false};
  }
  testing::DriveClock(clock_, {"frontend.loop1_check", "frontend.standby_pause"}, 5s, [&] { return fe_->Idle(); });
  ASSERT_TRUE(fe_->Idle());

  // No restart while a vehicle was there, and only after three empty checks in a row.
  std::vector<Answer> answers;
  {
    std::lock_guard<std::mutex> l(mu_);
    answers = answers_;
  }
  // Index of the first check made after the restart, or the number of checks if there was none.
  // The three before it are the ones that allowed the restart.
  size_t firstAfter = 0;
  while (firstAfter < answers.size() && !answers[firstAfter].restartedBefore) ++firstAfter;
  // Also keeps firstAfter - 3 below from wrapping around, since the index is unsigned.
  ASSERT_GE(firstAfter, 3u);
  for (const Answer& a : answers) {
    if (a.present) {
      EXPECT_FALSE(a.restartedBefore);
    }
  }
  for (size_t i = firstAfter - 3; i < firstAfter; ++i) {
    EXPECT_FALSE(answers[i].present) << "check " << i;
  }

  auto c = standIns_.Commands();
  EXPECT_EQ(std::count(c.begin(), c.end(), "sudo systemctl restart frontend.service"), 1);
  // The running version is recorded after the restart, not after the download.
  EXPECT_EQ(versions().FeCurrent, "2.1.0");
  EXPECT_TRUE(logs_.Has("FE Scheduler: successfully updated version_manless.txt with new version"));
  EXPECT_EQ(display_.RequestsTo("/standby").size(), 1u);

  // Later ticks of the same schedule neither download nor restart again; the
  // skip line comes once.
  standIns_.ClearCommands();
  // The commands were cleared above, so anything these two ticks run would stand alone in the
  // list. The single log line shows that the second tick stays silent.
  clock_.SetWallTime(UtcTime(2025, 6, 1, 2, 10));
  fe_->schedulerTick();
  fe_->schedulerTick();
  EXPECT_TRUE(standIns_.Commands().empty());
  EXPECT_EQ(logs_.Count("FE Scheduler: FE version 2.1.0 is already installed, skipping update"), 1);
}

// The schedule text has no zone. On the gates (UTC+7 to UTC+9) the local
// clock reaches it hours before UTC does: the download runs when the local
// clock has passed the download time, and the restart only after that same
// schedule's download finished.
struct ZoneCase {
  const char* name;
  const char* tz;
  long offsetSeconds;
};

// Runs the same schedule under several time zones. Times are given as the gate's local clock shows
// them and turned into UTC for the fake clock.
class ScheduledUpdateInZone : public FrontendTest, public ::testing::WithParamInterface<ZoneCase> {
 protected:
  // The UTC time at which the gate's local clock shows the given time.
  std::chrono::system_clock::time_point localTime(int d, int h, int mi) const {
    // Local time is UTC plus the offset, so UTC is local minus the offset: 01:30 on 1 June with 7
    // hours is 18:30 UTC on 31 May.
    return UtcTime(2025, 6, d, h, mi) - std::chrono::seconds(GetParam().offsetSeconds);
  }
  int restarts() const {
    auto c = standIns_.Commands();
    return static_cast<int>(std::count(c.begin(), c.end(), "sudo systemctl restart frontend.service"));
  }
  // Runs the restart task the tick started, loop 1 empty, to its end.
  void finishRestart() {
    // Both pauses are named because the task passes through the loop checks first and the pause
    // before the display's standby afterwards.
    testing::DriveClock(clock_, {"frontend.loop1_check", "frontend.standby_pause"}, 1s, [&] { return fe_->Idle(); });
    ASSERT_TRUE(fe_->Idle());
  }
};

TEST_P(ScheduledUpdateInZone, DownloadsOnceThenRestartsOnce) {
  // Must stay in scope for the whole test, since each tick reads the local time through this
  // setting.
  testing::ScopedEnv tz("TZ", GetParam().tz);
  {
    // Without zone data the C library silently falls back to UTC. The probe stops the test with a
    // clear message instead of letting the later checks fail for a reason hard to see.
    std::time_t probe = std::chrono::system_clock::to_time_t(UtcTime(2025, 6, 1, 0, 0));
    std::tm tm{};
    localtime_r(&probe, &tm);
    ASSERT_EQ(tm.tm_gmtoff, GetParam().offsetSeconds) << "time zone data for " << GetParam().tz;
  }
  setVersions("2.0.0", "2.0.0");
  WriteFile(binary(), "frontend 2.0.0");
  schedule_ = {"2025-06-01 02:00", 60, 3};
  useOfferedVersion();

  clock_.SetWallTime(localTime(1, 0, 59));
  fe_->schedulerTick();
  EXPECT_EQ(ota_.RequestCount(fileRequest()), 0u);

  // Half an hour past the download time of 01:00: a tick that comes late still starts the
  // download.
  clock_.SetWallTime(localTime(1, 1, 30));
  fe_->schedulerTick();
  EXPECT_EQ(ota_.RequestCount(fileRequest()), 1u);
  EXPECT_EQ(ReadFile(binary()), kNewBinary);
  EXPECT_EQ(restarts(), 0);
  EXPECT_EQ(versions().FeCurrent, "2.0.0");  // downloaded, not yet running

  clock_.SetWallTime(localTime(1, 2, 0));
  fe_->schedulerTick();
  finishRestart();
  EXPECT_EQ(ota_.RequestCount(fileRequest()), 1u);
  EXPECT_EQ(restarts(), 1);
  EXPECT_EQ(versions().FeCurrent, "2.1.0");
  EXPECT_EQ(versions().FeOta, "2.1.0");

  // Later ticks, also once UTC passes the schedule, do nothing more.
  for (auto t : {localTime(1, 2, 10), UtcTime(2025, 6, 1, 2, 1)}) {
    // For the UTC case the second time lies before the first, 02:01 after 02:10, so this also
    // covers a clock that goes back a little after the restart.
    clock_.SetWallTime(t);
    fe_->schedulerTick();
  }
  EXPECT_TRUE(fe_->Idle());
  EXPECT_EQ(ota_.RequestCount(fileRequest()), 1u);
  EXPECT_EQ(restarts(), 1);
}

TEST_P(ScheduledUpdateInZone, RestartWaitsForItsDownload) {
  testing::ScopedEnv tz("TZ", GetParam().tz);
  setVersions("2.0.0", "2.0.0");
  WriteFile(binary(), "frontend 2.0.0");
  // A download time after the restart time: the restart waits for it.
  schedule_ = {"2025-06-01 02:00", -30, 3};
  useOfferedVersion();

  // Minus 30 minutes puts the download at 02:30. At 02:05 the restart is due but its download is
  // not, so the tick starts nothing.
  clock_.SetWallTime(localTime(1, 2, 5));
  fe_->schedulerTick();
  EXPECT_TRUE(fe_->Idle());
  EXPECT_EQ(restarts(), 0);
  EXPECT_EQ(ota_.RequestCount(fileRequest()), 0u);
  EXPECT_EQ(versions().FeCurrent, "2.0.0");

  clock_.SetWallTime(localTime(1, 2, 31));
  // One tick does both: it finishes the download, which became due at 02:30, and then starts the
  // restart task.
  fe_->schedulerTick();
  finishRestart();
  EXPECT_EQ(ota_.RequestCount(fileRequest()), 1u);
  EXPECT_EQ(restarts(), 1);
  EXPECT_EQ(versions().FeCurrent, "2.1.0");
  // The download's commands come before the restart.
  auto c = commands();
  auto restart = std::find(c.begin(), c.end(), "sudo systemctl restart frontend.service");
  ASSERT_NE(restart, c.end());
  // The first six commands are the file moves, so the restart has index 6 or higher, as the last
  // check demands.
  EXPECT_EQ(std::vector<std::string>(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(installCommands().size())),
            installCommands());
  EXPECT_GT(restart - c.begin(), static_cast<std::ptrdiff_t>(installCommands().size()) - 1);
}

// Each zone runs both tests above. The separate name is needed because a test name may not contain
// the slash of "Asia/Jakarta".
INSTANTIATE_TEST_SUITE_P(Zones, ScheduledUpdateInZone,
                         ::testing::Values(ZoneCase{"Utc", "UTC", 0}, ZoneCase{"Jakarta", "Asia/Jakarta", 7 * 3600},
                                           ZoneCase{"Jayapura", "Asia/Jayapura", 9 * 3600}),
                         [](const ::testing::TestParamInfo<ZoneCase>& zone) { return std::string(zone.param.name); });

TEST_F(FrontendTest, ScheduledDownloadWithWrongChecksumIsFetchedAgain) {
  setVersions("2.0.0", "2.0.0");
  WriteFile(binary(), "frontend 2.0.0");
  schedule_ = {"2025-06-01 02:00", 60, 3};
  // The digest is that of the good file while the bytes are others, so the check rejects the
  // download until the bytes are changed.
  ota_.PublishFrontend("2.1.0", "corrupt bytes", FakeOta::Sha256Hex(kNewBinary));
  useOfferedVersion();
  clock_.SetWallTime(UtcTime(2025, 6, 1, 1, 5));

  // schedulerTick stays in its retry loop until a download succeeds, so it runs on another thread
  // while this one moves the clock.
  auto tick = std::async(std::launch::async, [&] { fe_->schedulerTick(); });
  ASSERT_TRUE(clock_.AwaitWait("frontend.download_retry", testing::kPatience));
  EXPECT_EQ(ReadFile(binary()), "frontend 2.0.0");
  // The checksum is compared before any file is moved into place, so a rejected download leaves no
  // command behind.
  EXPECT_TRUE(standIns_.Commands().empty());
  EXPECT_TRUE(logs_.Has("FE Scheduler: download failed: FE update checksum mismatch, retrying in 10s"));

  // Changes the served bytes alone. The digest that useOfferedVersion loaded stays, and now
  // matches.
  ota_.SetFile(fileRequest(), kNewBinary);
  testing::DriveClock(clock_, {"frontend.download_retry"}, 10s,
                      [&] { return tick.wait_for(0ms) == std::future_status::ready; });
  tick.wait();
  EXPECT_EQ(ota_.RequestCount(fileRequest()), 2u);
  EXPECT_EQ(ReadFile(binary()), kNewBinary);
}

TEST_F(FrontendTest, ScheduleHourMayHaveOneDigit) {
  setVersions("2.0.0", "2.0.0");
  useOfferedVersion();
  // Two hours past midnight less 60 minutes is 01:00, so the tick at 00:59 must do nothing and the
  // one at 01:01 must start the download.
  schedule_ = {"2025-06-01 2:00", 60, 3};
  clock_.SetWallTime(UtcTime(2025, 6, 1, 0, 59));
  fe_->schedulerTick();
  EXPECT_FALSE(logs_.Has("FE Scheduler: Time to download FE update"));
  clock_.SetWallTime(UtcTime(2025, 6, 1, 1, 1));
  fe_->schedulerTick();
  EXPECT_TRUE(logs_.Has("FE Scheduler: Time to download FE update"));
}

TEST_F(FrontendTest, ScheduleInAnotherFormatDoesNothing) {
  setVersions("2.0.0", "2.0.0");
  useOfferedVersion();
  // Later than the 2025 dates in the list, so a text wrongly accepted as one of them would be due
  // at once. Month 13 and 30 February have the right shape but name no real day.
  clock_.SetWallTime(UtcTime(2030, 1, 1, 0, 0));
  for (const char* text : {"2025/06/01 02:00", "tomorrow", "2025-06-01 02:00:00", "2025-13-01 02:00",
                           "2025-02-30 02:00", "2025-06-01T02:00", "9999-12-31 23:59", "0001-01-01 00:00"}) {
    schedule_.OTAFESchedule = text;
    fe_->schedulerTick();
  }
  EXPECT_TRUE(standIns_.Commands().empty());
  // An unusable schedule is passed over without a log line, so repeated ticks do not fill the log.
  EXPECT_TRUE(logs_.Messages().empty());
}

TEST_F(FrontendTest, DisplayConfigurationIsRetriedUntilTheDisplayAnswers) {
  // Starts without answering, but its address is already known and can be given to the installer.
  FakeDisplay late(false);
  auto installer = make(std::make_shared<ApiUI>(late.BaseUrl()));
  installer->StartDisplayConfigTask();
  // Waits for a first failure before the display comes up, so the success below is proven to come
  // from a retry.
  ASSERT_TRUE(testing::WaitUntil([&] { return logs_.HasPrefix("UI Config failed: "); }, testing::kPatience));
  ASSERT_TRUE(late.Up());
  // Each step ends one retry pause, until the task has sent both the configuration and the standby
  // request.
  testing::DriveClock(clock_, {"frontend.display_retry"}, 5s, [&] { return installer->Idle(); });
  EXPECT_TRUE(logs_.Has("UI Config success"));
  EXPECT_TRUE(logs_.Has("UI Standby success"));
  EXPECT_EQ(late.RequestsTo("/standby").size(), 1u);
}

TEST(ManageSystemService, StartsOrStopsTheUnit) {
  StandIns standIns;
  testing::LogCapture logs("CONTROL");
  EXPECT_EQ(ManageSystemService("nfc.service", true, logs.log()), std::nullopt);
  EXPECT_EQ(ManageSystemService("nfc.service", false, logs.log()), std::nullopt);
  // From here on the start command fails. It is still recorded, which is why the list below holds
  // three entries, and its exit status comes back as the error.
  standIns.FailWhen("sudo systemctl start");
  EXPECT_EQ(ManageSystemService("nfc.service", true, logs.log()), "exit status 1");
  EXPECT_EQ(standIns.Commands(), (std::vector<std::string>{"sudo systemctl start nfc.service",
                                                           "sudo systemctl stop nfc.service",
                                                           "sudo systemctl start nfc.service"}));
  EXPECT_TRUE(logs.Has("Managing system service nfc.service: stop"));
}

}  // namespace
}  // namespace manless
