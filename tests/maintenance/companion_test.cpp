/*
 * Takes the companion installer through download, unit setup, restart and ping against a fake
 * update server, a fake socket peer and recorded systemctl calls. Tests either call Start and wait
 * for the background work to become idle, or load the offered version with useOfferedVersion and
 * call one step directly. The installer's pauses wait on clock_, so a test has to advance it for
 * the work to go on. Files land under the fixture's root, where the tests read them back.
 */
#include "maintenance/companion.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <set>

#include "fake_companion.h"
#include "fake_ota.h"
#include "maintenance_fixture.h"
#include "stand_ins.h"

namespace manless {
namespace {

using namespace std::chrono_literals;
using testing::FakeCompanion;
using testing::FakeOta;
using testing::ReadFile;
using testing::StandIns;
using testing::WriteFile;

// Compared byte for byte with the written unit file, so the blank at the very end and the absence
// of a final newline count.
const std::string kCompanionUnitText =
    "[Unit]\nDescription=Manless Service 2\nAfter=multi-user.target network.target sound.target\n\n[Service]\n"
    "WorkingDirectory=/home/qvx/Programs/qvx-embedded\nExecStart=/home/qvx/Programs/qvx-embedded/manless2\n"
    "Restart=always\nRestartSec=10\n\n[Install]\nWantedBy=default.target ";

constexpr const char* kBinary = "companion 1.2.0";

class CompanionTest : public testing::MaintenanceTest {
 protected:
  CompanionTest() {
    ota_.PublishCompanion("1.2.0", kBinary);
    uds_ = std::make_shared<UdsLink>(logs_.log(), clock_, socketPath(), 100ms);
    CompanionInstaller::Deps deps;
    deps.log = logs_.log();
    deps.clock = &clock_;
    deps.uds = uds_;
    // This value comes back as gate_type in the ping request that the install test expects.
    deps.gateType = [] { return std::string("out"); };
    deps.limits.lowSpeedWindow = 1s;
    deps.root = root();
    installer_ = std::make_unique<CompanionInstaller>(NewManlessService2(), deps);
  }

  // A failed ASSERT leaves this helper but not the calling test, which then goes on without
  // version info and is reported as failed.
  void useOfferedVersion() {
    auto [info, err] = installer_->getVersion(versionUrl());
    ASSERT_EQ(err, std::nullopt);
    installer_->SetVersionInfo(info);
  }

  // pingRoutine on its own thread with the clock moved on by each pause.
  Result<UdsResponsePayload> pingWhile(const std::function<void(int pings)>& onPing = {}) {
    // pingRoutine blocks in its pauses until the clock moves, so it needs a thread of its own
    // while this one drives the clock.
    auto ping = std::async(std::launch::async, [&] {
      return installer_->pingRoutine(10s, "ping", 0, 0, std::stop_token{});
    });
    // Pings are counted by the line logged at the start of each, so the number includes one that
    // is still waiting for its answer.
    auto pings = [&] { return logs_.Count("Service 2 install: ping routine started"); };
    // Looked at before every step: `onPing` sees each ping before the next.
    testing::DriveClock(clock_, {"companion.ping_retry"}, 10s, [&] {
      if (onPing) onPing(pings());
      return ping.wait_for(0ms) == std::future_status::ready;
    });
    return ping.get();
  }

  std::string versionUrl() const { return ota_.Url(FakeOta::kCompanionVersionPath); }
  std::string socketPath() const { return Rooted("/tmp/manless_uds/uds.sock"); }
  std::filesystem::path binaryDir() const { return Rooted("/home/qvx/Programs/qvx-embedded"); }
  std::filesystem::path binary() const { return binaryDir() / "manless2"; }
  std::filesystem::path unitFile() const { return Rooted("/home/qvx/.config/systemd/user/manless2.service"); }

