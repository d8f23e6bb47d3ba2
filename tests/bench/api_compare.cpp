// The local API's ping beside a minimal Go net/http server answering the same
// route, in one run on one machine, printed (never asserted):
//   - requests per second and p99 latency under wrk (1 thread, 2 connections,
//     8 s each, after a short warm-up), the two sides one after the other;
//   - PSS and Private_Dirty of both processes after the same load
//     (/proc/PID/smaps_rollup), and the controller's threads at rest.
// The controller is the real executable on the bench, started as
// manless_measure starts it. The Go server (tests/bench/go/ping_server.go) is
// built into the build folder at run time; without `go` that side is skipped.
//
//   manless_api_compare [--seconds N] [--rounds N] [--binary PATH] [--intercom-off]
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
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

constexpr int kLimitDownPin = 23;
constexpr const char* kPingPath = "/api/v1/gate/ping";

struct WrkFigures {
  double requestsPerSecond = 0;
  std::string p99 = "?";
  std::string errors;  // wrk's lines about socket errors and non-2xx answers
  bool ran = false;
};

std::string runCaptured(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

WrkFigures runWrk(int port, int seconds) {
  WrkFigures f;
  const std::string out = runCaptured("wrk -t1 -c2 -d" + std::to_string(seconds) + "s --latency http://127.0.0.1:" +
                                      std::to_string(port) + kPingPath + " 2>&1");
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "Requests/sec:") {
      words >> f.requestsPerSecond;
      f.ran = true;
    } else if (first == "99%") {
      words >> f.p99;
    } else if (first == "Socket" || first == "Non-2xx") {
      f.errors += "    " + line + "\n";
    }
  }
  if (!f.ran) f.errors = out;
  return f;
}

// Kilobytes of one field of /proc/PID/smaps_rollup, or -1.
long rollupKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) != 0) continue;
    return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

std::string statusField(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) {
      auto value = line.substr(key.size() + 1);
      return value.substr(value.find_first_not_of(" \t"));
    }
  return "?";
}

std::string threadNames(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code ec;
  const auto dir = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++names[name];
  }
  std::string out;
  for (auto& [name, n] : names) out += " " + name + " x" + std::to_string(n);
  return out;
}

