// CPU figures of a vehicle waiting on loop 1, printed rather than asserted:
// the controller with its GPIO poll loop in real time and a running cycle
// monitor, then the same without the monitor, then a cycle monitor alone.
// No cloud or display traffic happens, so no HTTP keep-alive clouds the
// figures.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "bench_gpio.h"
#include "controller/barrier_flow.h"
#include "controller/controller.h"
#include "controller/cycle_monitor.h"
#include "fake_display.h"
#include "fake_peer.h"
#include "peripherals/audio/recording_sink.h"
#include "test_files.h"

using namespace std::chrono_literals;

namespace {

// Used both for the pinout and for setting the input, so the simulated vehicle appears on the line
// that the controller reads.
constexpr int kLoop1 = 5;

// Adds user and system time for the whole process, so every thread counts, including those of the
// fake servers.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// The calling thread sleeps while the others work, so it adds almost nothing itself. Real elapsed
// time is the divisor because a sleep can overrun: 0.05 s of CPU in 5.0 s prints 1.000 %. One
// fully busy core is 100 %.
void Measure(const char* what, std::chrono::seconds span) {
  const auto wall0 = std::chrono::steady_clock::now();
  const double cpu0 = CpuSeconds();
  std::this_thread::sleep_for(span);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double cpu = CpuSeconds() - cpu0;
  std::printf("CPU while a vehicle waits on loop 1 (%s): %.4f s in %.1f s = %.3f %%\n", what, cpu, wall,
              100.0 * cpu / wall);
}

}  // namespace

int main() {
  using namespace manless;
  // Declared first and so destroyed last, after the objects below that use its path.
  manless::testing::TempDir root;
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull >= 0) SetConsoleFd(devNull);
  GlobalValues().GlobalLogPath = root.path() + "/log_files";
  GlobalValues().GlobalGateID = "cpubench";

  manless::testing::FakePeer cloud;
  manless::testing::FakeDisplay display;
  manless::testing::BenchGpio bench(root.path());

  Config cfg;
  cfg.BaseUrl = cloud.BaseUrl();
  cfg.Timeout = 5;
  cfg.Location = 7;
  cfg.Gate = "G1";
  Gate gate;
  gate.GateID = "G1";
  gate.Type = "in";
  // An hour is far beyond the few seconds measured, so the monitor doesn't time out and call for
  // help during a run.
  gate.MaxLifeCycleDuration = 3600;
  Pinout pinout;
  pinout.Loop1 = kLoop1;
  pinout.Loop2 = 6;
  pinout.LimitUp = 13;
  pinout.LimitDown = 19;
  pinout.Ticket = 20;
  pinout.Emergency = 21;
  pinout.Relay1 = 17;
  pinout.Relay2 = 27;
  pinout.Relay3 = 22;
  pinout.Relay4 = 23;
  pinout.Relay5 = 24;

  auto [block, blockErr] = OpenGpioBlock(bench.Path());
  if (blockErr) {
    std::fprintf(stderr, "%s\n", blockErr->c_str());
    return 1;
  }
  auto [handler, handlerErr] = NewGpioHandler(pinout, std::shared_ptr<GpioBlock>(std::move(block)));
  if (handlerErr) {
    std::fprintf(stderr, "%s\n", handlerErr->c_str());
    return 1;
  }
  std::shared_ptr<GpioHandler> gpio = std::move(handler);

  ControllerParts parts;
  parts.apiClient = std::make_shared<ApiClient>(ApiClientConfig{cloud.BaseUrl(), 5, "user", "pass", 0});
  parts.ui = std::make_shared<ApiUI>(display.BaseUrl());
  parts.gpioHandler = gpio;
  parts.audio = std::make_shared<PromptPlayer>(std::make_unique<RecordingSink>(), nullptr);
  auto ctl = std::make_unique<Controller>(cfg, std::move(parts));
  ctl->state().SetParameters(gate, pinout);
  ctl->state().flag().InitHardwareState();
  ctl->state().flag().SetSpeakerState(false);
  if (!ctl->Assemble()) {
    std::fprintf(stderr, "assembly failed\n");
    return 1;
  }

  // Holds a plain pointer to the handler, so the thread must end before the handler goes. The stop
  // token is what lets Run return.
  std::jthread loop([h = gpio.get()](std::stop_token st) { h->Run(st); });
  bench.SetInput(kLoop1, true);
  // The monitor ends when it finds loop 1 free, so the input has to be seen before the monitor
  // starts.
  std::this_thread::sleep_for(300ms);  // latched by the poll loop
  CycleMonitor* monitor = ctl->flowsForTest().barrier.cycleMonitor();
  monitor->Start();
  // Keeps the work of starting up out of the figure.
  std::this_thread::sleep_for(100ms);
  Measure("GPIO poll loop + cycle monitor", 5s);
  monitor->Stop("finish");
  std::this_thread::sleep_for(100ms);
  Measure("GPIO poll loop only", 5s);
  // Polling must have ended before the last measurement, or its CPU time would be counted for the
  // lone monitor.
  loop.request_stop();
  loop.join();

  // The first callback always returns true and the second does nothing, so what remains is the
  // cost of the monitor's own waiting.
  CycleMonitor alone(
      LoggerSync::NewSync("CONTROL", false), [] { return true; }, [](int64_t) {}, 3600);
  alone.Start();
  std::this_thread::sleep_for(100ms);
  Measure("cycle monitor alone", 3s);
  alone.Shutdown();
  ctl.reset();
  return 0;
}
