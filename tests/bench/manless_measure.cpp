// Figures of the controller on the bench, printed (never asserted):
//   - time from process start to the local API answering ping;
//   - resident memory after start-up;
//   - local API ping throughput and p99 latency (wrk, 2 connections, 10 s);
//   - whole-process CPU while idle, and while a car waits on loop 1;
//   - time from loop 1 occupied to the plate check reaching the cloud.
//
//   manless_measure [--idle-seconds N] [--no-wrk]
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_gpio.h"
#include "bench_wiring.h"
#include "fake_cloud.h"
#include "fake_display.h"
#include "manless_process.h"

using namespace manless::testing;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

constexpr int kLoop1 = 17, kLimitDown = 23;

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  auto close = all.rfind(')');
  std::istringstream rest(all.substr(close + 2));
  std::vector<std::string> f;
  std::string tok;
  while (rest >> tok) f.push_back(tok);
  // Fields after the name start at "state" (field 3); utime is 14, stime 15.
  double ticks = std::stod(f.at(11)) + std::stod(f.at(12));
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string statusField(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  return "?";
}

double cpuShare(pid_t pid, seconds span) {
  double before = cpuSeconds(pid);
  auto t0 = steady_clock::now();
  std::this_thread::sleep_for(span);
  double used = cpuSeconds(pid) - before;
  double wall = duration<double>(steady_clock::now() - t0).count();
  return 100.0 * used / wall;
}

}  // namespace

int main(int argc, char** argv) {
  int idleSeconds = 60;
  bool wrk = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--idle-seconds" && i + 1 < argc) idleSeconds = std::stoi(argv[++i]);
    else if (a == "--no-wrk") wrk = false;
  }

  ManlessProcess proc;
  FakeDisplay display;
  ReservedPort apiReservation;
  int apiPort = apiReservation.Port();
  FakeCloud cloud(FakeGateItem{}, BenchTargets(display, apiPort));
  cloud.SetProperty("check_lpr_delay", "500");
  BenchGpio gpio(proc.Root().string());
  gpio.SetInput(kLimitDown, true);
  proc.WriteConfig(BenchConfigFor(cloud));
  // The printer and the QR scanner are plugged in (the scanner's report pipe,
  // no writer): a gate missing either calls an operator and restarts.
  std::filesystem::create_directories(proc.UsbDir() / "0416:5011");
  std::filesystem::create_directories(proc.UsbDir() / "1eab:0c10");
  ::mkfifo((proc.UsbDir() / "1eab:0c10" / "ep01-in").c_str(), 0600);

  auto t0 = steady_clock::now();
  proc.Start();
  httplib::Client api("127.0.0.1", apiPort);
  api.set_connection_timeout(1s);
  while (!api.Get("/api/v1/gate/ping")) {
    if (!proc.Running() || steady_clock::now() - t0 > 60s) {
      std::fprintf(stderr, "controller did not come up:\n%s", proc.Dump().c_str());
      return 1;
    }
    std::this_thread::sleep_for(1ms);
  }
  auto startMs = duration_cast<milliseconds>(steady_clock::now() - t0).count();
  std::this_thread::sleep_for(2s);  // let the start-up tasks settle
  std::printf("start to ping answered: %lld ms\n", static_cast<long long>(startMs));
  std::printf("resident memory after start-up: %s (peak %s)\n", statusField(proc.Pid(), "VmRSS").c_str(),
              statusField(proc.Pid(), "VmHWM").c_str());
  std::printf("threads after start-up: %s\n", statusField(proc.Pid(), "Threads").c_str());
  std::fflush(stdout);

  if (wrk && std::system("command -v wrk >/dev/null 2>&1") == 0) {
    std::string cmd = "wrk -t1 -c2 -d10s --latency http://127.0.0.1:" + std::to_string(apiPort) +
                      "/api/v1/gate/ping | grep -E 'Requests/sec|99%|Latency '";
    std::printf("wrk, 2 connections, 10 s, GET /api/v1/gate/ping:\n");
    std::fflush(stdout);
    (void)std::system(cmd.c_str());
  }

  std::printf("idle CPU over %d s: %.3f %% of one core\n", idleSeconds,
              cpuShare(proc.Pid(), seconds(idleSeconds)));
  std::fflush(stdout);

  // A car on loop 1: measure the plate check's arrival at the cloud.
  cloud.peer().ClearRequests();
  auto arrive = steady_clock::now();
  gpio.SetInput(kLoop1, true);
  if (cloud.peer().WaitForRequests(FakeCloud::kCheckLprIn, 1, 10s)) {
    auto ms = duration_cast<milliseconds>(steady_clock::now() - arrive).count();
    std::printf("loop 1 occupied to plate check at the cloud: %lld ms (check_lpr_delay 500 ms, poll 100 ms)\n",
                static_cast<long long>(ms));
  } else {
    std::printf("loop 1 occupied: no plate check reached the cloud\n");
  }
  std::printf("CPU with a car waiting on loop 1 over %d s: %.3f %% of one core\n", idleSeconds / 2,
              cpuShare(proc.Pid(), seconds(idleSeconds / 2)));
  proc.Kill();
  return 0;
}
