// The scanner on the bench bus: reports written into the named pipe
// DIR/vvvv:pppp/ep02-in come out as codes, in real time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include "../printer/bench_dir.h"
#include "peripherals/qr/qr_collector.h"
#include "peripherals/qr/qr_scanner.h"
#include "test_files.h"

namespace manless::testing {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Turns key and modifier pairs into the bytes a boot keyboard sends: 8 for the press, with the
// modifier at index 0 and the key at index 2, then 8 zeros. {5, 0x02} becomes 02 00 05 00 00 00 00
// 00 and a release, so each key takes 16 bytes.
std::vector<uint8_t> keyReports(const std::vector<std::pair<uint8_t, uint8_t>>& keys) {
  std::vector<uint8_t> out;
  for (auto [code, modifier] : keys) {
    for (uint8_t b : {modifier, uint8_t(0), code, uint8_t(0), uint8_t(0), uint8_t(0), uint8_t(0), uint8_t(0)})
      out.push_back(b);
    for (int i = 0; i < 8; ++i) out.push_back(0);  // release
  }
  return out;
}

// Plays the scanner by writing to a FIFO while a real QrScanner reads it through the bench bus.
// The callbacks run off the test thread, so the lists they fill are guarded by mu_.
class QrFifo : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);  // a write after the scanner let go fails instead of ending the test
    dev_ = dir_.AddDevice("05e0:1200");
    pipe_ = dev_ + "/ep02-in";
    ASSERT_EQ(::mkfifo(pipe_.c_str(), 0600), 0);
    scanner_.OnQrCode([this](const std::string& c) {
      std::lock_guard<std::mutex> l(mu_);
      codes_.push_back({c, SteadyClock::now()});
      cv_.notify_all();
    });
    scanner_.OnScannerLost([this](const std::string& r) {
      std::lock_guard<std::mutex> l(mu_);
      lost_.push_back(r);
      cv_.notify_all();
    });
  }
  void TearDown() override {
    // Stop has to come first: closing the writer under a running reader would look like a lost
    // scanner. The mutex and the lists are also declared after scanner_ and so destroyed before
    // it, which means callbacks must have ended by then.
    scanner_.Stop();
    if (writer_ >= 0) ::close(writer_);
  }

  // Opens the writing end once the scanner holds the reading end.
  void OpenWriter(int initialized = 1) {
    // A non-blocking open for writing fails with ENXIO while nobody reads the FIFO, so the log
    // line has to come first. The count picks the opening to wait for: 2 means the scanner has
    // opened the pipe a second time.
    ASSERT_TRUE(logs_.WaitFor("QR scanner initialized", initialized));
    writer_ = ::open(pipe_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer_, 0) << std::strerror(errno);
  }
  void CloseWriter() {
    ::close(writer_);
    writer_ = -1;
  }
  SteadyClock::time_point Write(const std::vector<uint8_t>& bytes) {
    EXPECT_EQ(::write(writer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return SteadyClock::now();
  }
  std::vector<std::string> WaitCodes(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    // A timeout is not reported here: the list is returned as it is, and the caller's comparison
    // fails.
    cv_.wait_for(l, 5s, [&] { return codes_.size() >= n; });
    std::vector<std::string> out;
    for (auto& c : codes_) out.push_back(c.first);
    return out;
  }
  std::vector<std::string> WaitLost(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, 5s, [&] { return lost_.size() >= n; });
    return lost_;
  }

  BenchDir dir_;
  std::string dev_, pipe_;
  int writer_ = -1;
  LogCapture logs_{"QR"};
  // The ids and the endpoint must match the names on disk, 05e0:1200 and ep02-in. Time is real in
  // these tests, so the reopen delay of 50 ms is really waited for.
  QrScanner scanner_{QrScannerConfig{.VID = 0x05E0, .PID = 0x1200, .Endpoint = 2, .ReopenDelay = 50ms},
                     NewBenchUsbBus(dir_.Path()), SystemClock(), logs_.log()};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, SteadyClock::time_point>> codes_;
  std::vector<std::string> lost_;
};

