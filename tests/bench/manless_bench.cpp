// The gate bench: starts the simulated peers (cloud backend with its log
// bridge and main engine, display stand-in), prepares a working folder with
// config.yaml, the GPIO register file and the USB bench, starts the real
// controller against them and drives one car through a complete entry,
// printing a readable timeline of what the gate did.
//
//   manless_bench [--dir DIR] [--once]
//
// Without --once the controller keeps running afterwards until Ctrl-C; its
// local API stays reachable on the address printed at start.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "bench_gpio.h"
#include "bench_wiring.h"
#include "fake_cloud.h"
#include "fake_display.h"
#include "manless_process.h"

using namespace manless::testing;
using namespace std::chrono;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The wiring of the fake cloud's default parameters.
constexpr int kLoop1 = 17, kLoop2 = 27, kLimitUp = 22, kLimitDown = 23, kTicket = 25;
constexpr int kRelay1 = 5, kRelay2 = 6, kRelay4 = 19;

std::atomic<bool> interrupted{false};

// Collects what the gate does from every observable source and prints each
// event once, in order of discovery, with the time since the bench started.
class Timeline {
 public:
  Timeline(FakeCloud& cloud, FakeDisplay& display, const BenchGpio& gpio, const ManlessProcess& proc)
      : cloud_(cloud), display_(display), gpio_(gpio), proc_(proc), start_(steady_clock::now()) {
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }

  void Note(const std::string& text) { print("bench  ", text); }

 private:
  void print(const char* source, const std::string& text) {
    std::lock_guard<std::mutex> l(mu_);
    auto ms = duration_cast<milliseconds>(steady_clock::now() - start_).count();
    std::printf("%6.2f s  %s  %s\n", static_cast<double>(ms) / 1000.0, source, text.c_str());
    std::fflush(stdout);
  }

