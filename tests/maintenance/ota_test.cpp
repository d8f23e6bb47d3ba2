/*
 * Drives the firmware updater against a fake download server and a temporary work folder, and
 * checks what it returns, logs, requests and leaves on disk. An offer is a version file of three
 * lines: version, download URL and MD5. A good offer becomes a candidate file, which is then
 * swapped in while the running file is kept under a backup name. Failures come back as exact error
 * texts. The startup tests add a manual clock, a fake display and a recorded exit, so the path
 * that ends the process can run inside a test.
 */
#include "maintenance/ota.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "display/icons.h"
#include "display/ui.h"
#include "fake_display.h"
#include "fake_ota.h"
#include "foundation/version.h"
#include "maintenance_fixture.h"
#include "server/api_server.h"

namespace manless {
namespace {

using namespace std::chrono_literals;
using testing::FakeDisplay;
using testing::FakeOta;
using testing::Listing;
using testing::ReadFile;
using testing::WriteFile;

constexpr const char* kOld = "running executable";
constexpr const char* kNew = "new executable 1.34.0";
// The backup carries the version being replaced, not the new one, so it follows kVersion when that
// changes.
const std::string kBackup = std::string("manless_") + kVersion;

// Starts each test with a work folder holding just an executable "manless" with the old content,
// so a full folder listing shows any file the updater added or left.
class OtaTest : public testing::MaintenanceTest {
 protected:
  OtaTest() {
    WriteFile(work() / "manless", kOld);
    std::filesystem::permissions(work() / "manless", std::filesystem::perms::owner_all);
    FirmwareUpdater::Options options;
    options.workDir = work();
    // Bounds the stalled-transfer test: a download that makes no progress is given up after about
    // a second instead of a longer default.
    options.limits.lowSpeedWindow = 1s;
    // The online check is a callback that reads online_ at call time, so a test can go offline
    // after the updater is built.
    updater_ = std::make_unique<FirmwareUpdater>(logs_.log(), [this] { return online_.load(); }, options);
  }

  std::string versionUrl() const { return ota_.Url(FakeOta::kManlessVersionPath); }
  // Gives the path only, as the fake server's request log and Stall use paths; wrap it in
  // ota_.Url() where a full address is needed.
  std::string fileUrlPath() const { return FakeOta::FilePath("manless", "1.34.0"); }