TEST_F(QrFifo, ScansComeOutAsCodes) {
  scanner_.Start();
  OpenWriter();
  // One scan arrives as a burst, Enter at the end.
  auto written = Write(keyReports({{4, 0}, {5, 0x02}, {30, 0}, {40, 0}}));
  ASSERT_EQ(WaitCodes(1), std::vector<std::string>{"aB1"});
  EXPECT_GE(codes_[0].second - written, kQrCodeSilence) << "delivered before the scan was over";
  // 0x17 and 0x0E with Shift give T and K, 0x27 gives 0 and 0x1E gives 1.
  Write(keyReports({{0x17, 0x02}, {0x0E, 0x02}, {0x17, 0x02}, {0x27, 0}, {0x27, 0}, {0x1E, 0}}));
  EXPECT_EQ(WaitCodes(2), (std::vector<std::string>{"aB1", "TKT001"}));
  EXPECT_TRUE(lost_.empty());
}

TEST_F(QrFifo, OddReportsAreLoggedAndSkipped) {
  scanner_.Start();
  OpenWriter();
  std::vector<uint8_t> junk;
  // Eight reports with the codes 0x65 to 0x6C, that is 101 to 108; the first and the last are
  // looked for in the log. The other bytes are nonzero to show that they type nothing.
  for (uint8_t code = 0x65; code < 0x6D; ++code)
    for (uint8_t b : {uint8_t(0xFF), uint8_t(0xFF), code, uint8_t(0xFF), uint8_t(1), uint8_t(2), uint8_t(3), uint8_t(4)})
      junk.push_back(b);
  Write(junk);
  Write(keyReports({{4, 0}, {5, 0}, {6, 0}}));
  EXPECT_EQ(WaitCodes(1), std::vector<std::string>{"abc"}) << "the junk added no characters";
  EXPECT_TRUE(logs_.Has("key with scan code 101 not found in the map"));
  EXPECT_TRUE(logs_.Has("key with scan code 108 not found in the map"));
  EXPECT_TRUE(lost_.empty());
}

// The writer going away is the scanner going away: the read fails, the
// controller is told, and the pipe is opened again for the next writer.
TEST_F(QrFifo, WriterThatDisappearsIsAReadErrorThenThePipeIsReopened) {
  scanner_.Start();
  OpenWriter();
  auto reports = keyReports({{4, 0}, {5, 0}, {6, 0}});
  reports.insert(reports.end(), {0x00, 0x00, 0x07});  // half a report, then the writer is gone
  Write(reports);
  CloseWriter();
  EXPECT_EQ(WaitLost(1), std::vector<std::string>{kQrDisconnected});
  EXPECT_TRUE(logs_.Has("QR disconnected!"));
  EXPECT_TRUE(logs_.Has("error reading from USB: usb bench: end of file on ep02-in"));
  EXPECT_EQ(WaitCodes(1), std::vector<std::string>{"abc"}) << "what came before the loss is still a code";

  OpenWriter(2);
  Write(keyReports({{0x1B, 0}, {0x1C, 0}, {0x1D, 0}}));
  EXPECT_EQ(WaitCodes(2), (std::vector<std::string>{"abc", "xyz"}));
  // Reopening the pipe and waiting for a new writer count as no further loss.
  EXPECT_EQ(lost_.size(), 1u);
}

TEST_F(QrFifo, MissingPipeIsAScannerThatCannotBeOpened) {
  std::filesystem::remove(pipe_);
  scanner_.Start();
  auto lost = WaitLost(1);
  // The scanner retries after 50 ms, so more than one loss may be listed by now; only the first is
  // compared.
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(lost[0], kQrOpenFailed);
  EXPECT_TRUE(logs_.Has("could not open QR device: usb bench: device 05e0:1200 has no pipe ep02-in"));
  // Plugged in later: the next attempt opens it.
  ASSERT_EQ(::mkfifo(pipe_.c_str(), 0600), 0);
  OpenWriter();
  Write(keyReports({{4, 0}, {4, 0}, {4, 0}}));
  EXPECT_EQ(WaitCodes(1), std::vector<std::string>{"aaa"});
}

}  // namespace
}  // namespace manless::testing
