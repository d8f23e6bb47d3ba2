// The scanner over an in-process bus, with a manual clock for the end of each
// scan and for the reopen delay.
#include "peripherals/qr/qr_scanner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_usb.h"
#include "manual_clock.h"
#include "peripherals/qr/qr_collector.h"
#include "test_files.h"

namespace manless::testing {
namespace {

using namespace std::chrono_literals;

// Key codes as the USB keyboard usage table numbers them, apart from kShift, which is a bit of the
// modifier byte.
constexpr uint8_t kA = 4, kB = 5, kC = 6, k1 = 30, kEsc = 41, kShift = 0x02;

// Runs a scanner against a fake bus: tests queue key reports on the bus, the scanner reads them,
// and the callbacks store the results under mu. Both the end of a scan and the reopening wait on
// the manual clock, so neither happens until a test advances it.
struct Scanning {
  ManualClock clock;
  LogCapture logs{"QR"};
  std::shared_ptr<FakeScannerBus> bus = std::make_shared<FakeScannerBus>();
  QrScanner scanner{QrScannerConfig{.VID = 0x05E0, .PID = 0x1200, .Endpoint = 2}, bus, clock, logs.log()};

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> codes, lost;

  Scanning() {
    scanner.OnQrCode([this](const std::string& c) {
      std::lock_guard<std::mutex> l(mu);
      codes.push_back(c);
      cv.notify_all();
    });
    scanner.OnScannerLost([this](const std::string& reason) {
      std::lock_guard<std::mutex> l(mu);
      lost.push_back(reason);
      cv.notify_all();
    });
  }
  // Ends the scan that the bus was fed: once the reader took every report,
  // the silence passes.
  void EndScan() {
    // The order matters. Advancing before the last report is read could cut the scan in two, and
    // advancing before the collector waits would move the clock with nobody waiting on it.
    ASSERT_TRUE(bus->WaitDrained());
    ASSERT_TRUE(clock.AwaitWait("qr.silence"));
    clock.Advance(kQrCodeSilence);
  }
  std::vector<std::string> WaitCodes(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, 5s, [&] { return codes.size() >= n; });
    return codes;
  }
  std::vector<std::string> WaitLost(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, 5s, [&] { return lost.size() >= n; });
    return lost;
  }
};

TEST(QrScanner, ReportsBecomeCodes) {
  struct Scan {
    const char* name;
    std::function<void(FakeScannerBus&)> feed;
    std::string code;
    std::string warning;  // logged while reading, "" for none
  };
  // All scans go through one scanner in turn, so a character left over from one would show up at
  // the front of the next code.
  const Scan scans[] = {
      {"a, B with Shift, 1, Enter",
       [](FakeScannerBus& b) {
         b.Key(kA);
         b.Key(kB, kShift);
         b.Key(k1);
         b.Key(40);
       },
       "aB1", ""},
      {"the same key twice is typed twice",
       [](FakeScannerBus& b) {
         for (int i = 0; i < 3; ++i) b.Key(kA);
       },
       "aaa", ""},
      {"Esc is typed as its name",
       [](FakeScannerBus& b) {
         b.Key(kEsc);
         b.Key(k1);
       },
       "Esc1", ""},
      {"an unknown key is skipped",
       [](FakeScannerBus& b) {
         b.Key(kA);
         // 0x64 is the scan code 100 of the warning; the scan goes on with the next key.
         b.Key(0x64);
         b.Key(kB);
         b.Key(kC);
       },
       "abc", "key with scan code 100 not found in the map"},
      {"a report without a key code is skipped",
       [](FakeScannerBus& b) {
         b.Key(kA);
         // The key code is the third byte, so reports of 2 and 0 bytes have none, while the 3 byte
         // report below still types c.
         b.Report({0x02, 0x00});
         b.Report({});
         b.Key(kB);
         b.Report({0x00, 0x00, kC});  // short, but it has a key code
       },
       "abc", "QR report of 2 bytes has no key code, ignored: 02 00"},
      {"a report longer than the boot layout is skipped",
       [](FakeScannerBus& b) {
         // The extra byte moves the modifier to index 1 and the key to index 3, where the boot
         // layout does not expect them. The length alone rules the report out, so no B appears in
         // the code.
         b.Report({0x01, 0x02, 0x00, kB, 0, 0, 0, 0, 0});  // with a report id in front
         b.Key(kA);
         b.Key(kB);
         b.Key(kC);
       },
       "abc", "QR report of 9 bytes is not a boot keyboard report, ignored: 01 02 00 05 00 00 00 00 00"},
  };
  Scanning s;
  s.scanner.Start();
  size_t n = 0;
  for (const auto& scan : scans) {
    SCOPED_TRACE(scan.name);
    scan.feed(*s.bus);
    s.EndScan();
    auto codes = s.WaitCodes(++n);
    ASSERT_EQ(codes.size(), n);
    EXPECT_EQ(codes.back(), scan.code);
    if (!scan.warning.empty()) {
      EXPECT_TRUE(s.logs.Has(scan.warning));
    }
  }
  EXPECT_TRUE(s.lost.empty());
  // One opening served all six scans: a report that is skipped does not make the scanner start
  // again.
  EXPECT_EQ(s.logs.Count("QR scanner initialized"), 1);
  // Interface 0, setting 0, IN endpoint 2 (0x82), kernel driver detached.
  EXPECT_EQ(s.bus->Calls(), (std::vector<std::string>{"open 05e0:1200 in 130", "detach on", "claim 0 0", "endpoint 130"}));
}