  void run(std::stop_token st) {
    size_t cloudSeen = 0, displaySeen = 0, linesSeen = 0;
    uint32_t outputs = gpio_.Outputs();
    while (!st.stop_requested()) {
      auto requests = cloud_.peer().Requests();
      for (; cloudSeen < requests.size(); ++cloudSeen) {
        const auto& r = requests[cloudSeen];
        if (r.path == FakeCloud::kGateLog) continue;  // health records every few seconds
        std::string detail;
        for (const char* key : {"plate_number", "type", "order", "cred_type", "transaction_id", "id"}) {
          std::string v = r.FormValue(key);
          if (!v.empty()) detail += std::string(" ") + key + "=" + v;
        }
        print("cloud  ", r.method + " " + r.path + detail);
      }
      auto screens = display_.Timeline(false);
      for (; displaySeen < screens.size(); ++displaySeen) print("display", screens[displaySeen]);
      uint32_t now = gpio_.Outputs();
      for (auto [pin, name] : {std::pair{kRelay1, "relay 1 (open)"}, std::pair{kRelay2, "relay 2 (close)"},
                               std::pair{kRelay4, "lamp"}}) {
        bool was = (outputs >> pin) & 1u, is = (now >> pin) & 1u;
        if (was != is) {
          std::string state = pin == kRelay4 ? (is ? "green" : "red") : (is ? "high" : "low");
          print("relays ", std::string(name) + " " + state);
        }
      }
      outputs = now;
      auto lines = proc_.Lines();
      for (; linesSeen < lines.size(); ++linesSeen) {
        const auto& l = lines[linesSeen];
        for (const char* key : {"Playing ", "print operation", "Help sent", "milestone", "reset control."}) {
          if (l.find(key) != std::string::npos) {
            auto colon = l.find("]: ");
            print("gate   ", colon == std::string::npos ? l : l.substr(colon + 3));
            break;
          }
        }
      }
      for (auto& entry : fs::recursive_directory_iterator(proc_.UsbDir())) {
        if (entry.path().extension() == ".bin" && printed_.insert(entry.path()).second)
          print("printer", "job " + entry.path().filename().string() + " (" +
                               std::to_string(fs::file_size(entry.path())) + " bytes)");
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  FakeCloud& cloud_;
  FakeDisplay& display_;
  const BenchGpio& gpio_;
  const ManlessProcess& proc_;
  steady_clock::time_point start_;
  std::mutex mu_;
  std::set<fs::path> printed_;
  std::jthread thread_;
};

bool waitFor(const std::function<bool()>& cond, milliseconds timeout) {
  auto end = steady_clock::now() + timeout;
  while (steady_clock::now() < end) {
    if (cond()) return true;
    if (interrupted) return false;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::path(MANLESS_SOURCE_DIR) / "bench-run";
  bool once = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--once") {
      once = true;
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--dir DIR] [--once]\n", argv[0]);
      return 2;
    }
  }
  signal(SIGINT, [](int) { interrupted = true; });
  signal(SIGTERM, [](int) { interrupted = true; });

  ManlessProcess proc(dir);
  FakeDisplay display;
  ReservedPort apiReservation;
  int apiPort = apiReservation.Port();
  FakeCloud cloud(FakeGateItem{}, BenchTargets(display, apiPort));
  // The plate check recognises the car and asks for a card or the ticket button.
  cloud.SetCode(FakeCloud::kCheckLprIn, 111);

  BenchGpio gpio(proc.Root().string());
  gpio.SetInput(kLimitDown, true);  // the arm is down
  // A ticket printer on the USB bench.
  fs::create_directories(proc.UsbDir() / "0416:5011");

  proc.WriteConfig(BenchConfigFor(cloud));

  std::printf("bench folder   %s\n", dir.c_str());
  std::printf("cloud backend  %s (log bridge and main engine on loopback too)\n", cloud.BaseUrl().c_str());
  std::printf("display        %s\n", display.BaseUrl().c_str());
  std::printf("local API      http://127.0.0.1:%d/api/v1/gate/ping\n", apiPort);
  std::printf("controller log %s\n\n", proc.ConsoleFile().c_str());
  std::fflush(stdout);

  PulseRecorder openPulses(gpio, kRelay1), closePulses(gpio, kRelay2);
  proc.Start();
  Timeline timeline(cloud, display, gpio, proc);
  auto ok = [&](bool cond, const char* what) {
    if (!cond) {
      timeline.Note(std::string("stopped: ") + what + " (see the controller log)");
      proc.Kill();
      std::exit(1);
    }
  };

  httplib::Client api("127.0.0.1", apiPort);
  ok(waitFor([&] { return static_cast<bool>(api.Get("/api/v1/gate/ping")); }, 30s), "local API did not come up");
  timeline.Note("controller is up; a car arrives on loop 1");
  std::this_thread::sleep_for(1500ms);

  gpio.SetInput(kLoop1, true);
  ok(waitFor([&] { return !display.RequestsTo("/alert").empty(); }, 15s), "no plate-check outcome on the display");
  // The driver listens to the plate read-out and the instruction first.
  ok(waitFor([&] { return proc.FindLine("Playing ./media/v2/silahkan_tap_kartu_atau_tekan_tombol_tiket.mp3") >= 0; },
             20s),
     "no spoken instruction");
  std::this_thread::sleep_for(1500ms);
  timeline.Note("driver presses the ticket button");
  gpio.SetInput(kTicket, true);
  std::this_thread::sleep_for(300ms);
  gpio.SetInput(kTicket, false);

  ok(openPulses.WaitPulses(1, 15s), "barrier was not opened");
  std::this_thread::sleep_for(400ms);
  timeline.Note("the arm lifts");
  gpio.SetInput(kLimitDown, false);
  std::this_thread::sleep_for(1200ms);
  gpio.SetInput(kLimitUp, true);
  std::this_thread::sleep_for(1200ms);

  timeline.Note("the car drives through: off loop 1, over loop 2");
  gpio.SetInput(kLoop1, false);
  std::this_thread::sleep_for(600ms);
  gpio.SetInput(kLoop2, true);
  std::this_thread::sleep_for(1200ms);
  gpio.SetInput(kLoop2, false);

  ok(closePulses.WaitPulses(1, 15s), "barrier was not closed");
  std::this_thread::sleep_for(400ms);
  timeline.Note("the arm comes down");
  gpio.SetInput(kLimitUp, false);
  std::this_thread::sleep_for(1200ms);
  gpio.SetInput(kLimitDown, true);
  ok(waitFor([&] { return proc.FindLine("reset control.") >= 0 && display.LastScreen() &&
                          display.LastScreen()->path == "/standby"; },
             15s),
     "gate did not return to standby");
  std::this_thread::sleep_for(500ms);
  timeline.Note("entry complete; the gate is back in standby");

  if (!once) {
    timeline.Note("controller keeps running; Ctrl-C ends the bench");
    while (!interrupted && proc.Running()) std::this_thread::sleep_for(200ms);
  }
  proc.Kill();
  return 0;
}
