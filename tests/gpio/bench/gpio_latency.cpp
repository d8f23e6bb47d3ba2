// Figures of the GPIO poll loop in real time, printed rather than asserted:
// the time from a GPLEV0 change on the bench file to the handler starting.
// Passes come every 100 ms, so the figure spreads over 0..100 ms plus the
// start of the handler's task.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_gpio.h"
#include "foundation/config.h"
#include "gpio/gpio_handler.h"
#include "test_files.h"

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kLoop1 = 17, kLoop2 = 27, kLimitUp = 22, kLimitDown = 23;

struct Hits {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<SteadyClock::time_point>> at;

  void Hit(const std::string& name) {
    std::lock_guard<std::mutex> l(mu);
    at[name].push_back(SteadyClock::now());
    cv.notify_all();
  }
  // The time of the n-th run of `name` (1-based), once it has come.
  bool Wait(const std::string& name, size_t n, SteadyClock::time_point* when) {
    std::unique_lock<std::mutex> l(mu);
    if (!cv.wait_for(l, 5s, [&] { return at[name].size() >= n; })) return false;
    *when = at[name][n - 1];
    return true;
  }
};

}  // namespace

int main() {
  using namespace manless;
  manless::testing::TempDir root;
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull >= 0) SetConsoleFd(devNull);
  GlobalValues().GlobalLogPath = root.path() + "/log_files";
  GlobalValues().GlobalGateID = "gpiobench";

  manless::testing::BenchGpio bench(root.path());
  Pinout pinout;
  pinout.Loop1 = kLoop1;
  pinout.Loop2 = kLoop2;
  pinout.LimitUp = kLimitUp;
  pinout.LimitDown = kLimitDown;
  pinout.Relay1 = 5;
  pinout.Relay2 = 6;
  pinout.Relay3 = 13;
  pinout.Relay4 = 19;
  pinout.Relay5 = 26;
  pinout.Emergency = 24;
  pinout.Ticket = 25;
  auto [block, openErr] = OpenGpioBlock(bench.Path());
  if (openErr) {
    std::fprintf(stderr, "%s\n", openErr->c_str());
    return 1;
  }
  auto [gpio, err] = NewGpioHandler(pinout, std::shared_ptr<GpioBlock>(std::move(block)));
  if (err) {
    std::fprintf(stderr, "%s\n", err->c_str());
    return 1;
  }
  Hits hits;
  auto on = [&](const char* name) { return [&hits, name] { hits.Hit(name); }; };
  gpio->OnLoop1FallState(on("loop1Fall"));
  gpio->OnLoop1RiseState(on("loop1Rise"));
  gpio->OnLoop2FallState(on("loop2Fall"));
  gpio->OnLoop2RiseState(on("loop2Rise"));
  gpio->OnLimitDownFallState(on("limitDownFall"));
  gpio->OnLimitDownRiseState(on("limitDownRise"));
  gpio->OnLimitTopFallState(on("limitTopFall"));
  gpio->OnLimitTopRiseState(on("limitTopRise"));
  gpio->OnIndicatorState([](bool, bool, bool, bool, bool, bool) {});

  GpioHandler* h = gpio.get();
  std::jthread loop([h](std::stop_token st) { h->Run(st); });
  std::this_thread::sleep_for(1200ms);  // the loop accepts no event in its first second

  // Eight different events in turn, at least 150 ms apart: each event repeats
  // only every 1.2 s or more and each limit release comes 600 ms or more after
  // its closure, so no filter drops any of them. The extra spacing moves each
  // edge to another point of the 100 ms poll period.
  struct Edge {
    int pin;
    bool active;
    const char* handler;
  };
  const Edge cycle[] = {{kLoop1, true, "loop1Fall"},         {kLoop2, true, "loop2Fall"},
                        {kLimitDown, true, "limitDownFall"}, {kLimitUp, true, "limitTopFall"},
                        {kLoop1, false, "loop1Rise"},        {kLoop2, false, "loop2Rise"},
                        {kLimitDown, false, "limitDownRise"}, {kLimitUp, false, "limitTopRise"}};
  constexpr int kEdges = 64;
  std::vector<double> ms;
  std::map<std::string, size_t> seen;
  auto next = SteadyClock::now();
  for (int i = 0; i < kEdges; ++i) {
    const Edge& e = cycle[i % 8];
    std::this_thread::sleep_until(next);
    next += 150ms + std::chrono::milliseconds((i * 37) % 100);
    const auto t0 = SteadyClock::now();
    bench.SetInput(e.pin, e.active);
    SteadyClock::time_point hit;
    if (!hits.Wait(e.handler, ++seen[e.handler], &hit)) {
      std::fprintf(stderr, "%s #%zu never ran\n", e.handler, seen[e.handler]);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(hit - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("GPLEV0 change to handler start over %d edges: min %.2f ms, median %.2f ms, max %.2f ms\n", kEdges,
              ms.front(), ms[ms.size() / 2], ms.back());
  return 0;
}
