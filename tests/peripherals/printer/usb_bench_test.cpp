/*
 * Exercises the folder-backed USB bus, where a device is a directory named by its two ids, OUT
 * transfers become numbered files in it and IN reports come from a FIFO inside it. A test prepares
 * the directory, opens the device through the bus, and then judges the returned error or the files
 * left on disk. An empty error means success, so EXPECT_FALSE on has_value() is the passing form.
 * One fixture has a bare device folder for writes, the other a pipe for reads.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "bench_dir.h"
#include "peripherals/usb/usb_bus.h"
#include "test_files.h"

namespace manless::testing {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Opens a device that should be present. Neither check stops the test, so a failed open still
// returns null, and callers follow with ASSERT_TRUE before touching the device.
std::unique_ptr<UsbDevice> openOk(UsbBus& bus, uint16_t vid, uint16_t pid, std::optional<uint8_t> in = {}) {
  UsbOpenResult r = bus.Open(vid, pid, in);
  EXPECT_FALSE(r.err.has_value()) << r.err.value_or("");
  EXPECT_NE(r.device, nullptr);
  return std::move(r.device);
}

TEST(UsbBench, FolderNamesAreLowerCaseHex) {
  EXPECT_EQ(UsbIdText(0x0A5F, 0x00D3), "0a5f:00d3");
  EXPECT_EQ(UsbIdText(0x0001, 0xBEEF), "0001:beef");
}

// Absence is reported with both fields empty, which lets a caller tell "nothing plugged in" from
// "could not be opened".
TEST(UsbBench, MissingFolderIsNotAttached) {
  BenchDir dir;
  auto bus = NewBenchUsbBus(dir.Path());
  UsbOpenResult r = bus->Open(0x0A5F, 0x00D3);
  EXPECT_EQ(r.device, nullptr);
  EXPECT_FALSE(r.err.has_value());
}

// The printer's side: a bench with the printer's folder in place.
class UsbBenchPrinter : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.AddDevice(kPrinter);
    bus_ = NewBenchUsbBus(dir_.Path());
  }
  std::unique_ptr<UsbDevice> open() { return openOk(*bus_, 0x0A5F, 0x00D3); }
  std::string file(const std::string& name) const { return folder_ + "/" + name; }

  static constexpr const char* kPrinter = "0a5f:00d3";
  BenchDir dir_;
  std::string folder_;
  std::shared_ptr<UsbBus> bus_;
};

TEST_F(UsbBenchPrinter, EachTransferIsANewNumberedFile) {
  auto dev = open();
  ASSERT_TRUE(dev);
  EXPECT_FALSE(dev->SetConfiguration(1).has_value());
  EXPECT_FALSE(dev->ClaimInterface(0, 0).has_value());
  EXPECT_FALSE(dev->CheckEndpoint(0x01).has_value());
  // The zero byte, 0xFF and newline would expose a write that handled the data as text or stopped
  // at a NUL.
  const std::vector<uint8_t> first = {0x1B, 0x40, 0x00, 0xFF, 0x0A};
  ASSERT_FALSE(dev->Write(0x01, first).has_value());
  ASSERT_FALSE(dev->Write(0x01, bytesOf("second job")).has_value());
  EXPECT_EQ(dir_.Files(kPrinter), (std::vector<std::string>{"ep01-0001.bin", "ep01-0002.bin"}))
      << "no temporary files are left behind";
  EXPECT_EQ(ReadBytes(file("ep01-0001.bin")), first);
  EXPECT_EQ(ReadText(file("ep01-0002.bin")), "second job");
}

// The next number is the highest one present plus one. With 3 and 7 there the write gets 8;
// filling the first gap would have given 1. A name without a number must not disturb the search.
TEST_F(UsbBenchPrinter, NumberingContinuesAfterExistingFiles) {
  std::ofstream(file("ep01-0003.bin")) << "old three";
  std::ofstream(file("ep01-0007.bin")) << "old seven";
  std::ofstream(file("ep01-notes.bin")) << "ignored";
  auto dev = open();
  ASSERT_TRUE(dev);
  ASSERT_FALSE(dev->Write(0x01, bytesOf("new")).has_value());
  EXPECT_EQ(ReadText(file("ep01-0008.bin")), "new");
  EXPECT_EQ(ReadText(file("ep01-0003.bin")), "old three");
  EXPECT_EQ(ReadText(file("ep01-0007.bin")), "old seven");

  // Every device folder counts on its own.
  dir_.AddDevice("04b8:0e15");
  // This folder was added after the bus was built, so the bus has to look for it when opening. Its
  // numbering starts at 1 although the printer's has reached 8.
  auto other = openOk(*bus_, 0x04B8, 0x0E15);
  ASSERT_TRUE(other);
  ASSERT_FALSE(other->Write(0x01, bytesOf("x")).has_value());
  EXPECT_EQ(dir_.Files("04b8:0e15"), (std::vector<std::string>{"ep01-0001.bin"}));
}

// Each thread has its own device handle, so a counter kept per handle would hand out duplicates.
// Four threads with five writes make 20 files, and a listing that runs from 0001 to 0020 shows
// that no number was lost or skipped.
TEST_F(UsbBenchPrinter, ConcurrentWritersNeverShareANumber) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto dev = bus_->Open(0x0A5F, 0x00D3).device;
      // A failed ASSERT here leaves just this thread's lambda; the files it did not write then
      // show up in the count below.
      ASSERT_TRUE(dev);
      for (int i = 0; i < 5; ++i) EXPECT_FALSE(dev->Write(0x01, bytesOf(std::to_string(t * 10 + i))).has_value());
    });
  }
  for (auto& th : threads) th.join();
  auto files = dir_.Files(kPrinter);
  ASSERT_EQ(files.size(), 20u);
  EXPECT_EQ(files.front(), "ep01-0001.bin");
  EXPECT_EQ(files.back(), "ep01-0020.bin");
}

TEST_F(UsbBenchPrinter, UnpluggedAfterOpenFailsTheTransfer) {
  auto dev = open();
  ASSERT_TRUE(dev);
  // Stands for pulling the plug: the write has to report an error and not quietly succeed.
  std::filesystem::remove_all(folder_);
  EXPECT_TRUE(dev->Write(0x01, bytesOf("lost")).has_value());
}

TEST_F(UsbBenchPrinter, LatencyDelaysTheTransfer) {
  dir_.SetLatency(kPrinter, "300\n");
  auto dev = open();
  ASSERT_TRUE(dev);
  // Timing starts after the open, so the 300 ms must be spent in the write itself.
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(dev->Write(0x01, bytesOf("slow")).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(ReadText(file("ep01-0001.bin")), "slow");
}

TEST(UsbBench, BenchFolderChoosesTheBackend) {
  BenchDir dir;
  EXPECT_EQ(NewUsbBus(dir.Path())->Name(), "bench");
  EXPECT_EQ(NewUsbBus("")->Name(), "libusb");
}

// The QR scanner's side: a FIFO per IN endpoint carrying 8-byte reports.
class UsbBenchPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_ = dir_.AddDevice("05e0:1200");
    // Endpoint address 0x82 is number 2 with the direction bit 0x80 set for IN, hence "ep02-in".
    pipe_ = dev_ + "/ep02-in";
    ASSERT_EQ(::mkfifo(pipe_.c_str(), 0600), 0);
    bus_ = NewBenchUsbBus(dir_.Path());
  }

  BenchDir dir_;
  std::string dev_, pipe_;
  std::shared_ptr<UsbBus> bus_;
};

TEST_F(UsbBenchPipe, ReadsWholeReportsThenEndOfFileIsAnError) {
  auto dev = openOk(*bus_, 0x05E0, 0x1200, 0x82);
  ASSERT_TRUE(dev);
  EXPECT_FALSE(dev->CheckEndpoint(0x82).has_value());
  const std::vector<uint8_t> keyA = {0x00, 0x00, 0x04, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> shiftB = {0x02, 0x00, 0x05, 0, 0, 0, 0, 0};
  // Opening a FIFO for writing can block until it has a reader, so the writer runs beside the
  // reads.
  std::thread writer([&] {
    int fd = ::open(pipe_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The second report arrives in two pieces; the reader must join them.
    std::vector<uint8_t> all = keyA;
    // The first write holds 8 + 3 = 11 bytes. The first read must stop at 8 and leave 3, which the
    // second read joins with the 5 that follow the pause.
    all.insert(all.end(), shiftB.begin(), shiftB.begin() + 3);
    ASSERT_EQ(::write(fd, all.data(), all.size()), static_cast<ssize_t>(all.size()));
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::write(fd, shiftB.data() + 3, 5), 5);
    ::close(fd);
  });
  std::vector<uint8_t> data;
  EXPECT_FALSE(dev->Read(0x82, data, 8, 5000ms).has_value());
  EXPECT_EQ(data, keyA);
  EXPECT_FALSE(dev->Read(0x82, data, 8, 5000ms).has_value());
  EXPECT_EQ(data, shiftB);
  // Once joined, the writer has closed its end, so the next read meets end of file. On a pipe
  // still open but empty it would time out instead, and the check below tells the two errors
  // apart.
  writer.join();
  auto err = dev->Read(0x82, data, 8, 5000ms);
  ASSERT_TRUE(err.has_value()) << "end of file is a read error";
  EXPECT_NE(*err, kUsbTimeoutError);
  EXPECT_TRUE(data.empty());
}

TEST_F(UsbBenchPipe, ReadWithoutWriterTimesOut) {
  auto dev = openOk(*bus_, 0x05E0, 0x1200, 0x82);
  ASSERT_TRUE(dev);
  std::vector<uint8_t> data;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(dev->Read(0x82, data, 8, 100ms).value_or(""), kUsbTimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// The scanner's reader waits without a limit; a stop request from another
// thread ends that wait, and a report begun before it is completed later.
TEST_F(UsbBenchPipe, StopEndsAReadWithoutLimit) {
  auto dev = openOk(*bus_, 0x05E0, 0x1200, 0x82);
  ASSERT_TRUE(dev);
  // With O_NONBLOCK a FIFO without a reader refuses the open at once. Success therefore also shows
  // that opening the device opened the read end.
  int fd = ::open(pipe_.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  const uint8_t report[8] = {0x02, 0x00, 0x05, 0, 0, 0, 0, 0};
  ASSERT_EQ(::write(fd, report, 3), 3);
  std::stop_source stop;
  std::vector<uint8_t> data;
  Error err;
  // Atomic because it is polled while the reader runs; err and data are read after the join, which
  // orders those accesses.
  std::atomic<int> tid{0};
  std::thread reader([&] {
    tid = CurrentThreadId();
    err = dev->Read(0x82, data, 8, 0ms, stop.get_token());
  });
  // The stop is requested once the thread is seen blocked, so it has to interrupt a wait in
  // progress and is not merely noticed on entry.
  EXPECT_TRUE(WaitUntil([&] { return tid != 0 && ThreadBlocked(tid); }, 5s));
  auto requested = std::chrono::steady_clock::now();
  stop.request_stop();
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - requested, 1s);
  EXPECT_EQ(err.value_or(""), kUsbStoppedError);
  EXPECT_TRUE(data.empty());

  // The 3 bytes sent before the stop must have been kept by the device: with these 5 they make the
  // full 8-byte report.
  ASSERT_EQ(::write(fd, report + 3, 5), 5);
  ASSERT_FALSE(dev->Read(0x82, data, 8, 5000ms).has_value());
  EXPECT_EQ(data, std::vector<uint8_t>(report, report + 8));
  ::close(fd);
}

TEST_F(UsbBenchPipe, ReportsLongerThanTheBufferAreRefused) {
  auto dev = openOk(*bus_, 0x05E0, 0x1200, 0x82);
  ASSERT_TRUE(dev);
  std::vector<uint8_t> data;
  EXPECT_TRUE(dev->Read(0x82, data, 4, 100ms).has_value());
}

TEST_F(UsbBenchPipe, MissingPipeCannotBeOpened) {
  // Endpoint 1 has no pipe in this folder.
  UsbOpenResult r = bus_->Open(0x05E0, 0x1200, 0x81);
  EXPECT_EQ(r.device, nullptr);
  EXPECT_TRUE(r.err.has_value());
  // Opened without naming the endpoint, the endpoint check and the read fail.
  auto dev = openOk(*bus_, 0x05E0, 0x1200);
  ASSERT_TRUE(dev);
  EXPECT_TRUE(dev->CheckEndpoint(0x81).has_value());
  std::vector<uint8_t> data;
  EXPECT_TRUE(dev->Read(0x81, data, 8, 100ms).has_value());
}

TEST_F(UsbBenchPipe, MissingFolderCannotBeOpened) {
  UsbOpenResult r = bus_->Open(0x05E0, 0x1201, 0x82);
  EXPECT_EQ(r.device, nullptr);
}

TEST_F(UsbBenchPipe, APlainFileIsNotAPipe) {
  // The name is right for endpoint 3, so the file's type is what must cause the refusal.
  std::ofstream(dev_ + "/ep03-in") << "not a fifo";
  UsbOpenResult r = bus_->Open(0x05E0, 0x1200, 0x83);
  EXPECT_EQ(r.device, nullptr);
  EXPECT_TRUE(r.err.has_value());
}

}  // namespace
}  // namespace manless::testing
