#include "controller_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "display/icons.h"
#include "gpio/gpio_block.h"
#include "peripherals/audio/prompts.h"
#include "peripherals/audio/recording_sink.h"
#include "peripherals/usb/usb_bus.h"

namespace manless::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The working directory of the tests: every prompt file under ./media, and
// the log folders of the components that write into ./log_files.
class ControllerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    InitIcons("http://icons.test");
    dir_ = std::make_unique<TempDir>();
    const std::string& d = dir_->path();
    fs::create_directories(d + "/media/v2");
    fs::create_directories(d + "/media/lpr-characters");
    // A 20 ms tone at 44.1 kHz stereo, the only format the prompt player plays.
    const std::string tone = MakeToneMp3(d, "tone", 44100, 2, 0.02, 440);
    // Prompt paths are relative to the working directory and substr(2) drops the leading "./":
    // "./media/v2/x.mp3" is copied to d + "/media/v2/x.mp3". copy_file creates no folders and
    // throws if the target exists, so the folders are made first and a path must not be listed
    // twice.
    for (const char* file : prompts::kAll) fs::copy_file(tone, d + "/" + std::string(file).substr(2));
    for (char c : std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"))
      fs::copy_file(tone, d + "/" + prompts::LprCharacterFile(c).substr(2));
    oldCwd_ = fs::current_path();
    fs::current_path(d);
  }
  void TearDown() override {
    std::error_code ec;
    // Leave the directory before its TempDir is released. The error_code overload keeps a failed
    // change from throwing out of the tear-down.
    fs::current_path(oldCwd_, ec);
    dir_.reset();
  }

 private:
  std::unique_ptr<TempDir> dir_;
  fs::path oldCwd_;
};

// The initializer runs before main, which registers the environment ahead of the test run.
// GoogleTest takes ownership and deletes it, hence the bare new.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ControllerEnvironment);

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// lpr_data is JSON text inside a string, not a nested object, so a reader has to parse it a second
// time. The plate and the detected flag appear both there and beside it, with equal values.
std::string LprBody(const LprAnswer& a) {
  nlohmann::json lpr = {{"detected", a.detected}, {"plate_number", a.plate}, {"confidence", a.confidence}};
  nlohmann::json data = {{"transaction_id", a.trx},
                         {"plate_number", a.plate},
                         {"lpr_data", lpr.dump()},
                         {"member_name", ""},
                         {"image", {{"license_plate", "lp.jpg"}, {"vehicle", "vh.jpg"}, {"face", "fc.jpg"}}},
                         {"lpr_detected", a.detected},
                         {"is_member", a.member},
                         {"is_membership", a.membership}};
  nlohmann::json j = {{"code", a.code}, {"status", 1}, {"message", "ok"}, {"data", data}};
  return j.dump();
}

// The code goes into the body only; the HTTP status is chosen by whoever wraps this in a Reply.
// Any code but 200 gives status 0 and null data, and ticketId is then ignored.
std::string GateInBody(int code, const std::string& ticketId) {
  if (code != 200) {
    nlohmann::json j = {{"code", code}, {"status", 0}, {"message", "refused"}, {"data", nullptr}};
    return j.dump();
  }
  nlohmann::json data = {{"ticket_id", ticketId},
                         {"card_balance_status", 1},
                         {"plate_number", "B1234CD"},
                         {"image", {{"license_plate", "lp2.jpg"}, {"vehicle", "vh2.jpg"}, {"face", "fc2.jpg"}}},
                         {"member_name", ""},
                         {"in_date", "2025-01-01 10:00:00"}};
  nlohmann::json j = {{"code", 200}, {"status", 1}, {"message", "ok"}, {"data", data}};
  return j.dump();
}

Reply Ok() { return Reply{200, R"({"code":200,"status":1,"message":"ok"})"}; }

