// Figures of the controller on the bench, printed (never asserted):
//   - time from process start to the local API answering ping;
//   - resident memory after start-up;
//   - local API ping throughput and p99 latency (wrk, 2 connections, 10 s);
//   - whole-process CPU while idle, and while a car waits on loop 1;
//   - time from loop 1 occupied to the plate check reaching the cloud;
//   - the threads after start-up (and their names), and the threads created
//     over a run of ticket passages (every thread id seen by polling the
//     process's task list every 2 ms, less those there before);
//   - the shared libraries mapped after start-up.
//
//   manless_measure [--idle-seconds N] [--no-wrk] [--passages N] [--intercom-off] [--stacks] [--log]
//
// The fake cloud turns every feature on; --intercom-off turns the intercom
// off, as on an entry gate without one.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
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

constexpr int kLoop1 = 17, kLoop2 = 27, kLimitUp = 22, kLimitDown = 23, kTicket = 25;

// The process's threads now: id -> name.
std::map<long, std::string> tasks(pid_t pid) {
  std::map<long, std::string> out;
  std::error_code ec;
  const auto dir = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    out[std::stol(it->path().filename().string())] = name;
  }
  return out;
}

// Every thread id of the process seen while it runs, polled every 2 ms.
class TaskWatch {
 public:
  explicit TaskWatch(pid_t pid)
      : poller_([this, pid](std::stop_token stop) {
          while (!stop.stop_requested()) {
            auto now = tasks(pid);
            {
              std::lock_guard<std::mutex> l(mu_);
              for (auto& [tid, name] : now) seen_.emplace(tid, name);
            }
            std::this_thread::sleep_for(2ms);
          }
        }) {}
  std::map<long, std::string> Seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::map<long, std::string> seen_;
  std::jthread poller_;
};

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

// The shared libraries the process has mapped (distinct files named *.so*).
std::set<std::string> sharedLibraries(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> out;
  std::string line;
  while (std::getline(maps, line)) {
    auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    if (std::filesystem::path(path).filename().string().find(".so") != std::string::npos) out.insert(path);
  }
  return out;
}

// Nanoseconds on the CPU of each live thread (the first field of its
// schedstat): at an idle controller's level one 10 ms tick of utime/stime
// is a sixth of the figure.
std::map<std::string, double> threadRunNs(pid_t pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(t.path() / "schedstat");
    double ns = 0;
    if (in >> ns) out[t.path().filename().string()] = ns;
  }
  return out;
}

// Share of one core over `span`: the threads' run times where the kernel
// keeps them (a thread that ends within the span loses its last part),
// otherwise the process's ticks.
double cpuShare(pid_t pid, seconds span) {
  const double ticksBefore = cpuSeconds(pid);
  const auto before = threadRunNs(pid);
  auto t0 = steady_clock::now();
  std::this_thread::sleep_for(span);
  const auto after = threadRunNs(pid);
  const double ticksUsed = cpuSeconds(pid) - ticksBefore;
  const double wall = duration<double>(steady_clock::now() - t0).count();
  if (before.empty() || after.empty()) return 100.0 * ticksUsed / wall;
  double ns = 0;
  for (const auto& [tid, end] : after) {
    auto it = before.find(tid);
    ns += end - (it == before.end() ? 0.0 : it->second);
  }
  return 100.0 * ns / 1e9 / wall;
}

}  // namespace