TEST(QrScanner, ASlowHandlerDoesNotHoldTheNextCode) {
  Scanning s;
  std::mutex gate;
  // Locked before the scanner starts, so the first call is sure to block.
  gate.lock();  // the first code's handler waits here until the end of the test
  std::atomic<int> calls{0}, done{0};
  std::vector<std::string> seen;
  std::mutex seenMu;
  std::condition_variable_any seenCv;
  s.scanner.OnQrCode([&](const std::string& c) {
    {
      // Released before the handler blocks on gate; otherwise the test could not take seenMu to
      // look at seen.
      std::lock_guard<std::mutex> l(seenMu);
      seen.push_back(c);
    }
    seenCv.notify_all();
    // fetch_add returns the old count: 0 for the first call, which blocks, and 1 for the second,
    // which goes straight on.
    if (calls.fetch_add(1) == 0) std::lock_guard<std::mutex> hold(gate);
    ++done;
  });
  s.scanner.Start();
  for (uint8_t k : {kA, kB, kC}) s.bus->Key(k);
  s.EndScan();
  std::unique_lock<std::mutex> l(seenMu);
  EXPECT_TRUE(seenCv.wait_for(l, 5s, [&] { return seen.size() == 1; }));
  l.unlock();
  // The first handler is still busy: the next scan is read and handed over.
  for (uint8_t k : {kC, kB, kA}) s.bus->Key(k);
  s.EndScan();
  l.lock();
  EXPECT_TRUE(seenCv.wait_for(l, 5s, [&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"abc", "cba"}));
  l.unlock();
  gate.unlock();
  // s is declared first and so destroyed last; a handler still running then would touch gate, seen
  // and done after they are gone.
  EXPECT_TRUE(WaitUntil([&] { return done == 2; }));  // the handlers use this test's variables
}

TEST(QrScanner, OpenFailuresReportTheScannerLostAndTryAgain) {
  struct Case {
    const char* name;
    std::function<void(FakeScannerBus&)> setup;
    int64_t endpoint;
    std::string reason;
    std::string logged;
  };
  // Each case fails at one step, and that step decides the reason: opening, claiming the
  // interface, or getting the endpoint. Endpoint 16 is refused because USB endpoint numbers stop
  // at 15. The newline inside the open error is logged as a backslash and an n, so the message
  // stays on one line.
  const Case cases[] = {
      {"not attached", [](FakeScannerBus& b) { b.attached = false; }, 2, kQrOpenFailed,
       "could not open QR device: no attached device 05e0:1200"},
      {"open error", [](FakeScannerBus& b) { b.openError = Err("libusb: Access denied\n(insufficient permissions)"); },
       2, kQrOpenFailed, "could not open QR device: libusb: Access denied\\n(insufficient permissions)"},
      {"interface taken", [](FakeScannerBus& b) { b.claimError = Err("libusb: Resource busy"); }, 2, kQrClaimFailed,
       "could not claim interface QR device: libusb: Resource busy"},
      {"no such endpoint", [](FakeScannerBus& b) { b.endpointError = Err("usb: endpoint address 0x82 not found"); },
       2, kQrEndpointFailed, "could not get input endpoint QR device usb: endpoint address 0x82 not found"},
      {"endpoint number out of range", [](FakeScannerBus&) {}, 16, kQrEndpointFailed,
       "could not get input endpoint QR device endpoint number 16 out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    LogCapture logs{"QR"};
    auto bus = std::make_shared<FakeScannerBus>();
    c.setup(*bus);
    QrScanner scanner(QrScannerConfig{.VID = 0x05E0, .PID = 0x1200, .Endpoint = c.endpoint}, bus, clock, logs.log());
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lost;
    scanner.OnScannerLost([&](const std::string& r) {
      std::lock_guard<std::mutex> l(mu);
      lost.push_back(r);
      cv.notify_all();
    });
    scanner.Start();
    {
      std::unique_lock<std::mutex> l(mu);
      // The count stays at 1 because the next attempt waits for the manual clock.
      ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return lost.size() == 1; }));
      EXPECT_EQ(lost[0], c.reason);
    }
    EXPECT_TRUE(logs.Has(c.logged)) << ::testing::PrintToString(logs.Messages());
    EXPECT_TRUE(logs.Has("trying to restart!"));
    EXPECT_FALSE(logs.Has("QR scanner initialized"));
    EXPECT_EQ(bus->OpenDevices(), 0) << "a device that failed to set up is closed";

    // Not before the reopen delay, then again.
    ASSERT_TRUE(clock.AwaitWait("qr.reopen"));
    EXPECT_EQ(bus->Opens(), 1);
    clock.Advance(kQrReopenDelay);
    ASSERT_TRUE(bus->WaitOpens(2));
    std::unique_lock<std::mutex> l(mu);
    EXPECT_TRUE(cv.wait_for(l, 5s, [&] { return lost.size() == 2; }));
  }
}

