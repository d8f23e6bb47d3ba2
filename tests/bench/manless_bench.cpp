// The gate bench: starts the simulated peers (cloud backend with its log
// bridge and main engine, display stand-in), prepares a working folder with
// config.yaml, the GPIO register file and the USB bench (ticket printer and
// QR scanner), starts the real controller against them, serves the bench page
// (a live view of the display, the gate, tickets, prompts and cloud requests,
// with hand controls) and drives one car through a complete entry, printing a
// readable timeline of what the gate did; then the same car leaves through an
// exit gate (a second bench beside the first) paying by QRIS, or with
// --exit-pay card by prepaid card on the simulated reader. With --gate-type
// out only the exit runs; with --no-exit only the entry.
//
//   manless_bench [--dir DIR] [--once] [--no-script] [--gate-type in|out]
//                 [--exit-pay qris|card] [--no-exit] [--page-port N] [--no-page]
//                 [--manless PATH] [--exec-prefix "WORDS"]
//
// Without --once the controller keeps running afterwards until Ctrl-C; the
// page and the local API stay reachable on the addresses printed at start.
// --manless runs another controller build (for example the arm64 one behind
// --exec-prefix qemu-aarch64-static, see scripts/qemu-smoke-arm64.sh).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "bench_gpio.h"
#include "bench_session.h"
#include "page_server.h"

using namespace manless::bench;
using namespace manless::testing;
using namespace std::chrono;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::atomic<bool> interrupted{false};

// One line per event worth reading in a terminal, with the time since the
// bench started; the page shows everything.
class TerminalTimeline {
 public:
  // `gate` names the bench in front of each line where two run side by side;
  // `offset` (s) puts a later bench's times on the first one's scale.
  explicit TerminalTimeline(std::string gate = "", double offset = 0) : gate_(std::move(gate)), offset_(offset) {}

  void operator()(const json& e) {
    std::string kind = e.value("kind", "");
    double t = e.value("t", 0.0) + offset_;
    if (kind == "cloud") {
      std::string detail;
      if (e.contains("form"))
        for (const char* key : {"plate_number", "type", "order", "cred_type", "transaction_id", "id"}) {
          std::string v = e["form"].value(key, "");
          if (!v.empty()) detail += std::string(" ") + key + "=" + v;
        }
      if (e.contains("code")) detail += " -> " + e["code"].dump();
      print(t, "cloud  ", e.value("method", "") + " " + e.value("path", "") + detail);
    } else if (kind == "display") {
      if (e.value("path", "") != "/indicator") print(t, "display", e.value("line", ""));
    } else if (kind == "gpio") {
      const json& out = e["outputs"];
      for (auto [key, name] : {std::pair{"relay1", "relay 1 (open)"}, std::pair{"relay2", "relay 2 (close)"},
                               std::pair{"lamp", "lamp"}}) {
        bool is = out.value(key, false);
        if (outputs_.contains(key) && outputs_[key].get<bool>() != is) {
          std::string state = std::string(key) == "lamp" ? (is ? "green" : "red") : (is ? "high" : "low");
          print(t, "relays ", std::string(name) + " " + state);
        }
      }
      outputs_ = out;
    } else if (kind == "prompt") {
      print(t, "gate   ", "Playing " + e.value("file", ""));
    } else if (kind == "console") {
      std::string text = e.value("text", "");
      for (const char* key : {"print operation", "Help sent", "milestone", "reset control."})
        if (text.find(key) != std::string::npos) {
          print(t, "gate   ", text);
          break;
        }
    } else if (kind == "print") {
      print(t, "printer", "job " + e.value("file", "") + " (" + std::to_string(e.value("size", 0)) + " bytes)");
      std::istringstream lines(e.value("text", ""));
      std::string line;
      int blank = 0;
      while (std::getline(lines, line)) {
        // Feed lines at the end of a job say nothing.
        if (line.empty() && ++blank > 1) continue;
        if (!line.empty()) blank = 0;
        std::printf("                    | %s\n", line.c_str());
      }
      std::fflush(stdout);
    } else if (kind == "note") {
      print(t, "bench  ", e.value("text", ""));
    } else if (kind == "scan") {
      print(t, "bench  ", "scanned " + e.value("code", ""));
    } else if (kind == "device") {
      print(t, "bench  ", e.value("device", "") + (e.value("attached", false) ? " plugged in" : " unplugged"));
    } else if (kind == "cloud-answer") {
      print(t, "bench  ", "cloud answers " + e.value("operation", "") + " with code " + e["code"].dump());
    } else if (kind == "process" && !e.value("running", true)) {
      print(t, "bench  ", "the controller ended");
    }
  }