int main(int argc, char** argv) {
  // A freshly linked executable's pages stay dirty in the page cache and
  // would count as the controller's private dirty memory.
  ::sync();
  int idleSeconds = 60;
  bool wrk = true;
  int passages = 20;
  bool stacks = false;  // print every thread's stack after start-up (gdb)
  bool showLog = false;  // the controller's log at the end, on standard error
  bool intercom = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--idle-seconds" && i + 1 < argc) idleSeconds = std::stoi(argv[++i]);
    else if (a == "--passages" && i + 1 < argc) passages = std::stoi(argv[++i]);
    else if (a == "--no-wrk") wrk = false;
    else if (a == "--stacks") stacks = true;
    else if (a == "--log") showLog = true;
    else if (a == "--intercom-off") intercom = false;
  }

  ManlessProcess proc;
  FakeDisplay display;
  ReservedPort apiReservation;
  int apiPort = apiReservation.Port();
  FakeCloud cloud(FakeGateItem{}, BenchTargets(display, apiPort));
  cloud.SetProperty("check_lpr_delay", "500");
  // A recognised plate of a non-member: the gate asks for a card or ticket.
  cloud.SetCode(FakeCloud::kCheckLprIn, 111);
  if (!intercom) cloud.SetFeature("INTERCOM", false, false);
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
  std::printf("intercom feature: %s\n", intercom ? "on" : "off");
  std::printf("start to ping answered: %lld ms\n", static_cast<long long>(startMs));
  std::printf("resident memory after start-up: %s (peak %s)\n", statusField(proc.Pid(), "VmRSS").c_str(),
              statusField(proc.Pid(), "VmHWM").c_str());
  {
    const auto libs = sharedLibraries(proc.Pid());
    std::printf("shared libraries mapped after start-up: %zu\n", libs.size());
    for (const char* name : {"gstreamer", "portaudio", "opus", "nice", "manless_intercom"}) {
      bool found = false;
      for (const auto& l : libs) found = found || l.find(name) != std::string::npos;
      std::printf("  %s: %s\n", name, found ? "loaded" : "not loaded");
    }
  }
  std::printf("threads after start-up: %s\n", statusField(proc.Pid(), "Threads").c_str());
  if (stacks) {
    std::fflush(stdout);
    const std::string cmd = "gdb -q -batch -p " + std::to_string(proc.Pid()) +
                            " -ex 'thread apply all bt 24' 2>/dev/null | grep -E '^(Thread|#)'";
    if (std::system(cmd.c_str()) != 0) std::printf("(gdb could not attach)\n");
  }
  {
    std::map<std::string, int> names;
    for (auto& [tid, name] : tasks(proc.Pid())) ++names[name];
    std::printf("  by name:");
    for (auto& [name, n] : names) std::printf(" %s x%d", name.c_str(), n);
    std::printf("\n");
  }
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
  std::fflush(stdout);

  // Ticket passages: threads created on the way (edges, prompts, milestones,
  // relay pulses, indicator reports).
  auto reach = [&](const char* line, int from, milliseconds timeout = 10s) {
    if (proc.WaitForLine(line, timeout, from) >= 0) return true;
    std::printf("passage stalled waiting for \"%s\"\n", line);
    std::fprintf(stderr, "%s", proc.Dump().c_str());
    return false;
  };
  auto mark = [&] { return static_cast<int>(proc.Lines().size()); };
  // The waiting car leaves first; the gate is back at rest.
  int from = mark();
  gpio.SetInput(kLoop1, false);
  (void)reach("loop 1 armed", from);
  std::this_thread::sleep_for(1s);
  const auto before = tasks(proc.Pid());
  int done = 0;
  {
    TaskWatch watch(proc.Pid());
    for (int i = 0; i < passages; ++i) {
      from = mark();
      gpio.SetInput(kLoop1, true);
      if (!reach("Playing ./media/v2/silahkan_tap_kartu_atau_tekan_tombol_tiket.mp3", from, 30s)) break;
      from = mark();
      gpio.SetInput(kTicket, true);
      if (!reach("ticket button detected", from)) break;
      gpio.SetInput(kTicket, false);
      if (!reach("Playing ./media/v2/selamat_datang.mp3", from)) break;
      from = mark();
      gpio.SetInput(kLimitDown, false);
      std::this_thread::sleep_for(300ms);
      gpio.SetInput(kLimitUp, true);
      if (!reach("gate opened", from)) break;
      from = mark();
      const int released = from;  // loop 1 re-arms a second after this, maybe before the gate closes
      gpio.SetInput(kLoop1, false);
      if (!reach("loop 1 released", from)) break;
      from = mark();
      gpio.SetInput(kLoop2, true);
      if (!reach("loop 2 detected", from)) break;
      std::this_thread::sleep_for(300ms);
      gpio.SetInput(kLoop2, false);
      if (!reach("loop 2 released", from)) break;
      std::this_thread::sleep_for(600ms);
      from = mark();
      gpio.SetInput(kLimitUp, false);
      if (!reach("barier closing", from)) break;
      gpio.SetInput(kLimitDown, true);
      if (!reach("reset control.", from)) break;
      if (!reach("loop 1 armed", released)) break;
      ++done;
    }
    std::this_thread::sleep_for(6s);  // one indicator report at rest, and the passages' late work
    int created = 0;
    std::map<std::string, int> names;
    for (auto& [tid, name] : watch.Seen()) {
      if (before.count(tid)) continue;
      ++created;
      ++names[name];
    }
    std::printf("threads created over %d passages: %d\n", done, created);
    if (!names.empty()) {
      std::printf("  by name:");
      for (auto& [name, n] : names) std::printf(" %s x%d", name.c_str(), n);
      std::printf("\n");
    }
    std::printf("threads after the passages: %s\n", statusField(proc.Pid(), "Threads").c_str());
  }
  if (showLog) std::fprintf(stderr, "%s", proc.Dump().c_str());
  proc.Kill();
  return 0;
}
