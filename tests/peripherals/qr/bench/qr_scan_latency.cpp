// How long the scanner takes from the last character of a scan (its report
// written to the bench pipe) to the code reaching the handler, less the 300 ms
// of silence that ends a scan: the program's own share. Prints figures only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <vector>

#include "foundation/logger.h"
#include "peripherals/qr/qr_collector.h"
#include "peripherals/qr/qr_scanner.h"
#include "test_files.h"

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

int main() {
  using namespace manless;
  constexpr int kScans = 30;
  const std::string code = "tkt20240501081530x7q";  // 20 characters, letters and digits

  manless::testing::TempDir dir;
  const std::string dev = dir.path() + "/05e0:1200";
  std::filesystem::create_directories(dev);
  const std::string pipe = dev + "/ep02-in";
  if (::mkfifo(pipe.c_str(), 0600) != 0) {
    std::perror("mkfifo");
    return 1;
  }

  // The scanner's log lines go to their file only: the console is for the figures.
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  SetConsoleFd(devNull);
  manless::testing::LogCapture logs("QR");
  QrScanner scanner(QrScannerConfig{.VID = 0x05E0, .PID = 0x1200, .Endpoint = 2}, NewBenchUsbBus(dir.path()),
                    SystemClock(), logs.log());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, SteadyClock::time_point>> got;
  scanner.OnQrCode([&](const std::string& c) {
    auto at = SteadyClock::now();
    std::lock_guard<std::mutex> l(mu);
    got.push_back({c, at});
    cv.notify_all();
  });
  scanner.Start();
  if (!logs.WaitFor("QR scanner initialized")) {
    std::fprintf(stderr, "scanner did not open the pipe\n");
    return 1;
  }
  int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror("open pipe");
    return 1;
  }

  // Key codes of the text: lower-case letters and digits.
  std::vector<uint8_t> reports;
  for (char ch : code) {
    uint8_t key = ch >= 'a' && ch <= 'z' ? uint8_t(4 + (ch - 'a')) : ch == '0' ? uint8_t(39) : uint8_t(30 + (ch - '1'));
    uint8_t press[8] = {0, 0, key, 0, 0, 0, 0, 0};
    reports.insert(reports.end(), press, press + 8);
    reports.insert(reports.end(), 8, 0);
  }

  std::vector<double> overheadMs;
  for (int i = 0; i < kScans; ++i) {
    // All but the last release first, then the last report alone: its write
    // is the moment the scan's last character arrives.
    const size_t lastAt = reports.size() - 16;
    if (::write(fd, reports.data(), lastAt) != static_cast<ssize_t>(lastAt)) return 1;
    if (::write(fd, reports.data() + lastAt, 8) != 8) return 1;
    const auto last = SteadyClock::now();
    if (::write(fd, reports.data() + lastAt + 8, 8) != 8) return 1;
    std::unique_lock<std::mutex> l(mu);
    if (!cv.wait_for(l, 5s, [&] { return got.size() == static_cast<size_t>(i + 1); })) {
      std::fprintf(stderr, "scan %d: no code\n", i);
      return 1;
    }
    if (got.back().first != code) {
      std::fprintf(stderr, "scan %d: got %s\n", i, got.back().first.c_str());
      return 1;
    }
    overheadMs.push_back(std::chrono::duration<double, std::milli>(got.back().second - last - kQrCodeSilence).count());
  }
  ::close(fd);
  scanner.Stop();
  SetConsoleFd(STDOUT_FILENO);

  std::sort(overheadMs.begin(), overheadMs.end());
  auto at = [&](double q) { return overheadMs[static_cast<size_t>(q * (overheadMs.size() - 1))]; };
  std::printf("QR scan to code, beyond the %lld ms silence, %d scans of %zu characters:\n",
              static_cast<long long>(kQrCodeSilence.count()), kScans, code.size());
  std::printf("  min %.2f ms, median %.2f ms, p90 %.2f ms, max %.2f ms\n", overheadMs.front(), at(0.5), at(0.9),
              overheadMs.back());
  return 0;
}