  FakeOta ota_;
  std::atomic<bool> online_{true};
  // Declared last, so it is destroyed first, while the online_ flag its callback reads still
  // exists.
  std::unique_ptr<FirmwareUpdater> updater_;
};

// Having nothing to do is reported through err, not as a success, and costs a single request for
// the version file.
TEST_F(OtaTest, UpToDateDownloadsNothing) {
  ota_.PublishManless(kVersion, "same");
  auto [version, err] = updater_->firmwareUpdate(versionUrl());
  EXPECT_EQ(err, "manless is up to date");
  EXPECT_EQ(ota_.Requests(), std::vector<std::string>{FakeOta::kManlessVersionPath});
  EXPECT_EQ(Listing(work()), std::vector<std::string>{"manless"});
}

TEST_F(OtaTest, VersionFileFailuresAndOfflineGateFailEarly) {
  // Two lines without the checksum line count as no version at all, with the same error as a
  // missing file.
  ota_.SetFile(FakeOta::kManlessVersionPath, "1.34.0\nhttp://x/manless");
  EXPECT_EQ(updater_->firmwareUpdate(versionUrl()).err, "do not get manless latest version");
  EXPECT_EQ(updater_->firmwareUpdate(ota_.Url("/nowhere")).err, "do not get manless latest version");
  online_ = false;
  // The two calls above did reach the server; without clearing them the empty check below could
  // not show that the offline call sent nothing.
  ota_.ClearRequests();
  EXPECT_EQ(updater_->firmwareUpdate(versionUrl()).err, "no internet connection");
  EXPECT_TRUE(ota_.Requests().empty());
}

TEST_F(OtaTest, NewVersionIsVerifiedAndSwappedInKeepingTheBackup) {
  ota_.PublishManless("1.34.0", kNew);
  auto [version, err] = updater_->firmwareUpdate(versionUrl());
  ASSERT_EQ(err, std::nullopt);
  EXPECT_EQ(version, "1.34.0");
  EXPECT_EQ(ReadFile(work() / "manless"), kNew);
  // The downloaded file must be given its execute permission, or the next start of the program
  // would fail.
  EXPECT_TRUE(testing::IsExecutable(work() / "manless"));
  EXPECT_EQ(ReadFile(work() / kBackup), kOld);
  // No private download file is left behind.
  EXPECT_EQ(Listing(work()), (std::vector<std::string>{"manless", kBackup}));
  EXPECT_TRUE(logs_.Has("MD5 chekcsum match"));
  EXPECT_TRUE(logs_.Has("Renaming manless to " + kBackup + " and manless_1.34.0 to manless"));
}

TEST_F(OtaTest, DownloadsCutShortByACrashAreRemoved) {
  // Used twice, because the first clean-up removes the files again. One is empty and one is not,
  // as the size plays no part: the name decides, here a six-character ending, while ".x" is kept.
  auto leftovers = [&] {
    WriteFile(work() / ".manless_download.Ab12Cd", "half a download");
    WriteFile(work() / ".manless_download.Qw34Er", "");
  };
  leftovers();
  // Not made by a download: a name of another form, and a candidate.
  WriteFile(work() / ".manless_download.x", "kept");
  WriteFile(work() / "manless_1.30.0", "kept");
  // In byte order, as Listing returns it: the dot sorts before letters, and "manless" before the
  // longer names that start with it.
  const std::vector<std::string> kept = {".manless_download.x", "manless", "manless_1.30.0"};

  updater_->RemoveLeftovers();  // at start
  EXPECT_EQ(Listing(work()), kept);
  EXPECT_TRUE(logs_.Has("Firmware install: removed leftover download " + (work() / ".manless_download.Ab12Cd").string()));

  // And before the next download.
  leftovers();
  ota_.PublishManless("1.34.0", kNew);
  ASSERT_EQ(updater_->firmwareUpdate(versionUrl()).err, std::nullopt);
  // An older candidate survives an update to another version. The list expects the backup after
  // manless_1.30.0, so kVersion has to sort after 1.30.0.
  EXPECT_EQ(Listing(work()), (std::vector<std::string>{".manless_download.x", "manless", "manless_1.30.0", kBackup}));
  EXPECT_EQ(ReadFile(work() / "manless"), kNew);
}

TEST_F(OtaTest, WrongChecksumLeavesEverythingAsItWas) {
  // The third argument replaces the published checksum, so the file arrives whole but its MD5
  // differs from the offer.
  ota_.PublishManless("1.34.0", kNew, FakeOta::Md5Hex("something else"));
  auto [version, err] = updater_->firmwareUpdate(versionUrl());
  EXPECT_EQ(err, "checksum is not match vmanless_1.34.0");
  EXPECT_EQ(ReadFile(work() / "manless"), kOld);
  // Neither the rejected download nor a backup is left: the check comes before the first rename.
  EXPECT_EQ(Listing(work()), std::vector<std::string>{"manless"});
  EXPECT_TRUE(logs_.Has("MD5 checksum missmatch!"));
}

// The checksum text is compared as it stands: 32 hex digits plus a carriage return make 33
// characters and match nothing.
TEST_F(OtaTest, ChecksumWithTrailingCarriageReturnDoesNotMatch) {
  ota_.PublishManless("1.34.0", kNew, FakeOta::Md5Hex(kNew) + "\r");
  EXPECT_EQ(updater_->firmwareUpdate(versionUrl()).err, "checksum is not match vmanless_1.34.0");
  EXPECT_EQ(ReadFile(work() / "manless"), kOld);
}

// A file already named manless_<version> with the right MD5 takes the place of the download, so
// the server sees no request for it.
TEST_F(OtaTest, CandidateAlreadyPresentIsInstalledWithoutDownload) {
  ota_.PublishManless("1.34.0", kNew);
  WriteFile(work() / "manless_1.34.0", kNew);
  auto [version, err] = updater_->firmwareUpdate(versionUrl());
  ASSERT_EQ(err, std::nullopt);
  EXPECT_EQ(ota_.RequestCount(fileUrlPath()), 0u);
  EXPECT_EQ(ReadFile(work() / "manless"), kNew);
  // The test writes the candidate without setting permissions; the updater has to do it on this
  // path too.
  EXPECT_TRUE(testing::IsExecutable(work() / "manless"));
  EXPECT_EQ(ReadFile(work() / kBackup), kOld);
  EXPECT_TRUE(logs_.Has("local file is exist and MD5 chekcsum is match"));
}

// A bad candidate costs one failed update: it is deleted and the call ends with an error. With the
// file gone, the next call can download afresh.
TEST_F(OtaTest, CorruptCandidateIsDeletedWithoutDownload) {
  ota_.PublishManless("1.34.0", kNew);
  WriteFile(work() / "manless_1.34.0", "half a file");
  EXPECT_EQ(updater_->firmwareUpdate(versionUrl()).err, "file checksum is not match");
  EXPECT_EQ(ota_.RequestCount(fileUrlPath()), 0u);
  EXPECT_EQ(Listing(work()), std::vector<std::string>{"manless"});
  EXPECT_TRUE(logs_.Has("local file is exist but corrupt, delete the file"));
}

TEST_F(OtaTest, HostileOfferedVersionIsRefusedBeforeAnyDownload) {
  // The version becomes part of a file name, so path separators, "..", control characters and an
  // empty text must be refused. The NUL case needs its length of 6 (1 . 3 4 NUL x), or the string
  // would end at "1.34".
  for (std::string version : {std::string("../../etc/cron.d/x"), std::string("a/b"), std::string(".."),
                              std::string("1.34.0\r"), std::string("1.\x01"), std::string("1.34\0x", 6),
                              std::string()}) {
    ota_.ClearRequests();
    // The rest of the offer is valid, with a URL that is served and a matching MD5, so the version
    // text alone can cause the refusal.
    ota_.SetFile(FakeOta::kManlessVersionPath, version + "\n" + ota_.Url(fileUrlPath()) + "\n" +
                                                    FakeOta::Md5Hex(kNew) + "\n");
    ota_.SetFile(fileUrlPath(), kNew);
    auto [got, err] = updater_->firmwareUpdate(versionUrl());
    ASSERT_TRUE(err.has_value());
    EXPECT_THAT(*err, ::testing::HasSubstr("refused")) << *err;
    // One request means the refusal came after reading the version file and before fetching the
    // firmware.
    EXPECT_EQ(ota_.Requests(), std::vector<std::string>{FakeOta::kManlessVersionPath});
    EXPECT_EQ(Listing(work()), std::vector<std::string>{"manless"});
    EXPECT_EQ(ReadFile(work() / "manless"), kOld);
  }
}

TEST_F(OtaTest, StallingTransferIsAbortedAsAFailedDownload) {
  ota_.PublishManless("1.34.0", kNew);
  ota_.Stall(fileUrlPath(), 64);
  auto [version, err] = updater_->firmwareUpdate(versionUrl());
  EXPECT_EQ(err, "fail to download vmanless_1.34.0");
  EXPECT_EQ(ReadFile(work() / "manless"), kOld);
  EXPECT_EQ(Listing(work()), std::vector<std::string>{"manless"});
  // Matched by its start only, since the transfer library's message goes on after these words.
  EXPECT_TRUE(logs_.HasPrefix("firmware download failed: Operation too slow"));
}

TEST_F(OtaTest, FailedSwapNeverRemovesTheRunningExecutable) {
  // Called directly with a source that does not exist, to reach a failing rename that a checked
  // candidate would not give. Whatever was moved by then, the old content must be back under its
  // own name.
  Error err = updater_->renameFirmware((work() / "missing").string(), (work() / "manless").string(),
                                       (work() / kBackup).string());
  EXPECT_TRUE(err.has_value());
  EXPECT_EQ(ReadFile(work() / "manless"), kOld);
}

TEST_F(OtaTest, RollbackNeedsThePreviousVersionsFile) {
  auto [rollbackable, err] = updater_->isRollbackable();
  EXPECT_FALSE(rollbackable);
  RollbackResult none = updater_->rollbackFirmware();
  // The version fields are filled in even when the rollback fails, so the caller can tell which
  // file was looked for.
  EXPECT_EQ(none.err, "there is no rollback firmware file");
  EXPECT_EQ(none.rollbackVersion, "1.32.2");
  EXPECT_EQ(none.replacedVersion, kVersion);
  EXPECT_EQ(ReadFile(work() / "manless"), kOld);

  WriteFile(work() / "manless_1.32.2", "previous executable");
  EXPECT_TRUE(updater_->isRollbackable().value);
  RollbackResult done = updater_->rollbackFirmware();
  EXPECT_EQ(done.err, std::nullopt);
  EXPECT_EQ(ReadFile(work() / "manless"), "previous executable");
  // Rolling back keeps the replaced executable as a backup, just as an update does, and the older
  // file is renamed rather than copied, so its old name is gone.
  EXPECT_EQ(ReadFile(work() / kBackup), kOld);
  EXPECT_FALSE(std::filesystem::exists(work() / "manless_1.32.2"));
}

TEST_F(OtaTest, RoutesCallTheUpdater) {
  ApiServer server;
  RegisterFirmwareRoutes(server, *updater_);
  ota_.PublishManless(kVersion, "same");
  // The server's callbacks are called directly; no HTTP request is made.
  auto [version, err] = server.onFirmwareUpdateHandler({.OtaURL = versionUrl()});
  EXPECT_EQ(err, "manless is up to date");
  EXPECT_FALSE(server.onIsRollbackableHandler().value);
  auto [rollback, rollbackErr] = server.onRollbackHandler();
  EXPECT_EQ(rollbackErr, "there is no rollback firmware file");
  EXPECT_EQ(rollback.RollbackVersion, "1.32.2");
}

// Adds the startup check. Its exit callback only records the status, so CheckAtStartup returns
// here where the real process would end.
class OtaStartupTest : public OtaTest {
 protected:
  OtaStartupTest() { InitIcons("http://icons.test"); }

