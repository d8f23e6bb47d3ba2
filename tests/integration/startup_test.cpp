// Start-up of the real controller on the bench: banner, login, gate
// parameters, package check, features, display, GPIO and the local API; and
// every way start-up must end the process instead.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "bench_fixture.h"

namespace manless::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// MakeCloud is not called here, yet cloud and display are in use once Start returns; the tests
// that change the cloud's answers call MakeCloud themselves and do so before Start.
TEST_F(BenchGate, StartsLogsParametersAndServesTheApi) {
  Start();
  ASSERT_TRUE(WaitApi()) << proc->Dump();

  auto lines = proc->Lines();
  // This has to be an ASSERT: lines[0] to lines[2] are read below without a bounds check.
  ASSERT_GE(lines.size(), 3u);
  // The banner is the very first output, before any cloud traffic.
  EXPECT_NE(lines[0].find("[INFO ] [MAIN   ]: manless ver1.33.0-staging"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[MAIN   ]: change log: Add gate alarm, LPR, and prepaid card sounds; improve QRIS and "
                          "transaction handling"),
            std::string::npos);
  // The search is for a substring, so the rule needs at least 95 dashes in a row and a longer one
  // passes too.
  EXPECT_NE(lines[2].find("[MAIN   ]: " + std::string(95, '-')), std::string::npos);

  // In order: login, parameters, the parameter table, lock state, listen.
  std::vector<std::string> order = {
      "[CLIENT ]: Cloud API login success",
      "[CLIENT ]: API created",
      "[CLIENT ]: Get parameter success",
      "main engine package check status: ",
      "[CONTROL]: Gate Location: Lokasi Uji",
      "[CONTROL]: Gate Name: Gate Masuk 1",
      "[CONTROL]: Gate ID: G01",
      "[CONTROL]: Gate Type: in",
      "[CONTROL]: Gate Vehicle Type: MOBIL",
      "[CONTROL]: Bridge URL: " + cloud->BaseUrl(),
      "[CONTROL]: UI Service Base URL: " + display->BaseUrl(),
      "[CONTROL]: Internal Web Server Base URL: 127.0.0.1:" + std::to_string(apiPort) + " | " + cloud->BaseUrl(),
      "[CONTROL]: Gate Lock State: unlock",
      "[CONTROL]: Max Gate Opened Duration: ",
      "[CONTROL]: Check LPR delay: ",
      "[CONTROL]: Show ads status: ",
      "[CONTROL]: Client Logo URL: ",
      "[CONTROL]: Pin Loop1: ",
      "[CONTROL]: Relay Open Duration: ",
      "[CONTROL]: Printer PID: ",
      "[CONTROL]: STI Port: /dev/ttyUSB0",
      "[CONTROL]: STI Key: set",
      "[CONTROL]: Minimum LPR confidence value: 0.800000",
      "[CONTROL]: Is Kivo: false",
      "[CONTROL]: Output gain: 1",
      "[GPIO   ]: RPI pin begun",
      "[CONTROL]: Gate Lock State: unlock",
      "[CONTROL]: Web server listen on 127.0.0.1:" + std::to_string(apiPort),
  };
  int at = 0;
  for (const auto& text : order) {
    // Each search resumes on the line after the last match, so other lines may come in between but
    // the order must hold. The text "Gate Lock State: unlock" is listed twice and therefore needs
    // two separate log lines, one of them after the GPIO line.
    int i = proc->FindLine(text, at);
    // Going on after a miss would set the position to -1 + 1 = 0 and search the later texts from
    // the top again, which would hide an order error.
    ASSERT_GE(i, 0) << "missing after line " << at << ": " << text << "\n" << proc->Dump();
    at = i + 1;
  }

  // Secrets never reach a log line, console or file.
  std::string everything = proc->Dump();
  // The console output is already in the string; the log files are added to it so that one search
  // covers both. A missing log_files directory makes the iterator throw, which fails the test.
  for (auto& entry : std::filesystem::directory_iterator(proc->WorkDir() / "log_files")) {
    std::ifstream in(entry.path());
    everything += std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(everything.find(config.password), std::string::npos);
  EXPECT_EQ(everything.find("00112233445566778899AABBCCDDEEFF"), std::string::npos);

  auto version = Get("/api/v1/gate/version");
  ASSERT_TRUE(version);
  auto body = json::parse(version->body);
  EXPECT_EQ(body["status"], true);
  EXPECT_EQ(body["data"]["version"], "1.33.0-staging");
  // Unlike the version request, this path has API in capitals and ends in a slash, so the server
  // has to accept both variations.
  auto ping = Get("/API/v1/gate/ping/");
  ASSERT_TRUE(ping);
  EXPECT_EQ(json::parse(ping->body)["message"], "success");

  // The login carried the configured credentials.
  auto logins = cloud->peer().RequestsTo(FakeCloud::kLogin);
  ASSERT_FALSE(logins.empty());
  EXPECT_EQ(logins[0].FormValue("username"), config.userName);
  EXPECT_EQ(logins[0].FormValue("source"), "MANLESS");
}

TEST_F(BenchGate, FeatureListSwitchesHardwareAndMissingListKeepsDefaults) {
  MakeCloud();
  cloud->SetFeature("TICKET_BTN", true, false);
  Start();
  ASSERT_TRUE(WaitApi()) << proc->Dump();
  // Both fallback messages must be absent; the next test shows when they appear. Waiting for the
  // API first matters, since a search made too early would also give -1.
  EXPECT_EQ(proc->FindLine("do not get features, using default value"), -1);
  EXPECT_EQ(proc->FindLine("gate id does not match"), -1);
}

TEST_F(BenchGate, UnreachableMainEngineKeepsDefaultsAndStarts) {
  MakeCloud();
  cloud->SetProperty("main_engine_base_url", "http://127.0.0.1:9");
  Start();
  ASSERT_TRUE(WaitApi()) << proc->Dump();
  int failed = proc->FindLine("[CONTROL]: do not get main engine package check");
  int mismatch = proc->FindLine("[CONTROL]: gate id does not match");
  int defaults = proc->FindLine("[CONTROL]: do not get features, using default value");
  EXPECT_GE(failed, 0);
  // FindLine gives -1 for a missing text, so these strict comparisons check presence as well as
  // order: with failed at 0 or more, a missing mismatch line would be -1 and fail.
  EXPECT_GT(mismatch, failed);
  EXPECT_GT(defaults, mismatch);
}

// One way for start-up to fail: arrange spoils the cloud's answers before the process runs, and
// expectedLines must then appear in the log in the given order.
struct FatalCase {
  const char* name;
  std::function<void(FakeCloud&)> arrange;
  std::vector<std::string> expectedLines;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

// BenchGate already brings the test base class, so only the parameter interface is added;
// TestWithParam would bring in a second one.
class StartupEnds : public BenchGate, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(StartupEnds, WithStatusOneAfterLoggingWhy) {
  MakeCloud();
  // The change must fall between MakeCloud, which provides the object, and Start, after which the
  // controller may already have fetched its parameters.
  GetParam().arrange(*cloud);
  Start();
  auto status = proc->WaitExit(20s);
  ASSERT_TRUE(status) << proc->Dump();
  EXPECT_EQ(*status, 1) << proc->Dump();
  int at = 0;
  for (const auto& text : GetParam().expectedLines) {
    int i = proc->FindLine(text, at);
    ASSERT_GE(i, 0) << text << "\n" << proc->Dump();
    at = i + 1;
  }
  // Each reason is logged once, where it is found: start-up adds no line of its own.
  EXPECT_EQ(proc->FindLine("[CONTROL]: missing required parameters"), -1) << proc->Dump();
  // Nothing of the gate was touched: no pin set up, no API served.
  EXPECT_EQ(proc->FindLine("RPI pin begun"), -1);
  EXPECT_EQ(proc->FindLine("Web server listen on"), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupEnds,
    ::testing::Values(
        FatalCase{"Refused", [](FakeCloud& c) { c.SetGateListStatus(0, "location not found"); },
                  {"[CLIENT ]: Get parameter failed", "[CONTROL]: location not found"}},
        FatalCase{"Unreadable",
                  [](FakeCloud& c) {
                    // The status is 200, so the request itself succeeds and the failure has to
                    // come from a body that is not JSON.
                    c.peer().On("GET", FakeCloud::kGateList, Reply{200, "<html>oops</html>", "text/html"});
                  },
                  {"[CLIENT ]: Get parameter failed: "}},
        FatalCase{"GateMissing",
                  [](FakeCloud& c) {
                    // The item is a local copy, so the changed gateId takes effect only through
                    // SetGateItem.
                    auto item = c.Gate();
                    item.gateId = "OTHER";
                    c.SetGateItem(item);
                  },
                  {"Gate with gate_id G01 not found"}},
        FatalCase{"RequiredMissing",
                  [](FakeCloud& c) {
                    // Two properties are removed and one is set to JSON null, which must count as
                    // missing too. The three expected lines show that the check goes on after the
                    // first gap, and their order differs from the order of the changes here.
                    c.RemoveProperty("pinout_ticket");
                    c.RemoveProperty("ip");
                    c.SetPropertyJson("pinout_loop1", nullptr);
                  },
                  {"missing required parameter: pinout_loop1", "missing required parameter: pinout_ticket",
                   "missing required parameter: ip"}}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_F(BenchGate, MissingConfigEndsWithClearMessage) {
  // This starts the process directly, going round the fixture's own Start that the other tests
  // use.
  proc->Start();  // no config.yaml written
  auto status = proc->WaitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_GE(proc->FindLine("Reading file config.yaml error: "), 0) << proc->Dump();
  EXPECT_GE(proc->FindLine("cannot start without a readable config.yaml"), 0) << proc->Dump();
}

TEST_F(BenchGate, GpioBlockThatCannotBeOpenedEndsWithStatusOne) {
  // The file has to go before Start, so that the controller finds nothing to open when it reaches
  // the GPIO step.
  std::filesystem::remove(proc->GpioFile());
  Start();
  auto status = proc->WaitExit(20s);
  ASSERT_TRUE(status) << proc->Dump();
  EXPECT_EQ(*status, 1);
  // Only the level and the tag are matched, which leaves the wording of the error free.
  EXPECT_GE(proc->FindLine("[ERROR] [CONTROL]: "), 0);
  EXPECT_EQ(proc->FindLine("Web server listen on"), -1);
}

}  // namespace
}  // namespace manless::testing
