// Shared fixture of the GPIO tests: a bench file in a temporary root, a
// handler on it whose callbacks are counted, and a reader of the "GPIO" log.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_gpio.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "gpio/gpio_handler.h"
#include "manual_clock.h"

namespace manless::testing {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Wiring used by every test.
inline constexpr int kLoop1 = 17;
inline constexpr int kLoop2 = 27;
inline constexpr int kLimitUp = 22;
inline constexpr int kLimitDown = 23;
inline constexpr int kRelay1 = 5;
inline constexpr int kRelay2 = 6;
inline constexpr int kRelay3 = 13;
inline constexpr int kRelay4 = 19;
inline constexpr int kRelay5 = 26;
inline constexpr int kEmergency = 24;
inline constexpr int kTicket = 25;

inline Pinout TestPinout() {
  Pinout p;
  p.Loop1 = kLoop1;
  p.Loop2 = kLoop2;
  p.LimitUp = kLimitUp;
  p.LimitDown = kLimitDown;
  p.Relay1 = kRelay1;
  p.Relay2 = kRelay2;
  p.Relay3 = kRelay3;
  p.Relay4 = kRelay4;
  p.Relay5 = kRelay5;
  p.Emergency = kEmergency;
  p.Ticket = kTicket;
  p.Loop2DebouncingTime = 0;
  p.RelayOpenDuration = 300;
  p.RelayCloseDuration = 200;
  return p;
}

struct LogLine {
  std::string level;  // "INFO", "WARN", "ERROR"
  std::string text;
  bool operator==(const LogLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const LogLine& l) {
  return os << "[" << l.level << "] " << l.text;
}

// Reads the log file of one folder (the only file there): "[time] [LEVEL] [TAG]: text".
class LogWatch {
 public:
  explicit LogWatch(std::string dir) : dir_(std::move(dir)) {}

  std::vector<LogLine> Lines() const {
    std::vector<LogLine> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
      std::ifstream in(entry.path());
      std::string line;
      while (std::getline(in, line)) {
        size_t a = line.find("] [");
        size_t b = line.find(']', a + 3);
        size_t c = line.find("]: ", b + 1);
        if (a == std::string::npos || b == std::string::npos || c == std::string::npos) continue;
        std::string level = line.substr(a + 3, b - a - 3);
        while (!level.empty() && level.back() == ' ') level.pop_back();
        out.push_back({level, line.substr(c + 3)});
      }
    }
    return out;
  }

  size_t Count() const { return Lines().size(); }

  // True once `want` appears, in order (not necessarily adjacent), among the
  // lines from index `from` on.
  bool WaitFor(const std::vector<LogLine>& want, size_t from = 0,
               std::chrono::milliseconds timeout = 2s) const {
    auto deadline = SteadyClock::now() + timeout;
    for (;;) {
      if (Contains(want, from)) return true;
      if (SteadyClock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  bool Contains(const std::vector<LogLine>& want, size_t from = 0) const {
    auto lines = Lines();
    size_t k = 0;
    for (size_t i = from; i < lines.size() && k < want.size(); ++i) {
      if (lines[i] == want[k]) ++k;
    }
    return k == want.size();
  }

  bool Has(const std::string& text, size_t from = 0) const {
    auto lines = Lines();
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i].text == text) return true;
    }
    return false;
  }

  std::string Dump(size_t from = 0) const {
    std::string s;
    auto lines = Lines();
    for (size_t i = from; i < lines.size(); ++i) s += "  [" + lines[i].level + "] " + lines[i].text + "\n";
    return s;
  }

 private:
  std::string dir_;
};

// Counts handler runs by name; the indicator arguments are kept in order.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> counts;
  std::vector<std::array<bool, 6>> indicator;

  void Hit(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    ++counts[name];
    cv.notify_all();
  }
  void Indicator(std::array<bool, 6> levels) {
    std::lock_guard<std::mutex> lock(mu);
    indicator.push_back(levels);
    cv.notify_all();
  }
  int Count(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = counts.find(name);
    return it == counts.end() ? 0 : it->second;
  }
  bool WaitCount(const std::string& name, int n, std::chrono::milliseconds timeout = 2s) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, timeout, [&] { return counts[name] >= n; });
  }
  bool WaitIndicator(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, timeout, [&] { return indicator.size() >= n; });
  }
  std::vector<std::array<bool, 6>> IndicatorCalls() {
    std::lock_guard<std::mutex> lock(mu);
    return indicator;
  }
};

inline const std::vector<std::string>& HandlerNames() {
  static const std::vector<std::string> names = {
      "loop1Fall", "loop1Rise", "loop2Fall", "loop2Rise", "ticket", "emergency",
      "limitDownFall", "limitDownRise", "limitTopFall", "limitTopRise"};
  return names;
}

// One handler on its own bench file, log folder and manual clock under
// `root`, with counting callbacks. Only the creation of rigs (which sets the
// process-wide log folder) must be sequential.
//
// Two ways to drive it: by hand (Begin, then Pass for each poll pass 100 ms
// later on the clock), or with the handler's own loop running on a thread
// (Start, then RunPass to let it make its next pass).
class Rig {
 public:
  static constexpr auto kPollPeriod = 100ms;

  Rig() = default;
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  ~Rig() { Finish(); }

