// Figures of an exit gate on the bench, printed (never asserted):
//   - from the last character of a scan written to the scanner's pipe to the
//     rate-check request at the cloud, and the controller's own share beyond
//     the 300 ms of silence that ends a scan;
//   - whole-process CPU of an exit gate left idle with the QR scanner open and
//     a payment-status checker running (status "not paid" every period).
//
//   manless_exit_measure [--scans N] [--idle-seconds N] [--period S]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_gpio.h"
#include "bench_wiring.h"
#include "fake_cloud.h"
#include "fake_display.h"
#include "hid_keys.h"
#include "manless_process.h"

using namespace manless::testing;
using namespace std::chrono;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr int kLoop1 = 17, kLimitDown = 23;
constexpr auto kScanSilence = 300ms;  // the scanner module's end of a scan

double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string tok; rest >> tok;) f.push_back(tok);
  // Fields after the name start at "state" (field 3); utime is 14, stime 15.
  return (std::stod(f.at(11)) + std::stod(f.at(12))) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

json envelope(int code, json data) {
  return {{"code", code}, {"status", code == 200 ? 1 : 0}, {"message", code == 200 ? "Success" : "refused"},
          {"data", data}};
}

}  // namespace

int main(int argc, char** argv) {
  int scans = 10, idleSeconds = 30, period = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--scans") scans = std::stoi(argv[i + 1]);
    else if (a == "--idle-seconds") idleSeconds = std::stoi(argv[i + 1]);
    else if (a == "--period") period = std::stoi(argv[i + 1]);
  }

  ManlessProcess proc;
  FakeDisplay display;
  ReservedPort apiReservation;
  const int apiPort = apiReservation.Port();
  FakeGateItem item;
  item.type = "out";
  FakeCloud cloud(item, BenchTargets(display, apiPort));
  cloud.SetCode(FakeCloud::kCheckLprOut, 111);
  cloud.SetFeature("STI", false, false);
  cloud.SetProperty("sti_disable", "true");
  cloud.SetProperty("manless_delay_check_xendit", std::to_string(period));
  BenchGpio gpio(proc.Root().string());
  gpio.SetInput(kLimitDown, true);
  proc.WriteConfig(BenchConfigFor(cloud));

  // The printer is plugged in; the scanner's report pipe has its writing end
  // held open.
  std::filesystem::create_directories(proc.UsbDir() / "0416:5011");
  const auto dir = proc.UsbDir() / "1eab:0c10";
  std::filesystem::create_directories(dir);
  ::mkfifo((dir / "ep01-in").c_str(), 0600);
  const int writer = ::open((dir / "ep01-in").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);

  // Every rate check is refused (ticket not found), which frees it for the
  // next scan of the same car, until the last one is let through.
  std::mutex mu;
  std::vector<steady_clock::time_point> arrivals;
  std::atomic<bool> letThrough{false};
  cloud.peer().On("POST", FakeCloud::kCheckParkingRates, [&](const RecordedRequest&) {
    {
      std::lock_guard<std::mutex> l(mu);
      arrivals.push_back(steady_clock::now());
    }
    json data = {{"transaction_id", "TRX-0001"}, {"plate_number", "B1234CD"}, {"in_date", "2025-03-01 07:15:02"},
                 {"out_date", "2025-03-01 09:20:05"}, {"parking_rate", "5000"}, {"amount_fine", "0"},
                 {"qris_value", "QRIS-BENCH"}};
    return Reply{200, envelope(letThrough ? 200 : 411, data).dump()};
  });

  proc.Start();
  httplib::Client api("127.0.0.1", apiPort);
  api.set_connection_timeout(1s);
  const auto t0 = steady_clock::now();
  while (!api.Get("/api/v1/gate/ping")) {
    if (!proc.Running() || steady_clock::now() - t0 > 60s) {
      std::fprintf(stderr, "controller did not come up:\n%s", proc.Dump().c_str());
      return 1;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(1500ms);  // start-up edges are dropped
  gpio.SetInput(kLoop1, true);
  if (!cloud.peer().WaitForRequests(FakeCloud::kCheckLprOut, 1, 10s) ||
      proc.WaitForLine("Playing ./media/v2/silahkan_tap_kartu_emoney_atau_scan_tiket_anda.mp3", 20s) < 0) {
    std::fprintf(stderr, "no plate check:\n%s", proc.Dump().c_str());
    return 1;
  }

  const std::string code = "https://kivo.example/t?ticket_id=TICKET-0001";
  std::string bytes;
  for (const auto& r : manless::bench::HidReportsFor(code).reports)
    bytes.append(reinterpret_cast<const char*>(r.data()), r.size());
  std::vector<double> shares;
  for (int i = 0; i < scans + 1; ++i) {
    if (i == scans) letThrough = true;
    const size_t before = cloud.peer().RequestsTo(FakeCloud::kCheckParkingRates).size();
    if (::write(writer, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return 1;
    const auto written = steady_clock::now();
    if (!cloud.peer().WaitForRequests(FakeCloud::kCheckParkingRates, before + 1, 10s)) {
      std::fprintf(stderr, "scan %d reached no rate check:\n%s", i, proc.Dump().c_str());
      return 1;
    }
    // The peer records a request before its handler runs: wait for ours.
    steady_clock::time_point arrived;
    for (;;) {
      {
        std::lock_guard<std::mutex> l(mu);
        if (arrivals.size() > before) {
          arrived = arrivals[before];
          break;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    shares.push_back(duration<double, std::milli>(arrived - written - kScanSilence).count());
    std::this_thread::sleep_for(500ms);  // the refusal frees the rate check
  }
  std::sort(shares.begin(), shares.end());
  std::printf("scan (%zu characters) to rate check at the cloud, beyond the %lld ms of silence, %zu scans:\n",
              code.size(), static_cast<long long>(kScanSilence.count()), shares.size());
  std::printf("  min %.1f ms, median %.1f ms, max %.1f ms\n", shares.front(), shares[shares.size() / 2],
              shares.back());
  std::fflush(stdout);

  // The last scan was let through: the payment screen and its checker run.
  if (!display.WaitForRequests("/payment", 1, 10s)) {
    std::fprintf(stderr, "no payment screen:\n%s", proc.Dump().c_str());
    return 1;
  }
  std::this_thread::sleep_for(1s);
  const size_t pollsBefore = cloud.peer().RequestsTo(FakeCloud::kCheckXenditStatus).size();
  const double cpuBefore = cpuSeconds(proc.Pid());
  const auto idleStart = steady_clock::now();
  std::this_thread::sleep_for(seconds(idleSeconds));
  const double used = cpuSeconds(proc.Pid()) - cpuBefore;
  const double wall = duration<double>(steady_clock::now() - idleStart).count();
  const size_t polls = cloud.peer().RequestsTo(FakeCloud::kCheckXenditStatus).size() - pollsBefore;
  std::printf("exit gate idle with the scanner open and the status checker running (period %d s), %d s:\n", period,
              idleSeconds);
  std::printf("  CPU %.3f %% of one core; %zu status polls in the window\n", 100.0 * used / wall, polls);
  std::fflush(stdout);
  proc.Kill();
  ::close(writer);
  return 0;
}