TEST(QrScanner, ReadErrorReportsTheScannerLostThenReadsAgain) {
  Scanning s;
  s.scanner.Start();
  s.bus->Key(kA);
  s.bus->Key(kB);
  s.bus->Key(kC);
  s.bus->ReadError("libusb: No such device (it may have been disconnected)");
  EXPECT_EQ(s.WaitLost(1), std::vector<std::string>{kQrDisconnected});
  EXPECT_TRUE(s.logs.Has("QR disconnected!"));
  EXPECT_TRUE(s.logs.Has("error reading from USB: libusb: No such device (it may have been disconnected)"));
  EXPECT_TRUE(s.logs.Has("trying to restart!"));
  EXPECT_EQ(s.bus->OpenDevices(), 0) << "the failed device is closed";

  // What was read before the error is still a code.
  ASSERT_TRUE(s.clock.AwaitWait("qr.silence"));
  // The end of the scan and the reopening wait on the same clock independently, so both waits must
  // have begun before it moves.
  ASSERT_TRUE(s.clock.AwaitWait("qr.reopen"));
  s.clock.Advance(kQrCodeSilence);
  EXPECT_EQ(s.WaitCodes(1), std::vector<std::string>{"abc"});

  // The scanner is opened again after the delay and serves as before.
  s.clock.Advance(kQrReopenDelay);
  ASSERT_TRUE(s.bus->WaitOpens(2));
  // Another order of keys than before, so an old code delivered again would not pass for this one.
  for (uint8_t k : {kC, kA, kB}) s.bus->Key(k);
  s.EndScan();
  EXPECT_EQ(s.WaitCodes(2), (std::vector<std::string>{"abc", "cab"}));
  EXPECT_EQ(s.logs.Count("QR scanner initialized"), 2);
  EXPECT_EQ(s.lost.size(), 1u);
}

TEST(QrScanner, StopEndsAReadThatWaits) {
  Scanning s;
  s.scanner.Start();
  // No key was fed, so the read has nothing to return and Stop has to break it off.
  ASSERT_TRUE(s.bus->WaitDrained());
  auto t0 = std::chrono::steady_clock::now();
  s.scanner.Stop();
  // Measured in real time, because the manual clock never moves in this test.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(s.bus->OpenDevices(), 0);
  EXPECT_TRUE(s.lost.empty()) << "a stop is no failure";
  // A second Start after Stop does nothing: the bus still counts one opening.
  s.scanner.Start();  // once per scanner
  EXPECT_EQ(s.bus->Opens(), 1);
}

TEST(QrScanner, ConfigFromThePinout) {
  Pinout p;
  p.QRVID = 0x05E0;
  p.QRPID = 0x1200;
  p.QREndpoint = 2;
  QrScannerConfig c = QrScannerConfigFrom(p);
  EXPECT_EQ(c.VID, 0x05E0);
  EXPECT_EQ(c.PID, 0x1200);
  EXPECT_EQ(c.Endpoint, 2);
  // No field set above holds a delay, so the default applies.
  EXPECT_EQ(c.ReopenDelay, kQrReopenDelay);
}

}  // namespace
}  // namespace manless::testing
