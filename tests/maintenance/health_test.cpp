/*
 * Runs HealthReporter against a fake cloud, a fake display, a manual clock and temporary files
 * that take the place of the board's readings. The fixture writes those files first and then makes
 * the reporter, because CPU load is measured from that moment on. A test changes an input (a file,
 * an atomic switch or the scripted loop answers), calls the reporter, and checks what reached the
 * fakes, the log and the recorded exit codes. Code that pauses on the clock runs off the test's
 * thread, so that the test can move the time on meanwhile.
 */
#include "maintenance/health.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <future>
#include <nlohmann/json.hpp>

#include "cloud/client.h"
#include "display/icons.h"
#include "display/ui.h"
#include "fake_cloud.h"
#include "fake_display.h"
#include "maintenance_fixture.h"

namespace manless {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloud;
using testing::FakeDisplay;
using testing::WriteFile;

// /proc/meminfo with `usedMiB` of 4000 MiB in use.
std::string meminfo(uint64_t usedMiB) {
  // Free memory is worked out backwards, so that total less free, cached, buffers and reclaimable
  // leaves exactly usedMiB. For 2000 that is 4096000 - 2048000 - 102400 - 51200 - 10240 = 1884160
  // kB free. The numbers are unsigned and the three fixed parts take 160 MiB, so usedMiB must not
  // exceed 3840 or freeKb wraps round.
  const uint64_t totalKb = 4000 * 1024;
  const uint64_t cachedKb = 100 * 1024, buffersKb = 50 * 1024, reclaimKb = 10 * 1024;
  const uint64_t freeKb = totalKb - usedMiB * 1024 - cachedKb - buffersKb - reclaimKb;
  return "MemTotal:       " + std::to_string(totalKb) + " kB\nMemFree:        " + std::to_string(freeKb) +
         " kB\nMemAvailable:   " + std::to_string(freeKb + cachedKb) + " kB\nBuffers:        " +
         std::to_string(buffersKb) + " kB\nCached:         " + std::to_string(cachedKb) +
         " kB\nSwapCached:            0 kB\nSReclaimable:   " + std::to_string(reclaimKb) + " kB\n";
}

class HealthTest : public testing::MaintenanceTest {
 protected:
  HealthTest() {
    InitIcons("http://icons.test");
    // The starting point for CPU load: core 0 has 200 busy ticks out of 1000, core 1 none out of
    // 1000. Only what is added to these counts later shows up as load.
    WriteFile(work() / "stat",
              "cpu  100 0 100 1800 0 0 0 0 0 0\ncpu0 100 0 100 800 0 0 0 0 0 0\ncpu1 0 0 0 1000 0 0 0 0 0 0\n");
    WriteFile(work() / "meminfo", meminfo(2000));
    WriteFile(Rooted("/sys/class/thermal/thermal_zone0/temp"), "999\n");
    // Bridge calls and the client's other calls go to the same fake, so tests tell them apart by
    // request path.
    cloudClient_->SetBridgeBaseUrl(cloud_.BaseUrl());
    // The printer alarm is raised only while this is on;
    // PrinterFeatureOffNeverRaisesThePrinterAlarm turns it off.
    flag_.SetPrinterState(true);
    clock_.SetWallTime(testing::UtcTime(2025, 6, 1, 7, 0, 0));
    health_ = make();
  }

  // The reporter gets plain pointers to fixture members and lambdas that capture the fixture, so
  // it must not outlive them. Call this only once the stat file is written.
  std::unique_ptr<HealthReporter> make() {
    HealthReporter::Deps deps;
    deps.log = logs_.log();
    deps.clock = &clock_;
    deps.executor = &executor_;
    deps.ui = ui_;
    deps.cloud = cloudClient_;
    deps.flag = &flag_;
    deps.gate = [] { return HealthGate{"G01", "Gate Masuk 1", "Lokasi Uji", 3}; };
    deps.thermalFile = Rooted(HealthReporter::kThermalFile);
    deps.checkInternet = [this] { return online_.load(); };
    // Each call uses up one scripted answer, and an empty script means no vehicle. The lock is
    // needed because restartUI asks from another thread.
    deps.vehicleAtLoop1 = [this] {
      std::lock_guard<std::mutex> l(mu_);
      ++vehicleCalls_;
      if (script_.empty()) return false;
      bool v = script_.front();
      script_.pop_front();
      return v;
    };
    deps.printerConnected = [this] { return printer_.load(); };
    // Only records the status and returns, so the reporter's code after the exit call still runs
    // here, unlike in a real process.
    deps.exitProcess = [this](int status) {
      std::lock_guard<std::mutex> l(mu_);
      exits_.push_back(status);
    };
    deps.procStat = (work() / "stat").string();
    deps.procMeminfo = (work() / "meminfo").string();
    return std::make_unique<HealthReporter>(deps);
  }