 private:
  void print(double t, const char* source, const std::string& text) const {
    std::printf("%6.2f s  %s%s  %s\n", t, gate_.c_str(), source, text.c_str());
    std::fflush(stdout);
  }
  std::string gate_;
  double offset_ = 0;
  json outputs_ = json::object();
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

void pause(milliseconds d) {
  auto end = steady_clock::now() + d;
  while (!interrupted && steady_clock::now() < end) std::this_thread::sleep_for(10ms);
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The steps a car takes at either gate, watched through the gate's peers;
// each step notes why the run stopped when the gate does not follow. The
// barrier's pulses are recorded from construction on.
class ScriptedCar {
 public:
  explicit ScriptedCar(BenchSession& s)
      : s_(s),
        display_(s.Display()),
        proc_(s.Process()),
        pins_(s.Describe()["pins"]),
        openPulses_(s.Gpio(), pins_["relay1"].get<int>()),
        closePulses_(s.Gpio(), pins_["relay2"].get<int>()) {}

  bool Ok(bool cond, const char* what) {
    if (!cond) s_.Note(std::string("stopped: ") + what + " (see the controller log)");
    return cond;
  }

  // The car arrives on loop 1; the gate shows its plate-check outcome and
  // speaks `prompt` (a file of ./media/v2/), which the driver listens to.
  bool Arrives(const std::string& note, const std::string& prompt) {
    s_.Note(note);
    pause(1500ms);  // start-up edges are dropped
    s_.SetLoop(1, true);
    if (!Ok(waitFor([&] { return !display_.RequestsTo("/alert").empty(); }, 15s),
            "no plate-check outcome on the display"))
      return false;
    return Ok(waitFor([&] { return proc_.FindLine("Playing ./media/v2/" + prompt) >= 0; }, 20s),
              "no spoken instruction");
  }

  // The barrier is opened and its arm goes up.
  bool BarrierOpens() {
    if (!Ok(openPulses_.WaitPulses(1, 15s), "barrier was not opened")) return false;
    pause(400ms);
    s_.MoveArm("up");
    return true;
  }

  // Off loop 1, over loop 2; the barrier closes and the gate returns to
  // standby (`notBack` says which gate did not).
  bool DrivesThrough(const char* notBack) {
    s_.Note("the car drives through: off loop 1, over loop 2");
    s_.SetLoop(1, false);
    pause(600ms);
    s_.SetLoop(2, true);
    pause(1200ms);
    s_.SetLoop(2, false);
    if (!Ok(closePulses_.WaitPulses(1, 15s), "barrier was not closed")) return false;
    pause(400ms);
    s_.MoveArm("down");
    if (!Ok(waitFor([&] {
              return proc_.FindLine("reset control.") >= 0 && display_.LastScreen() &&
                     display_.LastScreen()->path == "/standby";
            },
                    15s),
            notBack))
      return false;
    pause(500ms);
    return true;
  }

 private:
  BenchSession& s_;
  FakeDisplay& display_;
  ManlessProcess& proc_;
  json pins_;
  PulseRecorder openPulses_, closePulses_;
};

// One car through a complete entry: loop 1, plate check, ticket button,
// printed ticket, barrier open, loop 2, barrier closed, standby.
bool scriptedEntry(BenchSession& s) {
  ScriptedCar car(s);
  if (!car.Arrives("a car arrives on loop 1", "silahkan_tap_kartu_atau_tekan_tombol_tiket.mp3")) return false;
  pause(1500ms);
  s.Note("the driver presses the ticket button");
  s.PressButton("ticket");
  if (!car.BarrierOpens()) return false;
  pause(1200ms);
  if (!car.DrivesThrough("gate did not return to standby")) return false;
  s.Note("entry complete; the gate is back in standby");
  return true;
}

// Sets an exit gate's cloud up for a QRIS payment: card payments off (the
// card reader is not on this bench), the payment status polled every 2 s and
// answered "not paid yet" until the driver pays.
void prepareExit(BenchSession& s) {
  s.Cloud().SetFeature("STI", false, false);
  s.Cloud().SetProperty("sti_disable", "true");
  s.Cloud().SetProperty("manless_delay_check_xendit", "2");
}

// The car of the entry leaves through an exit gate: loop 1, plate check, the
// entry ticket scanned, the payment screen with its QRIS, the payment made in
// an app (the cloud's status turns to paid), barrier open, the exit receipt
// on the ticket button, loop 2, barrier closed, standby.
bool scriptedExit(BenchSession& s, const std::string& ticket) {
  ScriptedCar car(s);
  FakeDisplay& display = s.Display();
  auto qrisShown = [&] {
    for (const auto& r : display.RequestsTo("/payment")) {
      json body = json::parse(r.body, nullptr, false);
      std::string qris = body.is_object() ? body.value("qris", "") : "";
      if (!qris.empty() && qris != "loading" && qris != "unavailable") return true;
    }
    return false;
  };

  if (!car.Arrives("the car arrives on loop 1 of the exit gate", "silahkan_tap_kartu_emoney_atau_scan_tiket_anda.mp3"))
    return false;
  pause(1000ms);
  s.Note("the driver scans the entry ticket " + ticket);
  if (ControlResult r = s.Scan(ticket); !r.error.empty()) return car.Ok(false, r.error.c_str());
  if (!car.Ok(waitFor(qrisShown, 20s), "no payment screen with a QRIS")) return false;
  pause(2000ms);
  s.Note("the driver pays the QRIS in a banking app");
  s.Cloud().SetAnswer(FakeCloud::kCheckXenditStatus, 200, {{"transaction_id", "TRX-0001"}}, "PAID");
  if (!car.BarrierOpens()) return false;
  pause(1500ms);
  s.Note("the driver asks for a receipt");
  s.PressButton("ticket");
  if (!car.Ok(waitFor([&] { return s.Process().FindLine("print operation") >= 0; }, 10s), "no receipt printed"))
    return false;
  pause(1000ms);
  if (!car.DrivesThrough("exit gate did not return to standby")) return false;
  s.Note("exit complete; the exit gate is back in standby");
  return true;
}

// The car leaves paying by prepaid card: loop 1, plate check, the card on the
// reader, rate check and deduction, barrier open, the card taken off, loop 2,
// barrier closed, standby. The cloud cannot take the exit report just then, so
// the exit's pending row stays in the controller's working folder
// ("log_failed_transaction.csv") for the companion to deliver.
bool scriptedCardExit(BenchSession& s) {
  ScriptedCar car(s);
  s.Cloud().SetHttpStatus(FakeCloud::kGateOut, 503);
  if (!car.Arrives("the car arrives on loop 1 of the exit gate", "silahkan_tap_kartu_emoney_atau_scan_tiket_anda.mp3"))
    return false;
  pause(1000ms);
  s.Note("the driver taps a prepaid card");
  if (ControlResult r = s.TapCard({{"number", "6032984000000001"}, {"balance", 100000}}); !r.error.empty())
    return car.Ok(false, r.error.c_str());
  if (!car.BarrierOpens()) return false;
  pause(1500ms);
  s.Note("the driver takes the card off the reader");
  s.TapCard({{"remove", true}});
  if (!car.DrivesThrough("exit gate did not return to standby")) return false;
  s.Note("exit complete (card); the exit gate is back in standby");
  return true;
}

// Starts a session's controller and waits for its local API; false (with a
// note) when it does not come up.
bool startSession(BenchSession& s) {
  auto started = steady_clock::now();
  s.Start();
  httplib::Client api("127.0.0.1", s.ApiPort());
  api.set_connection_timeout(1s);
  // Generous: an emulated build (qemu-user) starts many times slower.
  if (!waitFor([&] { return static_cast<bool>(api.Get("/api/v1/gate/ping")); }, 120s)) {
    s.Note("stopped: local API did not come up (see the controller log)");
    return false;
  }
  auto upMs = duration_cast<milliseconds>(steady_clock::now() - started).count();
  s.Note("controller is up after " + std::to_string(upMs) + " ms");
  return true;
}

// Resident and peak resident memory of a process (under an emulator, the
// emulator's with the program inside).
std::string memory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line, rss = "?", hwm = "?";
  auto value = [](const std::string& l) {
    auto v = l.substr(l.find(':') + 1);
    return v.substr(v.find_first_not_of(" \t"));
  };
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = value(line);
    if (line.rfind("VmHWM:", 0) == 0) hwm = value(line);
  }
  return "resident " + rss + ", peak " + hwm;
}

int usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s [--dir DIR] [--once] [--no-script] [--gate-type in|out] [--exit-pay qris|card]\n"
               "          [--no-exit] [--page-port N] [--no-page] [--manless PATH] [--exec-prefix \"WORDS\"]\n",
               self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  SessionOptions options;
  // The bench's files stay out of the checkout; the folder is printed below.
  options.dir = fs::temp_directory_path() / "manless-bench";
  bool once = false, script = true, page = true, exitToo = true;
  std::string exitPay = "qris";
  int pagePort = 8088;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::exit(usage(argv[0]));
      }
      return argv[++i];
    };
    if (a == "--once") {
      once = true;
    } else if (a == "--no-script") {
      script = false;
    } else if (a == "--no-page") {
      page = false;
    } else if (a == "--dir") {
      options.dir = value();
    } else if (a == "--gate-type") {
      options.gateType = value();
      if (options.gateType != "in" && options.gateType != "out") return usage(argv[0]);
    } else if (a == "--exit-pay") {
      exitPay = value();
      if (exitPay != "qris" && exitPay != "card") return usage(argv[0]);
    } else if (a == "--no-exit") {
      exitToo = false;
    } else if (a == "--page-port") {
      try {
        pagePort = std::stoi(value());
      } catch (...) {
        return usage(argv[0]);
      }
    } else if (a == "--manless") {
      options.binary = fs::absolute(value()).string();
    } else if (a == "--exec-prefix") {
      options.execPrefix = words(value());
    } else {
      return usage(argv[0]);
    }
  }
  signal(SIGINT, [](int) { interrupted = true; });
  signal(SIGTERM, [](int) { interrupted = true; });
  signal(SIGPIPE, SIG_IGN);

  const auto benchStart = steady_clock::now();
  BenchSession session(options);
  PageServer pageServer(session, fs::path(MANLESS_SOURCE_DIR) / "tests" / "bench" / "web");
  if (page && pageServer.Start(pagePort) < 0) {
    std::fprintf(stderr, "manless_bench: the bench page could not listen on loopback\n");
    return 1;
  }
  json d = session.Describe();
  std::printf("bench folder   %s\n", options.dir.c_str());
  std::printf("gate           %s (type %s)\n", d["gate"]["name"].get<std::string>().c_str(),
              session.GateType().c_str());
  std::printf("cloud backend  %s (log bridge and main engine on loopback too)\n", session.Cloud().BaseUrl().c_str());
  std::printf("display        %s\n", session.Display().BaseUrl().c_str());
  std::printf("local API      http://127.0.0.1:%d/api/v1/gate/ping\n", session.ApiPort());
  std::printf("controller log %s\n", session.Process().ConsoleFile().c_str());
  if (page) std::printf("bench page     %s\n", pageServer.Url().c_str());
  std::printf("\n");
  std::fflush(stdout);

  TerminalTimeline terminal;
  session.Events().SetListener([&terminal](const json& e) { terminal(e); });
  const bool byCard = exitPay == "card";
  if (session.GateType() == "out" && script && !byCard) prepareExit(session);
  if (!startSession(session)) return 1;

  httplib::Client api("127.0.0.1", session.ApiPort());
  api.set_connection_timeout(1s);
  auto answer = [&](const char* path) {
    auto r = api.Get(path);
    return r ? std::to_string(r->status) + " " + r->body : std::string("no answer");
  };
  session.Note("local API ping -> " + answer("/api/v1/gate/ping"));
  session.Note("local API version -> " + answer("/api/v1/gate/version"));

  // The entry's ticket, as the exit's scanner reads it.
  const std::string ticket = "TICKET-0001";
  int status = 0;
  // The timeline first: it outlives the bench that feeds it.
  std::unique_ptr<TerminalTimeline> exitTerminal;
  std::unique_ptr<BenchSession> exitGate;
  if (script && session.GateType() == "in") {
    if (!scriptedEntry(session)) status = 1;
    if (status == 0) session.Note("controller memory: " + memory(session.Process().Pid()));
    if (status == 0 && exitToo) {
      // The same car leaves through an exit gate: a second bench beside the first.
      SessionOptions exitOptions = options;
      exitOptions.dir = options.dir / "exit";
      exitOptions.gateType = "out";
      const double offset = duration<double>(steady_clock::now() - benchStart).count();
      exitGate = std::make_unique<BenchSession>(exitOptions);
      exitTerminal = std::make_unique<TerminalTimeline>("exit ", offset);
      exitGate->Events().SetListener([&exitTerminal](const json& e) { (*exitTerminal)(e); });
      if (!byCard) prepareExit(*exitGate);
      exitGate->Note("exit gate bench in " + exitOptions.dir.string() + ", local API http://127.0.0.1:" +
                     std::to_string(exitGate->ApiPort()));
      if (!startSession(*exitGate) || !(byCard ? scriptedCardExit(*exitGate) : scriptedExit(*exitGate, ticket)))
        status = 1;
      if (status == 0) exitGate->Note("exit controller memory: " + memory(exitGate->Process().Pid()));
    }
  } else if (script) {
    if (!(byCard ? scriptedCardExit(session) : scriptedExit(session, ticket))) status = 1;
    if (status == 0) session.Note("controller memory: " + memory(session.Process().Pid()));
  } else {
    session.Note("controller memory: " + memory(session.Process().Pid()));
  }
  if (!once && status == 0) {
    session.Note(page ? "controller keeps running; drive it from the page, Ctrl-C ends the bench"
                      : "controller keeps running; Ctrl-C ends the bench");
    while (!interrupted && session.Process().Running()) std::this_thread::sleep_for(200ms);
  }
  pageServer.Stop();
  if (exitGate) exitGate->Stop();
  session.Stop();
  return status;
}