  void Init(const std::string& root) {
    root_ = root;
    bench_ = std::make_unique<BenchGpio>(root_);
    log_ = std::make_unique<LogWatch>(root_ + "/log_files");
  }

  // The handler on this rig's bench file and clock, logging to this rig's folder.
  void Create(const Pinout& pinout = TestPinout()) {
    GlobalValues().GlobalLogPath = root_ + "/log_files";
    GlobalValues().GlobalGateID = "gpiotest";
    auto [block, openErr] = OpenGpioBlock(bench_->Path());
    ASSERT_FALSE(openErr.has_value()) << *openErr;
    auto [handler, err] = NewGpioHandler(pinout, std::shared_ptr<GpioBlock>(std::move(block)), clock_,
                                         root_ + kDeviceTreeCompatiblePath);
    ASSERT_FALSE(err.has_value()) << *err;
    ASSERT_NE(handler, nullptr);
    gpio_ = std::move(handler);
  }

  // Registers a counting callback for every event except `missing`.
  void RegisterHandlers(const std::string& missing = "", bool indicator = true) {
    auto calls = calls_;
    auto reg = [&](const std::string& name, void (GpioHandler::*set)(GpioHandler::Handler)) {
      if (name == missing) return;
      (gpio_.get()->*set)([calls, name] { calls->Hit(name); });
    };
    reg("loop1Fall", &GpioHandler::OnLoop1FallState);
    reg("loop1Rise", &GpioHandler::OnLoop1RiseState);
    reg("loop2Fall", &GpioHandler::OnLoop2FallState);
    reg("loop2Rise", &GpioHandler::OnLoop2RiseState);
    reg("ticket", &GpioHandler::OnTicketButtonState);
    reg("emergency", &GpioHandler::OnEmergencyButtonState);
    reg("limitDownFall", &GpioHandler::OnLimitDownFallState);
    reg("limitDownRise", &GpioHandler::OnLimitDownRiseState);
    reg("limitTopFall", &GpioHandler::OnLimitTopFallState);
    reg("limitTopRise", &GpioHandler::OnLimitTopRiseState);
    if (indicator) {
      gpio_->OnIndicatorState([calls](bool l1, bool l2, bool em, bool tk, bool top, bool down) {
        calls->Indicator({l1, l2, em, tk, top, down});
      });
    }
  }

  // --- By hand ---
  void Begin() { gpio_->Begin(); }
  // One poll pass, one period after the last on the clock.
  void Pass() {
    clock_.Advance(kPollPeriod);
    gpio_->PollOnce();
  }
  // The loop's first second accepts no event.
  void PastStartWindows() { clock_.Advance(1100ms); }

  // --- The handler's own loop ---
  // Runs the loop on a thread until Stop; returns once it waits for its first pass.
  void Start(std::function<void()> onThread = nullptr) {
    GpioHandler* h = gpio_.get();
    runner_ = std::jthread([h, onThread](std::stop_token st) {
      if (onThread) onThread();
      h->Run(st);
    });
    AwaitLoop();
  }
  // Moves the clock on by `d` once the loop waits, and waits until the loop
  // has made the pass that falls due.
  void RunFor(std::chrono::milliseconds d) {
    const uint64_t before = gpio_->Passes();
    AwaitLoop();
    clock_.Advance(d);
    ASSERT_TRUE(WaitPasses(before + 1)) << "no poll pass";
  }
  void RunPass() { RunFor(kPollPeriod); }
  // The loop (and with it the periodic report) waits for its next turn on
  // the clock.
  void AwaitLoop() {
    ASSERT_TRUE(clock_.AwaitWait("gpio.poll")) << "the poll loop does not wait on the clock: " << clock_.Waits();
  }
  bool WaitPasses(uint64_t n, std::chrono::milliseconds timeout = 5s) const {
    const auto deadline = SteadyClock::now() + timeout;
    while (gpio_->Passes() < n) {
      if (SteadyClock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  void Stop() {
    if (runner_.joinable()) {
      runner_.request_stop();
      runner_.join();
    }
  }

  // Stops the loop and ends relay pulses still waiting on this rig's clock
  // (their tasks outlive the handler).
  void Finish() {
    Stop();
    const auto deadline = SteadyClock::now() + 10s;
    while (!clock_.Idle() && SteadyClock::now() < deadline) {
      clock_.Advance(std::chrono::hours(1));
      std::this_thread::sleep_for(1ms);
    }
    gpio_.reset();
  }

  ManualClock clock_;
  std::string root_;
  std::unique_ptr<BenchGpio> bench_;
  std::unique_ptr<LogWatch> log_;
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
  std::unique_ptr<GpioHandler> gpio_;
  std::jthread runner_;
};

// A temporary board root (the bench's MANLESS_ROOT), with one rig in it.
class GpioFixture : public ::testing::Test, public Rig {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/manless-gpio-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // The log files are what the tests read; keep the console quiet. Opened
    // once and never closed: a late task may still be writing to it.
    static const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull >= 0) SetConsoleFd(devNull);
    Init(tmpl);
    // Handlers made without Create log here too, not in an earlier test's folder.
    GlobalValues().GlobalLogPath = root_ + "/log_files";
    GlobalValues().GlobalGateID = "gpiotest";
  }

  void TearDown() override {
    Finish();
    SetConsoleFd(STDOUT_FILENO);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
};

}  // namespace manless::testing
