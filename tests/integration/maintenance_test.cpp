// Maintenance through the real controller on the bench: the self-update and
// rollback routes of the local API, the resource and indicator reports to the
// cloud log, and the frontend and companion services installed at start-up
// through the recording stand-ins of the system commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "bench_fixture.h"
#include "fake_companion.h"
#include "fake_ota.h"
#include "foundation/build_defaults.h"
#include "foundation/version.h"
#include "stand_ins.h"
#include "test_files.h"

namespace manless::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

void writeFile(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                             fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

bool ownerExecutable(const fs::path& p) {
  std::error_code ec;
  return (fs::status(p, ec).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

// Names in the working folder, for failure messages and leftover checks.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string escapeRegex(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

// The patterns of the frontend's install into `feDir`: both files come from a
// private download folder, go next to their target, are made executable and
// are moved over the target in one step each.
std::vector<std::string> FrontendMoves(const std::string& feDir) {
  const std::string fe = escapeRegex(feDir);
  const std::string tmp = R"(/tmp/manless-fe\.[^/ ]+/)";
  return {
      "sudo mv " + tmp + R"(qvx-frontend\.[^ ]+ )" + fe + R"(/qvx-frontend\.new)",
      "sudo chmod 0755 " + fe + R"(/qvx-frontend\.new)",
      "sudo mv " + fe + R"(/qvx-frontend\.new )" + fe + "/qvx-frontend",
      "sudo mv " + tmp + R"(start\.sh\.[^ ]+ )" + fe + R"(/start\.sh\.new)",
      "sudo chmod 0755 " + fe + R"(/start\.sh\.new)",
      "sudo mv " + fe + R"(/start\.sh\.new )" + fe + R"(/start\.sh)",
  };
}

// The connectivity check answers: the controller counts itself online.
void goOnline(FakeOta& ota, ManlessProcess& proc) {
  ota.SetFile("/generate_204", "", 204);
  proc.SetEnv("MANLESS_CONNECTIVITY_URL", ota.Url("/generate_204"));
}

// ---- self-update and rollback through the local API ----

const char* const kRunning = "running executable 1.33";
const char* const kOffered = "offered executable 1.34.0";
const char* const kPrevious = "previous executable 1.32.2";
const std::string kBackup = std::string("manless_") + kVersion;

class Firmware : public BenchGate {
 protected:
  void SetUp() override {
    BenchGate::SetUp();
    goOnline(ota, *proc);
    // The executable the update replaces, beside the controller's files.
    writeFile(proc->WorkDir() / "manless", kRunning, fs::perms::owner_all);
  }
  void StartGate() {
    Start();
    ASSERT_TRUE(WaitApi()) << proc->Dump();
    ASSERT_TRUE(WaitNfcUnitCommand()) << proc->Dump();
    // Start-up is over; what follows is the route's doing.
    proc->SystemCommands().ClearCommands();
  }
  json PostJson(const std::string& path, const json& body) {
    auto res = Post(path, body.dump());
    if (!res) return json();
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body, nullptr, false);
  }

  FakeOta ota;
};

struct UpdateCase {
  const char* name;
  std::function<void(FakeOta&, const fs::path& work)> arrange;
  std::string executablePath;  // the executable's path on the OTA server
  size_t downloads;            // requests for it
  bool installed;              // the offered executable became "manless"
  std::string message;         // failures: the answer's message starts with it
};

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class FirmwareUpdate : public Firmware, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(FirmwareUpdate, SwapsInOnlyAVerifiedExecutableAndKeepsTheRunningOne) {
  const UpdateCase& c = GetParam();
  const fs::path work = proc->WorkDir();
  c.arrange(ota, work);
  ASSERT_NO_FATAL_FAILURE(StartGate());

  json answer = PostJson("/api/v1/gate/ota", {{"ota_url", ota.Url(FakeOta::kManlessVersionPath)}});
  ASSERT_TRUE(answer.is_object()) << proc->Dump();
  EXPECT_EQ(ota.RequestCount(c.executablePath), c.downloads);

  if (c.installed) {
    EXPECT_EQ(answer["status"], true) << answer.dump();
    EXPECT_EQ(answer["message"], "success");
    EXPECT_EQ(answer["data"]["version"], "1.34.0");
    EXPECT_EQ(ReadFile(work / "manless"), kOffered);
    EXPECT_TRUE(ownerExecutable(work / "manless"));
    // The running executable stays as the backup of its version.
    EXPECT_EQ(ReadFile(work / kBackup), kRunning);
  } else {
    EXPECT_EQ(answer["status"], false) << answer.dump();
    EXPECT_EQ(answer["message"].get<std::string>().rfind(c.message, 0), 0u) << answer.dump();
    EXPECT_EQ(ReadFile(work / "manless"), kRunning);
    EXPECT_TRUE(ownerExecutable(work / "manless"));
    EXPECT_FALSE(fs::exists(work / kBackup));
    EXPECT_FALSE(fs::exists(work / "manless_1.34.0"));
  }
  // No private download is left behind, nothing lands beside the folder.
  for (const auto& name : namesIn(work)) EXPECT_EQ(name.find("download"), std::string::npos) << name;
  EXPECT_FALSE(fs::exists(work.parent_path() / "x"));
  // The swap is the controller's own renaming: no system command runs.
  EXPECT_THAT(proc->SystemCommands().Commands(), IsEmpty());
  EXPECT_TRUE(proc->Running());
}

const std::string kOfferedFile = FakeOta::FilePath("manless", "1.34.0");

INSTANTIATE_TEST_SUITE_P(
    Ota, FirmwareUpdate,
    ::testing::Values(
        UpdateCase{"NewVersion", [](FakeOta& o, const fs::path&) { o.PublishManless("1.34.0", kOffered); },
                   kOfferedFile, 1, true, ""},
        UpdateCase{"CandidateAlreadyPresent",
                   [](FakeOta& o, const fs::path& work) {
                     o.PublishManless("1.34.0", kOffered);
                     writeFile(work / "manless_1.34.0", kOffered);
                   },
                   kOfferedFile, 0, true, ""},
        UpdateCase{"WrongChecksum",
                   [](FakeOta& o, const fs::path&) { o.PublishManless("1.34.0", kOffered, std::string(32, '0')); },
                   kOfferedFile, 1, false, "checksum is not match vmanless_1.34.0"},
        UpdateCase{"UpToDate", [](FakeOta& o, const fs::path&) { o.PublishManless(kVersion, kOffered); },
                   FakeOta::FilePath("manless", kVersion), 0, false, "manless is up to date"},
        UpdateCase{"HostileVersion",
                   [](FakeOta& o, const fs::path&) {
                     o.SetFile("/files/evil", kOffered);
                     o.SetFile(FakeOta::kManlessVersionPath,
                               "../x\n" + o.Url("/files/evil") + "\n" + FakeOta::Md5Hex(kOffered) + "\n");
                   },
                   "/files/evil", 0, false, "offered version \"../x\" refused"}),
    [](const ::testing::TestParamInfo<UpdateCase>& p) { return std::string(p.param.name); });

struct RollbackCase {
  const char* name;
  bool previousPresent;
};

void PrintTo(const RollbackCase& c, std::ostream* os) { *os << c.name; }

class FirmwareRollback : public Firmware, public ::testing::WithParamInterface<RollbackCase> {};

TEST_P(FirmwareRollback, SwapsBackOnlyWhenThePreviousVersionIsThere) {
  const bool present = GetParam().previousPresent;
  const fs::path work = proc->WorkDir();
  const std::string previous = std::string("manless_") + kPreviousVersion;
  if (present) writeFile(work / previous, kPrevious, fs::perms::owner_all);
  ASSERT_NO_FATAL_FAILURE(StartGate());

  auto check = Get("/api/v1/gate/is-rollbackable");
  ASSERT_TRUE(check);
  EXPECT_EQ(json::parse(check->body)["status"], present) << check->body;

  json answer = PostJson("/api/v1/gate/rollback", json::object());
  ASSERT_TRUE(answer.is_object()) << proc->Dump();
  EXPECT_EQ(answer["status"], present) << answer.dump();
  EXPECT_EQ(answer["data"]["rollback_version"], kPreviousVersion);
  if (present) {
    EXPECT_EQ(answer["message"], "rollback successed. restart the app to complete the process");
    EXPECT_EQ(ReadFile(work / "manless"), kPrevious);
    EXPECT_EQ(ReadFile(work / kBackup), kRunning);
  } else {
    EXPECT_EQ(answer["message"],
              "rollback failed. the app version is not changed. error due to: there is no rollback firmware file");
    EXPECT_EQ(ReadFile(work / "manless"), kRunning);
    EXPECT_FALSE(fs::exists(work / kBackup));
  }
  EXPECT_TRUE(ownerExecutable(work / "manless"));
  EXPECT_THAT(proc->SystemCommands().Commands(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Ota, FirmwareRollback,
                         ::testing::Values(RollbackCase{"WithPreviousVersion", true},
                                           RollbackCase{"WithoutPreviousVersion", false}),
                         [](const ::testing::TestParamInfo<RollbackCase>& p) { return std::string(p.param.name); });

// ---- health reports to the cloud log ----

class Health : public BenchGate {
 protected:
  void SetUp() override {
    BenchGate::SetUp();
    goOnline(ota, *proc);
  }
  fs::path ThermalFile() const { return proc->Root() / "sys/class/thermal/thermal_zone0/temp"; }
  // Records of the log bridge with `tag`, in arrival order.
  std::vector<json> Records(const std::string& tag) {
    std::vector<json> out;
    for (const auto& r : cloud->peer().RequestsTo(FakeCloud::kGateLog)) {
      json body = json::parse(r.body, nullptr, false);
      if (!body.is_object() || !body["data"].is_array()) continue;
      for (const auto& rec : body["data"])
        if (rec.value("tag", "") == tag) out.push_back(json{{"gate", body["gate"]}, {"record", rec}});
    }
    return out;
  }

  FakeOta ota;
};

TEST_F(Health, ResourcesAndIndicatorsReachTheCloudLogWithTheirExactTexts) {
  writeFile(ThermalFile(), "47250\n");
  Start();
  ASSERT_TRUE(WaitApi()) << proc->Dump();
  // Resources every 10 s, indicators every 5 s.
  ASSERT_TRUE(WaitUntil([&] { return !Records("RESOURCES").empty() && !Records("INDICATOR").empty(); }, 30s))
      << proc->Dump();

  json resources = Records("RESOURCES")[0];
  EXPECT_EQ(resources["gate"], "G01");
  const std::string text = resources["record"]["message"];
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\{"cpu": \d{1,3}\.\d\d, "memory": \d{1,3}\.\d\d, "temperature": 47\.25\})")))
      << text;
  EXPECT_TRUE(std::regex_match(resources["record"]["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << resources.dump();

  // An idle gate: no loop, no button, arm not at a limit; every device there
  // and the network up.
  json indicator = Records("INDICATOR")[0];
  EXPECT_EQ(indicator["gate"], "G01");
  EXPECT_EQ(indicator["record"]["message"],
            R"({"loop_1":false,"loop_2":false,"payment_reader":true,"qr_reader":true,"printer":true,)"
            R"("button_1":false,"button_2":false,"limit_top":false,"limit_down":false,"network":true})");
}

TEST_F(Health, MissingThermalFileIsAReportedMeasuringErrorNotACrash) {
  ASSERT_FALSE(fs::exists(ThermalFile()));
  Start();
  ASSERT_TRUE(WaitApi()) << proc->Dump();
  ASSERT_GE(WaitLine("[CONTROL]: hardware resource report failed: open " + ThermalFile().string(), 30s), 0)
      << proc->Dump();
  EXPECT_TRUE(Records("RESOURCES").empty());
  EXPECT_TRUE(WaitApi(5s));
}

// ---- frontend and companion services at start-up ----

const char* const kFrontend = "frontend executable 2.1.0";
const char* const kStartScript = "#!/bin/sh\nexec ./qvx-frontend\n";
const char* const kCompanionBinary = "companion executable 1.0.0";

class Services : public BenchGate {
 protected:
  void SetUp() override {
    BenchGate::SetUp();
    proc->SetEnv("MANLESS_OTA_BASE_URL", ota.BaseUrl());
    // The production start-script path, served by the fake on loopback.
    proc->SetEnv("MANLESS_FE_START_SCRIPT_URL", ota.OnThisHost(kDefaultFeStartScriptUrl));
    // The controller itself is up to date.
    ota.PublishManless(kVersion, "same");
    companion = std::make_unique<FakeCompanion>((proc->Root() / "tmp/manless_uds/uds.sock").string());
  }
  void TearDown() override {
    BenchGate::TearDown();
    companion.reset();
  }
  // Recorded command lines that mention `word`, in order.
  std::vector<std::string> CommandsWith(const std::string& word) {
    std::vector<std::string> out;
    for (auto& c : proc->SystemCommands().Commands())
      if (c.find(word) != std::string::npos) out.push_back(c);
    return out;
  }
  static void ExpectMatches(const std::vector<std::string>& got, const std::vector<std::string>& patterns) {
    ASSERT_EQ(got.size(), patterns.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_TRUE(std::regex_match(got[i], std::regex(patterns[i]))) << i << ": " << got[i] << "\n  against "
                                                                     << patterns[i];
  }

  FakeOta ota;
  std::unique_ptr<FakeCompanion> companion;
};

TEST_F(Services, MissingFrontendAndCompanionAreInstalledStartedAndPinged) {
  ota.PublishFrontend("2.1.0", kFrontend);
  ota.SetStartScript(kStartScript);
  ota.PublishCompanion("1.0.0", kCompanionBinary);
  // The frontend version on offer is the one recorded as current: no start-up
  // update, only the installation of the missing service.
  writeFile(proc->WorkDir() / "version_manless.txt", "fe_current_version=\"2.1.0\"\n", fs::perms::owner_read |
                                                                                            fs::perms::owner_write);
  Start();
  ASSERT_TRUE(WaitApi()) << proc->Dump();
  ASSERT_GE(WaitLine("FE binary install: manless FE service installation success, routine closed", 30s), 0)
      << proc->Dump();
  ASSERT_GE(WaitLine("Service 2 install: manless service 2 installation success, routine closed", 30s), 0)
      << proc->Dump();

  const fs::path root = proc->Root();
  const std::string feDir = (root / "home/qvx/Programs/qvx-frontend").string();
  EXPECT_EQ(ReadFile(feDir + "/qvx-frontend"), kFrontend);
  EXPECT_TRUE(ownerExecutable(feDir + "/qvx-frontend"));
  EXPECT_EQ(ReadFile(feDir + "/start.sh"), kStartScript);
  EXPECT_TRUE(ownerExecutable(feDir + "/start.sh"));
  EXPECT_EQ(ReadFile(root / "etc/systemd/system/frontend.service"),
            "[Unit]\n\t\tDescription=Frontend service\n\t\tAfter=multi-user.target\n\t\t\n\t\t[Service]"
            "\n\t\tUser=qvx\n\t\tGroup=qvx\n\t\tWorkingDirectory=/home/qvx/Programs/qvx-frontend/"
            "\n\t\tExecStart=/home/qvx/Programs/qvx-frontend/start.sh\n\t\tRestart=always\n\t\tRestartSec=3"
            "\n\t\t\n\t\t[Install]\n\t\tWantedBy=multi-user.target");
  EXPECT_EQ(proc->SystemCommands().UnitState("frontend.service"), "active");

  // Downloaded into a private folder, made executable under a staging name
  // and moved over the target in one step; then the unit is started.
  std::vector<std::string> want = {"systemctl is-active frontend\\.service"};
  for (auto& c : FrontendMoves(feDir)) want.push_back(c);
  for (const char* c : {"systemctl is-active frontend\\.service", "sudo systemctl enable frontend\\.service",
                        "sudo systemctl restart frontend\\.service", "systemctl is-active frontend\\.service"})
    want.push_back(c);
  ExpectMatches(CommandsWith("frontend"), want);
  // daemon-reload names no unit: it comes right before the enable.
  auto all = proc->SystemCommands().Commands();
  auto enable = std::find(all.begin(), all.end(), "sudo systemctl enable frontend.service");
  ASSERT_NE(enable, all.end());
  EXPECT_NE(std::find(all.begin(), enable, "sudo systemctl daemon-reload"), enable);

  // The companion runs as the user's unit, without sudo.
  const std::string embedded = (root / "home/qvx/Programs/qvx-embedded").string();
  EXPECT_EQ(ReadFile(embedded + "/manless2"), kCompanionBinary);
  EXPECT_TRUE(ownerExecutable(embedded + "/manless2"));
  const std::string unit = ReadFile(root / "home/qvx/.config/systemd/user/manless2.service");
  EXPECT_NE(unit.find("\nExecStart=/home/qvx/Programs/qvx-embedded/manless2\n"), std::string::npos) << unit;
  EXPECT_EQ(CommandsWith("--user"), (std::vector<std::string>{
                                        "systemctl --user is-active manless2.service",
                                        "systemctl --user is-active manless2.service",
                                        "systemctl --user daemon-reload",
                                        "systemctl --user enable manless2.service",
                                        "systemctl --user restart manless2.service",
                                    }));
  ASSERT_FALSE(companion->Requests().empty());
  EXPECT_EQ(json::parse(companion->Requests().back(), nullptr, false).value("command", ""), "ping")
      << companion->Requests().back();
  // No private download is left beside the companion.
  EXPECT_EQ(namesIn(embedded), (std::vector<std::string>{"manless2"}));
}

TEST_F(Services, NewerFrontendIsAppliedAtStartUpBeforeTheGateServes) {
  ota.PublishFrontend("2.1.0", kFrontend);
  ota.SetStartScript(kStartScript);
  writeFile(proc->WorkDir() / "version_manless.txt", "fe_current_version=\"2.0.9\"\n",
            fs::perms::owner_read | fs::perms::owner_write);
  Start();
  ASSERT_TRUE(WaitApi()) << proc->Dump();
  // Start-up waits for the update: it is done once the API answers.
  EXPECT_GE(proc->FindLine("FE startup update: version 2.1.0 applied successfully"), 0) << proc->Dump();
  const std::string feDir = (proc->Root() / "home/qvx/Programs/qvx-frontend").string();
  EXPECT_EQ(ReadFile(feDir + "/qvx-frontend"), kFrontend);
  EXPECT_TRUE(ownerExecutable(feDir + "/qvx-frontend"));
  std::vector<std::string> want = FrontendMoves(feDir);
  want.push_back("sudo systemctl enable frontend\\.service");
  want.push_back("sudo systemctl restart frontend\\.service");
  // The installer then finds the service running.
  want.push_back("systemctl is-active frontend\\.service");
  ExpectMatches(CommandsWith("frontend"), want);
  const std::string versions = ReadFile(proc->WorkDir() / "version_manless.txt");
  EXPECT_NE(versions.find("fe_current_version=\"2.1.0\""), std::string::npos) << versions;
  EXPECT_NE(versions.find("fe_ota_version=\"2.1.0\""), std::string::npos) << versions;
  EXPECT_NE(versions.find(std::string("manless_current_version=\"") + kVersion + "\""), std::string::npos)
      << versions;
}

TEST_F(Services, CompanionThatNeverAnswersLeavesTheGateWorking) {
  using namespace bench;
  ota.PublishCompanion("1.0.0", kCompanionBinary);
  companion->SetSilent(true);
  WireGpio();
  MakeCloud();
  cloud->SetCode(FakeCloud::kCheckLprIn, 111);
  Start();
  ASSERT_TRUE(WaitApi()) << proc->Dump();
  // The companion was installed and asked, and keeps quiet.
  ASSERT_TRUE(companion->WaitForRequests(1, 30s)) << proc->Dump();
  ASSERT_GE(WaitLine("Service 2 install: ping routine failed: ", 10s), 0) << proc->Dump();

  // A vehicle takes a ticket and drives in meanwhile.
  LetStartupEdgesPass();
  ASSERT_GE(Hold(kLoop1, true).line, 0);
  ASSERT_TRUE(cloud->peer().WaitForRequests(FakeCloud::kCheckLprIn, 1, 10s)) << proc->Dump();
  ASSERT_GE(WaitLine("Playing ./media/v2/silahkan_tap_kartu_atau_tekan_tombol_tiket.mp3", 20s), 0) << proc->Dump();
  ASSERT_GE(Press(kTicket).line, 0);
  ASSERT_TRUE(openPulses->WaitPulses(1, 10s)) << proc->Dump();
  EXPECT_EQ(cloud->peer().RequestsTo(FakeCloud::kGateIn).size(), 1u);
  EXPECT_EQ(proc->FindLine("manless service 2 installation success"), -1);
  EXPECT_TRUE(proc->Running());
}

}  // namespace
}  // namespace manless::testing