  std::vector<nlohmann::json> bridgeRecords() {
    std::vector<nlohmann::json> out;
    // parse throws on a body that is not valid JSON, so a malformed record fails the test that
    // reads it.
    for (const auto& r : cloud_.peer().RequestsTo(FakeCloud::kGateLog)) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }
  std::vector<int> exits() const {
    std::lock_guard<std::mutex> l(mu_);
    return exits_;
  }
  // The printer field of the latest indicator request, or an empty string if none was sent, so
  // that a comparison with "false" also fails when nothing was shown.
  std::string shownPrinter() const {
    auto shown = display_.RequestsTo("/indicator");
    return shown.empty() ? "" : shown.back().FormValue("printer");
  }
  int vehicleCalls() const {
    std::lock_guard<std::mutex> l(mu_);
    return vehicleCalls_;
  }

  FakeCloud cloud_;
  FakeDisplay display_;
  std::shared_ptr<ApiUI> ui_ = std::make_shared<ApiUI>(display_.BaseUrl());
  std::shared_ptr<ApiClient> cloudClient_ =
      std::make_shared<ApiClient>(ApiClientConfig{cloud_.BaseUrl(), 5, "gate-user", "gate-secret", 0});
  Flag flag_;
  // Atomic because the reporter may read these switches from its own tasks while a test sets them.
  std::atomic<bool> online_{true};
  std::atomic<bool> printer_{true};
  mutable std::mutex mu_;
  std::deque<bool> script_;
  int vehicleCalls_ = 0;
  std::vector<int> exits_;
  std::unique_ptr<HealthReporter> health_;  // last: its tasks end first
};

// Core 0 goes from 200 busy of 1000 ticks to 300 of 1200, which is 100 of 200 or 50%; core 1 adds
// 100 idle ticks, 0%. Their mean is the 25.00 expected. The combined "cpu" line would give 200 of
// 400, 50%, so the test also pins down that load is averaged over the cores. A raw temperature of
// 999 is 0.999 degrees, printed as 1.00, so the fraction must survive until the rounding.
TEST_F(HealthTest, ResourceReportCarriesCpuMemoryAndTemperature) {
  // Since the reporter was made: core 0 busy half the time, core 1 idle.
  WriteFile(work() / "stat",
            "cpu  200 0 200 2000 0 0 0 0 0 0\ncpu0 150 0 150 900 0 0 0 0 0 0\ncpu1 0 0 0 1100 0 0 0 0 0 0\n");
  ASSERT_EQ(health_->sendHardwareResource(), std::nullopt);
  auto records = bridgeRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], nlohmann::json::parse(R"({"gate":"G01","data":[{"tag":"RESOURCES",
      "timestamp":"2025-06-01 07:00:00",
      "message":"{\"cpu\": 25.00, \"memory\": 50.00, \"temperature\": 1.00}"}]})"));
}

TEST_F(HealthTest, MeasuringAndNetworkFaultsAreReportedAndNothingIsSent) {
  struct Case {
    std::function<void()> arrange;
    std::string errorStart;
  };
  const std::string thermal = Rooted("/sys/class/thermal/thermal_zone0/temp");
  for (const Case& c : std::vector<Case>{
           {[&] { std::filesystem::remove(thermal); }, "open " + thermal},
           {[&] { WriteFile(thermal, "hot\n"); }, "invalid temperature value: hot"},
           {[&] { std::filesystem::remove(work() / "meminfo"); }, "open "},
           {[&] { online_ = false; }, "no internet connection"},
       }) {
    // Every input is made good again before each case, so that the fault arranged next is the only
    // one and the error can be put down to it.
    WriteFile(thermal, "45000\n");
    WriteFile(work() / "meminfo", meminfo(1000));
    online_ = true;
    c.arrange();
    Error err = health_->sendHardwareResource();
    ASSERT_TRUE(err.has_value()) << c.errorStart;
    // rfind with position 0 can match only at the start, which makes this a prefix test; the rest
    // of the message may vary.
    EXPECT_EQ(err->rfind(c.errorStart, 0), 0u) << *err;
  }
  EXPECT_TRUE(bridgeRecords().empty());
}