  std::optional<std::string> check() {
    return updater_->CheckAtStartup(versionUrl(), &ui_, clock_, [this](int status) { exits_.push_back(status); });
  }

  FakeDisplay display_;
  // Must follow display_, whose address it needs when it is constructed.
  ApiUI ui_{display_.BaseUrl()};
  std::vector<int> exits_;
};

TEST_F(OtaStartupTest, SkippedInTheThreeOClockHour) {
  ota_.PublishManless("1.34.0", kNew);
  // 03:30 falls in the skipped hour; the other tests run the check at 02:59 and 04:00, just
  // outside it.
  clock_.SetWallTime(testing::UtcTime(2025, 6, 1, 3, 30));
  EXPECT_EQ(check(), std::nullopt);
  EXPECT_TRUE(ota_.Requests().empty());
  EXPECT_TRUE(exits_.empty());
  EXPECT_FALSE(logs_.Has("Checking The OTA Update"));
}

TEST_F(OtaStartupTest, UpToDateOrUnreachableContinuesTheStart) {
  clock_.SetWallTime(testing::UtcTime(2025, 6, 1, 4, 0));
  // Nothing is published yet, so no version is returned. Once the version file is there, the same
  // call returns the current version; neither case ends the process or touches the display.
  EXPECT_EQ(check(), std::nullopt);
  EXPECT_TRUE(logs_.Has("do not get manless latest version"));
  ota_.PublishManless(kVersion, "same");
  EXPECT_EQ(check(), kVersion);
  EXPECT_TRUE(logs_.Has("Manless is up to date"));
  EXPECT_TRUE(exits_.empty());
  EXPECT_TRUE(display_.Requests().empty());
}

TEST_F(OtaStartupTest, UpdateTellsTheDriverAndEndsTheProcess) {
  clock_.SetWallTime(testing::UtcTime(2025, 6, 1, 2, 59));
  ota_.PublishManless("1.34.0", kNew);
  EXPECT_EQ(check(), "1.34.0");
  // The status is 1 after a successful update as well as after a failed one, so it does not tell
  // the two apart.
  EXPECT_EQ(exits_, std::vector<int>{1});
  EXPECT_EQ(ReadFile(work() / "manless"), kNew);
  EXPECT_EQ(display_.Timeline(), (std::vector<std::string>{"[standby]",
                                                          "[wait] Mengunduh pembaruan sistem, mohon tunggu...",
                                                          "[alert] System Update (SystemUpdate.svg)"}));
}

TEST_F(OtaStartupTest, FailedUpdateShowsAlert914AndEndsTheProcess) {
  clock_.SetWallTime(testing::UtcTime(2025, 6, 1, 12, 0));
  ota_.PublishManless("1.34.0", kNew, FakeOta::Md5Hex("other"));
  // The offered version is returned although it was not installed; the log and the display carry
  // the failure.
  EXPECT_EQ(check(), "1.34.0");
  EXPECT_EQ(exits_, std::vector<int>{1});
  EXPECT_EQ(ReadFile(work() / "manless"), kOld);
  EXPECT_TRUE(logs_.Has("checksum is not match vmanless_1.34.0"));
  auto last = display_.LastScreen();
  ASSERT_TRUE(last.has_value());
  EXPECT_THAT(FakeDisplay::Render(*last), ::testing::HasSubstr("[alert 914] Pembaruan sistem gagal"));
}

}  // namespace
}  // namespace manless
