// Figures of an exit paid by prepaid card on the bench, printed (never
// asserted): a vehicle waits with its plate read and no card on the simulated
// reader; the card is put on the reader ("tap") and the times to the rate
// check at the cloud, to the deduction command at the reader and to the
// barrier's open pulse are taken. Each run is a fresh controller.
//
//   manless_card_measure [--runs N]
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_gpio.h"
#include "bench_wiring.h"
#include "card_reader_sim.h"
#include "fake_cloud.h"
#include "fake_display.h"
#include "manless_process.h"
#include "test_files.h"

using namespace manless::testing;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

constexpr int kLoop1 = 17, kLimitDown = 23, kRelay1 = 5;

struct Run {
  double toRate = -1, toDeduct = -1, toOpen = -1;  // ms after the tap
};

double ms(steady_clock::duration d) { return duration_cast<microseconds>(d).count() / 1000.0; }

bool measureOnce(Run& run) {
  CardReaderSim sim;
  sim.SetCard(std::nullopt);  // nobody has tapped yet
  FakeDisplay display;
  ReservedPort api;
  FakeGateItem item;
  item.type = "out";
  FakeCloud cloud(item, BenchTargets(display, api.Port()));
  cloud.SetCode(FakeCloud::kCheckLprOut, 111);
  cloud.SetProperty("payment_port", sim.Path());
  cloud.SetProperty("manless_delay_check_xendit", "60");
  ManlessProcess proc;
  std::filesystem::create_directories(proc.UsbDir() / "0416:5011");
  std::filesystem::create_directories(proc.UsbDir() / "1eab:0c10");
  ::mkfifo((proc.UsbDir() / "1eab:0c10" / "ep01-in").c_str(), 0600);
  BenchGpio gpio(proc.Root().string());
  gpio.SetInput(kLimitDown, true);
  PulseRecorder opens(gpio, kRelay1);
  proc.WriteConfig(BenchConfigFor(cloud));
  proc.Start();
  if (proc.WaitForLine("Reader initialized", 20s) < 0) {
    std::fprintf(stderr, "reader not initialised\n%s", proc.Dump().c_str());
    return false;
  }
  std::this_thread::sleep_for(1200ms);  // start-up edges are dropped
  gpio.SetInput(kLoop1, true);
  if (!display.WaitForRequests("/alert", 1, 20s)) return false;
  // Let the session poll the empty reader a few times first.
  std::this_thread::sleep_for(1500ms);

  const auto tap = steady_clock::now();
  sim.SetCard(CardReaderSim::Card{});
  if (!cloud.peer().WaitForRequests(FakeCloud::kCheckParkingRates, 1, 20s)) return false;
  run.toRate = ms(steady_clock::now() - tap);
  if (!opens.WaitPulses(1, 30s)) {
    std::fprintf(stderr, "barrier not opened\n%s", proc.Dump().c_str());
    return false;
  }
  run.toOpen = ms(opens.Pulses().at(0).seenHigh - tap);
  // Once the exit is complete the session stops talking to the reader: its
  // latest command is the deduction.
  run.toDeduct = sim.Debits() > 0 ? ms(sim.LastCommandAt() - tap) : -1;
  proc.Kill();
  return true;
}

void print(const char* what, std::vector<double> v) {
  v.erase(std::remove(v.begin(), v.end(), -1.0), v.end());
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  std::printf("%-28s median %8.1f ms   min %8.1f   max %8.1f   (n=%zu)\n", what, v[v.size() / 2], v.front(),
              v.back(), v.size());
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--runs N]\n", argv[0]);
      return 2;
    }
  }
  std::vector<double> rate, deduct, open;
  for (int i = 0; i < runs; ++i) {
    Run r;
    if (!measureOnce(r)) return 1;
    rate.push_back(r.toRate);
    deduct.push_back(r.toDeduct);
    open.push_back(r.toOpen);
  }
  std::printf("exit by prepaid card, from the tap (card put on the simulated reader):\n");
  print("tap -> rate check at cloud", rate);
  print("tap -> deduction command", deduct);
  print("tap -> barrier open pulse", open);
  return 0;
}