// These are defaults: a test can call On again for the same path, for example to make the help
// request fail. The rate check and the gate-out report get no reply here.
ControllerTest::ControllerTest() {
  bench = std::make_unique<BenchGpio>(root.path());
  usbDir = root.path() + "/usb";
  fs::create_directories(usbDir);
  cloud.On("POST", kAskHelp, Ok());
  cloud.On("POST", kTracking, Ok());
  cloud.On("POST", "/api/v2/gate/in/response", Ok());
  cloud.On("POST", "/api/v2/gate/out/response", Ok());
  cloud.On("POST", kMemberLock, Ok());
  cloud.On("POST", kCancelGateIn, Reply{200, R"({"code":200,"status":1,"message":"ok","data":{}})"});
}

void ControllerTest::TearDown() {
  cloud.Stop();
  // A background run of a failed test may still wait on the clock.
  EXPECT_TRUE(WaitUntil([&] {
    // Each try moves the clock an hour, so a run that enters several waits one after another is
    // released from each. The check does not abort on failure, because the threads still have to
    // be joined: destroying a joinable std::thread ends the process.
    if (backgroundRunning_ == 0) return true;
    clock.Advance(std::chrono::hours(1));
    return false;
  }, 20s)) << "a background run did not end";
  for (auto& t : background_) t.join();
  background_.clear();
  // Only after the joins, since a background run may still be using the controller.
  controller_.reset();
  // Relay pulses run on tasks of their own that wait on this clock: end them
  // before the clock goes away with the test.
  ASSERT_TRUE(WaitUntil([&] {
    clock.Advance(std::chrono::hours(1));
    return clock.Idle();
  })) << "a task still waits on the test clock: " << clock.Waits();
}

// Set-up failures throw because GoogleTest's fatal assertions work only in functions returning
// void, and this one returns the controller.
Controller& ControllerTest::Build(const GateOptions& o) {
  Config cfg;
  cfg.BaseUrl = cloud.BaseUrl();
  cfg.UserName = "user";
  cfg.Password = "pass";
  cfg.Timeout = o.serverTimeout;
  cfg.Location = 7;
  cfg.Gate = "G1";

  Gate gate;
  gate.GateID = "G1";
  gate.Name = "Gate A";
  gate.LocationName = "Lot X";
  gate.Type = o.type;
  gate.VehicleType = "car";
  gate.CheckLprDelay = o.checkLprDelay;
  gate.MaxOpenedGateDuration = o.maxOpenedGate;
  gate.MaxLifeCycleDuration = o.maxLifeCycle;
  gate.HO = o.ho;
  gate.MinConfidenceLPR = 0.5;

  Pinout pinout;
  pinout.Loop1 = kLoop1;
  pinout.Loop2 = kLoop2;
  pinout.LimitUp = kLimitUp;
  pinout.LimitDown = kLimitDown;
  pinout.Ticket = kTicket;
  pinout.Emergency = kEmergency;
  pinout.Relay1 = kRelay1;
  pinout.Relay2 = kRelay2;
  pinout.Relay3 = 22;
  pinout.Relay4 = 23;
  pinout.Relay5 = 24;
  pinout.RelayOpenDuration = 60;
  pinout.RelayCloseDuration = 60;
  pinout.PrinterVID = kPrinterVid;
  pinout.PrinterPID = kPrinterPid;

  // The barrier stands closed.
  bench->SetInput(kLimitDown, true);
  auto [block, blockErr] = OpenGpioBlock(bench->Path());
  if (blockErr) throw std::runtime_error(*blockErr);
  auto [handler, handlerErr] = NewGpioHandler(pinout, std::shared_ptr<GpioBlock>(std::move(block)), clock);
  if (handlerErr) throw std::runtime_error(*handlerErr);
  gpio = std::move(handler);

  ControllerParts parts;
  parts.clock = &clock;
  parts.log = ctlLog.log();
  parts.apiClient = std::make_shared<ApiClient>(ApiClientConfig{cloud.BaseUrl(), o.clientTimeout, "user", "pass", 0});
  parts.ui = std::make_shared<ApiUI>(display.BaseUrl());
  // The fixture keeps the same handler, so Poll drives the one the controller reads.
  parts.gpioHandler = gpio;
  parts.printer = std::make_shared<Printer>(NewBenchUsbBus(usbDir));
  parts.audio = std::make_shared<PromptPlayer>(std::make_unique<RecordingSink>(), audioLog.log());
  parts.cardSession = cardSession;

  controller_ = std::make_unique<Controller>(cfg, std::move(parts));
  Controller& c = *controller_;
  c.state().SetParameters(std::move(gate), std::move(pinout));
  Flag& flag = c.state().flag();
  flag.SetParkingRateChecked(false);
  flag.SetTransactionStatus(false);
  flag.SetLPRCheckedStatus(false);
  flag.SetGatePosition(GatePosition::Opening);
  flag.InitHardwareState();
  flag.SetGateLockState(GateLock::Unlock);
  // Assemble returns false when the player cannot start and the call for an operator fails as
  // well.
  if (!c.Assemble()) throw std::runtime_error("prompt player did not start");
  return c;
}