TEST_F(HealthTest, ResourcesAreSentEveryTenSeconds) {
  health_->loggerHandlerRoutine();
  EXPECT_TRUE(logs_.Has("Logger server begin"));
  auto reports = [&] { return static_cast<int>(cloud_.peer().RequestsTo(FakeCloud::kGateLog).size()); };
  // Two steps for two reports show that the routine waits before its first report: one sent at
  // once would need a single step. A period longer than 10 seconds would need more than two.
  int steps = testing::DriveClock(clock_, {"health.resources"}, 10s, [&] { return reports() >= 2; });
  EXPECT_EQ(steps, 2);
}

// Online the indicators go to the display and the cloud's log; offline to the
// display alone.
TEST_F(HealthTest, IndicatorsReachTheDisplayAndWhenOnlineTheCloud) {
  struct Case {
    const char* name;
    bool online;
    bool qrScanner;
    // The display names these differently: the help button is button_2 and the ticket button
    // button_1, while limit down is limit_bottom there but limit_down in the cloud record.
    std::array<bool, 6> levels;  // loop 1, loop 2, help button, ticket button, limit top, limit down
    std::string shown;
    std::string sent;  // the cloud record's message; "" for none
  };
  const Case cases[] = {
      {"online", true, true, {true, true, true, false, true, false},
       "[indicator] button_1=false button_2=true limit_bottom=false limit_top=true loop_1=true loop_2=true "
       "network=true payment_reader=true printer=true qr_reader=true version=",
       R"({"loop_1":true,"loop_2":true,"payment_reader":true,"qr_reader":true,"printer":true,)"
       R"("button_1":false,"button_2":true,"limit_top":true,"limit_down":false,"network":true})"},
      {"offline", false, false, {false, false, false, true, false, true},
       "[indicator] button_1=true button_2=false limit_bottom=true limit_top=false loop_1=false loop_2=false "
       "network=false payment_reader=true printer=true qr_reader=false version=",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both fakes keep their requests from case to case; without clearing, the counts below would
    // include the earlier case.
    display_.ClearRequests();
    cloud_.peer().ClearRequests();
    online_ = c.online;
    flag_.SetQRScannerState(c.qrScanner);
    const auto& l = c.levels;
    health_->indicatorHandler(l[0], l[1], l[2], l[3], l[4], l[5]);
    auto shown = display_.RequestsTo("/indicator");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(FakeDisplay::Render(shown[0]), c.shown);
    auto records = bridgeRecords();
    if (c.sent.empty()) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["data"][0]["tag"], "INDICATOR");
    // The message is a string holding JSON, not a nested object, so key order and spacing must
    // match exactly.
    EXPECT_EQ(records[0]["data"][0]["message"], c.sent);
  }
}

// A missing printer is still shown as false on the display, but with the feature off there is no
// alert, no call for help and no exit.
TEST_F(HealthTest, PrinterFeatureOffNeverRaisesThePrinterAlarm) {
  flag_.SetPrinterState(false);
  printer_ = false;
  health_->indicatorHandler(false, false, false, false, false, false);
  EXPECT_EQ(shownPrinter(), "false");
  EXPECT_TRUE(display_.RequestsTo("/alert").empty());
  EXPECT_TRUE(cloud_.peer().RequestsTo(FakeCloud::kAskHelp).empty());
  EXPECT_TRUE(exits().empty());
}

TEST_F(HealthTest, DisconnectedPrinterCallsAnOperatorThenEndsTheProcess) {
  printer_ = false;
  // The handler blocks in its pause before exiting, so it runs on a second thread while this one
  // checks that no exit has happened yet and then ends the pause.
  auto handler = std::async(std::launch::async, [&] { health_->indicatorHandler(true, false, false, false, false, true); });
  ASSERT_TRUE(clock_.AwaitWait("health.exit_pause", testing::kPatience));
  EXPECT_TRUE(exits().empty());
  clock_.Advance(100ms);
  handler.get();
  EXPECT_EQ(exits(), std::vector<int>{1});

  // Most levels passed in were false, yet everything but the printer shows as true: on this path
  // the display does not get the measured levels. The cloud gets no indicator record either,
  // although it is online.
  EXPECT_EQ(FakeDisplay::Render(display_.RequestsTo("/indicator").at(0)),
            "[indicator] button_1=true button_2=true limit_bottom=true limit_top=true loop_1=true loop_2=true "
            "network=true payment_reader=true printer=false qr_reader=true version=");
  EXPECT_EQ(FakeDisplay::Render(display_.RequestsTo("/alert").at(0)),
            "[alert 714] Printer tidak terhubung (PrinterTidakTerhubung.svg)");
  auto help = cloud_.peer().RequestsTo(FakeCloud::kAskHelp);
  ASSERT_EQ(help.size(), 1u);
  EXPECT_EQ(help[0].FormValue("type"), "emergency_printerdisconnected");
  EXPECT_EQ(help[0].FormValue("title"), "Printer tidak terhubung pada Gate Masuk 1 Lokasi Uji");
  EXPECT_EQ(help[0].FormValue("message"), "Segera lakukan pengecekan pada Gate Masuk 1 Lokasi Uji");
  EXPECT_EQ(help[0].FormValue("lpr_data"), "");
  EXPECT_EQ(help[0].FormValue("date"), "2025-06-01 07:00:00");
  EXPECT_TRUE(logs_.Has("printer disconnected"));
  EXPECT_TRUE(logs_.Has("Help sent. ask type: emergency_printerdisconnected success"));
  EXPECT_TRUE(bridgeRecords().empty());
}