  StandIns standIns_;
  FakeOta ota_;
  std::shared_ptr<UdsLink> uds_;
  std::unique_ptr<CompanionInstaller> installer_;  // last: its tasks end first
};

TEST_F(CompanionTest, InstalledStartedAndPinged) {
  // The peer exists before the installer starts, so the ping after the restart finds its socket.
  FakeCompanion companion(socketPath());
  EXPECT_EQ(installer_->Start(versionUrl()), "1.2.0");
  // Waiting for either state lets an installer that gave up early go straight to the checks below,
  // instead of using up the whole patience.
  ASSERT_TRUE(testing::WaitUntil([&] { return clock_.Waiting("companion.install_settle") || installer_->Idle(); },
                                 testing::kPatience));
  clock_.Advance(2s);
  ASSERT_TRUE(testing::WaitUntil([&] { return installer_->Idle(); }, testing::kPatience));

  // The exact list also fixes the order: systemd must reload its units before it can enable and
  // restart the one just written.
  EXPECT_EQ(standIns_.Commands(), (std::vector<std::string>{
                                      "systemctl --user is-active manless2.service",
                                      "systemctl --user is-active manless2.service",
                                      "systemctl --user daemon-reload",
                                      "systemctl --user enable manless2.service",
                                      "systemctl --user restart manless2.service",
                                  }));
  EXPECT_EQ(ReadFile(unitFile()), kCompanionUnitText);
  EXPECT_EQ(ReadFile(binary()), kBinary);
  struct stat st {};
  ASSERT_EQ(stat(binary().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Nothing but the executable is left, so the download has no remains beside it.
  EXPECT_EQ(testing::Listing(binaryDir()), std::vector<std::string>{"manless2"});
  EXPECT_EQ(companion.Requests(),
            std::vector<std::string>{
                R"({"command":"ping","data":{"gate_type":"out","hour":0,"minutes":0,"csv_state":""}})"});
  EXPECT_TRUE(logs_.Has("Service 2 install: ping response {Status:true Message:success Data:{Version:1.0.0 "
                        "State:idle CsvState:idle GateType:out}}"));
  EXPECT_TRUE(logs_.Has("Service 2 install: manless service 2 installation success, routine closed"));
}

TEST_F(CompanionTest, RunningCompanionIsLeftAlone) {
  standIns_.SetUnitState("manless2.service", "active");
  useOfferedVersion();
  installer_->Install();
  // Idle without any move of the clock: an active unit ends Install before it starts a task.
  EXPECT_TRUE(installer_->Idle());
  EXPECT_EQ(standIns_.Commands(), std::vector<std::string>{"systemctl --user is-active manless2.service"});
  EXPECT_EQ(ota_.RequestCount(FakeOta::FilePath("manless2", "1.2.0")), 0u);
}

TEST_F(CompanionTest, ShortVersionFileSkipsTheInstaller) {
  // Two lines are too few. Start then returns no version and runs no command.
  ota_.SetFile(FakeOta::kCompanionVersionPath, "1.2.0\nhttp://x/manless2");
  EXPECT_EQ(installer_->Start(versionUrl()), std::nullopt);
  EXPECT_TRUE(logs_.Has("Service 2 install: failed to get manless 2 service installation parameters"));
  EXPECT_TRUE(standIns_.Commands().empty());
}

TEST_F(CompanionTest, CompanionThatNeverAnswersEndsThePingAfterFiveErrors) {
  FakeCompanion companion(socketPath());
  // The peer is there but does not answer, so each ping ends in a read timeout and not in a failed
  // connection.
  companion.SetSilent(true);
  auto [answer, err] = pingWhile();
  EXPECT_EQ(err, "read unix: i/o timeout");
  EXPECT_EQ(logs_.Count("Service 2 install: ping routine failed: read unix: i/o timeout or manless service 2 is not "
                        "running"),
            5);
  EXPECT_TRUE(logs_.Has("Service 2 install: ping routine maximum retry reached, aborting"));
}

TEST_F(CompanionTest, BusyAnswersAreNotCountedAsErrors) {
  FakeCompanion companion(socketPath());
  companion.SetState("busy");
  // The state changes once the seventh ping has started, so at least six answers were busy. That
  // is more than the five errors that would have ended the routine.
  auto [answer, err] = pingWhile([&](int pings) {
    if (pings >= 7) companion.SetState("idle");
  });
  EXPECT_EQ(err, std::nullopt);
  EXPECT_EQ(answer.data.state, "idle");
  EXPECT_GE(logs_.Count("Service 2 install: ping routine manless service 2 state is busy, retrying in 10 second"), 6);
  EXPECT_FALSE(logs_.Has("Service 2 install: ping routine maximum retry reached, aborting"));
}

// An executable that fails the checksum stays in place, however long the
// server keeps failing, until a verified download replaces it.
TEST_F(CompanionTest, MismatchedExecutableStaysUntilAVerifiedDownloadReplacesIt) {
  // Old content under the new version's name, so its checksum does not match the offered one.
  WriteFile(binary(), "companion 1.1.0");
  useOfferedVersion();
  const std::string file = FakeOta::FilePath("manless2", "1.2.0");
  ota_.SetFile(file, "<html>not found</html>", 404);
  std::set<std::string> seen;
  bool published = false;
  auto routine = std::async(std::launch::async, [&] {
    return installer_->downloadServiceRoutine(10s, "normal", std::stop_token{});
  });
  testing::DriveClock(clock_, {"installer.download_retry"}, 10s, [&] {
    // Collects what the file held at each step. A removed or half-written executable would add a
    // third value to the two expected below.
    seen.insert(ReadFile(binary()));
    // The good file appears after two failed requests, so the third succeeds and the count ends at
    // 3.
    if (!published && ota_.RequestCount(file) >= 2) {
      ota_.SetFile(file, kBinary);
      published = true;
    }
    return routine.wait_for(0ms) == std::future_status::ready;
  });
  EXPECT_TRUE(routine.get());
  EXPECT_EQ(ReadFile(binary()), kBinary);
  EXPECT_EQ(seen, (std::set<std::string>{"companion 1.1.0", kBinary}));
  EXPECT_EQ(ota_.RequestCount(file), 3u);
  EXPECT_EQ(testing::Listing(binaryDir()), std::vector<std::string>{"manless2"});
}

TEST_F(CompanionTest, DownloadWithWrongChecksumReplacesNothing) {
  WriteFile(binary(), "companion 1.1.0");
  // The right bytes with the digest of another text: the transfer works and the check after it
  // fails.
  ota_.PublishCompanion("1.2.0", kBinary, FakeOta::Md5Hex("other"));
  useOfferedVersion();
  // One attempt without the retry loop, so the error comes straight back. The listing below shows
  // that the rejected download was removed.
  EXPECT_EQ(installer_->downloadService("force", {}), "manless 2 checksum mismatch");
  EXPECT_EQ(ReadFile(binary()), "companion 1.1.0");
  EXPECT_EQ(testing::Listing(binaryDir()), std::vector<std::string>{"manless2"});
}

}  // namespace
}  // namespace manless