// With wire false the handler still latches levels, but the controller's own handlers are not
// registered by this call. Registration comes before the first pass.
void ControllerTest::StartPolling(bool wire) {
  if (wire) controller_->registerGpioHandlers();
  gpio->Begin();
  // As in the running loop, the first pass sees the levels at start (the
  // barrier standing closed), and an edge there falls in the loop's first
  // second, which accepts none: it is dropped.
  Poll();
  // Poll has already moved the clock 100 ms, so this ends at 1100 ms, past that first second.
  // Without it the test's first edge could be dropped too.
  if (wire) clock.Advance(1000ms);
}

// Time moves before the pass, so successive passes are at least 100 ms apart on the test clock.
void ControllerTest::Poll() {
  clock.Advance(100ms);
  gpio->PollOnce();
}

// The level must latch in a single pass. A failed assertion returns from this helper only; the
// test itself goes on.
void ControllerTest::SetLoop1(bool occupied) {
  bench->SetInput(kLoop1, occupied);
  Poll();
  ASSERT_EQ(gpio->GetLoop1State(), occupied) << "loop 1 not latched";
}

void ControllerTest::SetLoop2(bool occupied) {
  bench->SetInput(kLoop2, occupied);
  Poll();
  ASSERT_EQ(gpio->GetLoop2State(), occupied) << "loop 2 not latched";
}

// The release is set but not polled: the handler meets it on the next pass. A second Press before
// that raises the level again first.
void ControllerTest::Press(int pin) {
  bench->SetInput(pin, true);
  Poll();
  bench->SetInput(pin, false);
}

// Naming the wait makes sure the task is already blocked. If the clock jumped 1 s first, a task
// starting a 1 s delay afterwards would take its deadline from the new time and stay blocked.
void ControllerTest::Advance(std::chrono::milliseconds d, Clock::WaitName wait) {
  if (!wait.empty()) {
    ASSERT_TRUE(clock.AwaitWait(wait)) << "no " << wait << " on the clock; blocked: " << clock.Waits();
  }
  clock.Advance(d);
}

void ControllerTest::RunInBackground(std::function<void()> fn) {
  // Counted before the thread starts, so WaitBackground cannot see zero while the run has yet to
  // begin.
  ++backgroundRunning_;
  background_.emplace_back([this, fn = std::move(fn)] {
    fn();
    --backgroundRunning_;
  });
}

bool ControllerTest::WaitBackground(std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return backgroundRunning_ == 0; }, timeout);
}

// The condition is tested before the clock moves, so nothing advances if it already holds. Each
// round then allows 100 ms of real time for tasks to react: 3 rounds of 1 s move the clock by at
// most 3 s.
bool ControllerTest::AdvanceUntil(const std::function<bool()>& done, std::chrono::milliseconds step, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    if (done()) return true;
    clock.Advance(step);
    if (WaitUntil(done, 100ms)) return true;
  }
  return done();
}