TEST_F(HealthTest, RefusedHelpRequestKeepsTheGateRunning) {
  printer_ = false;
  cloud_.SetCode(FakeCloud::kAskHelp, 500);
  // Called directly, with no second thread: when the help request is refused the handler returns
  // without the exit pause. The alert is still shown.
  health_->indicatorHandler(false, false, false, false, false, false);
  EXPECT_TRUE(exits().empty());
  EXPECT_TRUE(logs_.Has("Help sent. ask type: emergency_printerdisconnected"));
  EXPECT_EQ(display_.RequestsTo("/alert").size(), 1u);
}

// The limit is strict: 900 MiB leaves the frontend alone, 901 restarts it. A vehicle seen before
// or after the delay cancels the restart; one seen only after the restart just keeps the standby
// screen from being shown.
TEST_F(HealthTest, FrontendRestartNeedsHighMemoryAndAnEmptyLoop) {
  struct Case {
    uint64_t usedMiB;
    std::deque<bool> vehicle;  // answers in order: before, after the delay, after the restart
    bool restart;
    bool standby;
  };
  for (const Case& c : std::vector<Case>{
           {900, {}, false, false},
           {901, {}, true, true},
           {901, {true}, false, false},
           {901, {false, true}, false, false},
           {901, {false, false, true}, true, false},
       }) {
    WriteFile(work() / "meminfo", meminfo(c.usedMiB));
    display_.ClearRequests();
    {
      std::lock_guard<std::mutex> l(mu_);
      script_ = c.vehicle;
      vehicleCalls_ = 0;
    }
    auto run = std::async(std::launch::async, [&] { health_->restartUI(); });
    // Each 10 second step outlasts the 3 second delay set in the gate. Cases that stop early take
    // fewer steps, as the drive ends once the call has returned.
    testing::DriveClock(clock_, {"health.restart_delay", "health.restart_settle"}, 10s,
                        [&] { return run.wait_for(0ms) == std::future_status::ready; });
    run.get();
    const std::string where = std::to_string(c.usedMiB) + " MiB, " + std::to_string(c.vehicle.size()) + " answers";
    EXPECT_EQ(display_.RequestsTo("/restart-service").size(), c.restart ? 1u : 0u) << where;
    EXPECT_EQ(display_.RequestsTo("/standby").size(), c.standby ? 1u : 0u) << where;
  }
  EXPECT_TRUE(logs_.Has("System used memory: 900 MB"));
  EXPECT_TRUE(logs_.Has("System memory usage too high: 901 MB. Try to restart frontend system"));
  EXPECT_TRUE(logs_.Has("wait for 3 seconds"));
}

// The fixture's 2000 MiB is over the limit, so one run reaches the delay and stays there, as the
// clock is never moved. Both runs log the memory check before the other is dropped. The two
// conditions are awaited together because either may come true first.
TEST_F(HealthTest, SecondResetWhileARestartWaitsIsDropped) {
  health_->StartRestartUI();
  health_->StartRestartUI();
  EXPECT_TRUE(testing::WaitUntil([&] {
    return logs_.Has("another restart UI process is running, skip this") && clock_.Waiting("health.restart_delay");
  }, testing::kPatience));
  EXPECT_EQ(logs_.Count("UI memory check"), 2);
  EXPECT_EQ(logs_.Count("another restart UI process is running, skip this"), 1);
}

}  // namespace
}  // namespace manless