bool answersPing(int port, seconds limit) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(1s);
  const auto end = steady_clock::now() + limit;
  while (steady_clock::now() < end) {
    if (auto res = c.Get(kPingPath); res && res->status == 200) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The Go server as a child process.
class GoServer {
 public:
  ~GoServer() { Stop(); }

  // Builds and starts it on `port`; false (with the reason printed) when
  // there is no Go toolchain or the build fails.
  bool Start(int port) {
    if (std::system("command -v go >/dev/null 2>&1") != 0) {
      std::printf("go: not installed (Debian package golang-go), the Go side is skipped\n");
      return false;
    }
    const std::string binary = std::string(MANLESS_BENCH_OUT_DIR) + "/go_ping_server";
    const std::string cache = std::string(MANLESS_BENCH_OUT_DIR) + "/go-cache";
    // Standard library only: no module is fetched, whatever the environment says.
    const std::string build = "cd '" MANLESS_BENCH_OUT_DIR "' && GOCACHE='" + cache +
                              "' GOPATH='" + cache + "/path' GOPROXY=off GOFLAGS= go build -o '" + binary +
                              "' '" MANLESS_GO_PING_SOURCE "' 2>&1";
    const std::string out = runCaptured(build + "; echo \"exit $?\"");
    if (out.find("exit 0") == std::string::npos) {
      std::printf("go build failed, the Go side is skipped:\n%s", out.c_str());
      return false;
    }
    // A file just written stays dirty in the page cache, and a process
    // mapping it counts those pages as its own private dirty memory: both
    // executables are written out before either starts.
    ::sync();
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string portText = std::to_string(port);
      ::execl(binary.c_str(), binary.c_str(), portText.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    return pid_ > 0;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

void printMemory(const char* who, pid_t pid) {
  std::printf("  %-10s PSS %6ld kB   Private_Dirty %6ld kB   threads %s\n", who, rollupKb(pid, "Pss"),
              rollupKb(pid, "Private_Dirty"), statusField(pid, "Threads").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 8;
  int rounds = 1;
  bool intercom = true;
  std::string binary;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::stoi(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) rounds = std::stoi(argv[++i]);
    else if (a == "--binary" && i + 1 < argc) binary = argv[++i];
    else if (a == "--intercom-off") intercom = false;
  }
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::printf("wrk: not installed (Debian package wrk), nothing to measure\n");
    return 0;
  }

  ManlessProcess proc;
  if (!binary.empty()) proc.SetCommand(binary);
  FakeDisplay display;
  ReservedPort apiReservation;
  const int apiPort = apiReservation.Port();
  FakeCloud cloud(FakeGateItem{}, BenchTargets(display, apiPort));
  // The fake cloud turns every feature on; a gate without the intercom loads
  // none of its libraries.
  if (!intercom) cloud.SetFeature("INTERCOM", false, false);
  BenchGpio gpio(proc.Root().string());
  gpio.SetInput(kLimitDownPin, true);
  proc.WriteConfig(BenchConfigFor(cloud));
  // The printer and the QR scanner are plugged in: a gate missing either
  // calls an operator and restarts.
  std::filesystem::create_directories(proc.UsbDir() / "0416:5011");
  std::filesystem::create_directories(proc.UsbDir() / "1eab:0c10");
  ::mkfifo((proc.UsbDir() / "1eab:0c10" / "ep01-in").c_str(), 0600);
  proc.Start();
  if (!answersPing(apiPort, 60s)) {
    std::fprintf(stderr, "controller did not come up:\n%s", proc.Dump().c_str());
    return 1;
  }
  std::this_thread::sleep_for(2s);  // let the start-up tasks settle
  std::printf("controller threads at rest: %s (%s)\n", statusField(proc.Pid(), "Threads").c_str(),
              threadNames(proc.Pid()).c_str() + 1);

  GoServer go;
  ReservedPort goReservation;
  const int goPort = goReservation.Port();
  bool withGo = go.Start(goPort);
  if (withGo && !answersPing(goPort, 10s)) {
    std::printf("the Go server did not answer, the Go side is skipped\n");
    go.Stop();
    withGo = false;
  }
  std::fflush(stdout);

  // A short run first: connections, caches and the Go runtime's heap settle.
  (void)runWrk(apiPort, 1);
  if (withGo) (void)runWrk(goPort, 1);

  std::printf("wrk -t1 -c2 -d%ds GET %s\n", seconds, kPingPath);
  std::printf("  %-10s %12s %10s\n", "server", "requests/s", "p99");
  for (int round = 0; round < rounds; ++round) {
    auto show = [](const char* who, const WrkFigures& f) {
      if (f.ran) {
        std::printf("  %-10s %12.0f %10s\n", who, f.requestsPerSecond, f.p99.c_str());
      } else {
        std::printf("  %-10s wrk did not finish\n", who);
      }
      if (!f.errors.empty()) std::printf("%s", f.errors.c_str());
      std::fflush(stdout);
    };
    show("manless", runWrk(apiPort, seconds));
    if (withGo) show("go", runWrk(goPort, seconds));
  }

  std::printf("memory after the load (smaps_rollup):\n");
  printMemory("manless", proc.Pid());
  if (withGo) printMemory("go", go.Pid());
  std::this_thread::sleep_for(1s);
  std::printf("controller threads after the load: %s (%s)\n", statusField(proc.Pid(), "Threads").c_str(),
              threadNames(proc.Pid()).c_str() + 1);
  go.Stop();
  proc.Kill();
  return 0;
}