// The length is the step by which the clock moves, not a measured duration: a shorter pulse passes
// too, and a longer one if it ends within the rounds.
bool ControllerTest::WaitPulse(int pin, std::chrono::milliseconds length) {
  if (!bench->WaitOutput(pin, true, 5s)) return false;
  // The pulse task may take its deadline just after the output went high:
  // move the clock again until it has ended.
  return AdvanceUntil([&] { return !bench->Output(pin); }, length);
}

void ControllerTest::SetTransaction(const std::function<void(Transaction&)>& change) {
  controller_->state().Update(GateState::Record::Vehicle, change);
}

void ControllerTest::UpdateGate(const std::function<void(Gate&)>& change) {
  controller_->state().UpdateParameters([&](Gate& g, Pinout&) { change(g); });
}

// A latency of 0 writes no file and leaves an earlier one in place.
void ControllerTest::AttachPrinter(int latencyMs) {
  const std::string dir = usbDir + "/" + UsbIdText(kPrinterVid, kPrinterPid);
  fs::create_directories(dir);
  if (latencyMs > 0) std::ofstream(dir + "/latency_ms") << latencyMs;
}

std::vector<std::string> ControllerTest::PrintJobs() const {
  const std::string dir = usbDir + "/" + UsbIdText(kPrinterVid, kPrinterPid);
  std::vector<std::string> names;
  std::error_code ec;
  // With the error_code overload a missing directory yields no entries, so a printer never
  // attached gives an empty list.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("ep01-", 0) == 0) names.push_back(e.path().string());
  }
  // Directory order is unspecified. Names compare as text, so "ep01-10" would come before
  // "ep01-2".
  std::sort(names.begin(), names.end());
  std::vector<std::string> jobs;
  for (const auto& n : names) jobs.push_back(readFile(n));
  return jobs;
}

std::vector<nlohmann::json> ControllerTest::Alerts() const {
  std::vector<nlohmann::json> out;
  // Parsing without exceptions keeps an unreadable body in the list as a discarded value, so the
  // count still matches the requests.
  for (const auto& r : display.RequestsTo("/alert")) out.push_back(nlohmann::json::parse(r.body, nullptr, false));
  return out;
}

std::optional<nlohmann::json> ControllerTest::LastAlert() const {
  auto all = Alerts();
  if (all.empty()) return std::nullopt;
  return all.back();
}

// An alert recorded before the call counts as well; clear the display's requests first to wait for
// a new one.
bool ControllerTest::WaitForAlertCode(const std::string& code, std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&] {
        for (const auto& a : Alerts())
          if (a.value("custom_code", "") == code) return true;
        return false;
      },
      timeout);
}

std::vector<std::string> ControllerTest::Screens() const { return display.Timeline(); }

std::vector<std::string> ControllerTest::Played() const {
  std::vector<std::string> out;
  for (const auto& m : audioLog.Messages())
    if (m.rfind("Playing ", 0) == 0) out.push_back(m.substr(8));
  return out;
}

bool ControllerTest::WaitPlayed(const std::string& file, std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [&] {
        auto p = Played();
        return std::find(p.begin(), p.end(), file) != p.end();
      },
      timeout);
}

std::vector<RecordedRequest> ControllerTest::HelpRequests(const std::string& type) const {
  std::vector<RecordedRequest> out;
  for (const auto& r : cloud.RequestsTo(kAskHelp))
    if (r.FormValue("type") == type) out.push_back(r);
  return out;
}

std::vector<std::string> ControllerTest::TrackingOrders() const {
  std::vector<std::string> out;
  for (const auto& r : cloud.RequestsTo(kTracking)) out.push_back(r.FormValue("order"));
  return out;
}

// This waits in real time and does not move the clock, so a task blocked on a delay has to be
// released with Advance first.
void ControllerTest::Settle() { ASSERT_TRUE(controller_->WaitTasksIdle(10s)) << "controller tasks still running"; }

}  // namespace manless::testing
