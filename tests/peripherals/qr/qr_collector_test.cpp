/*
 * Feeds characters to the collector from the test thread while the collector runs on a second
 * thread, and checks where one code ends and the next begins. Time is a manual clock, so a code is
 * cut only when a test moves it, after waiting until the collector waits for the silence. Codes
 * come back through a callback into a list under a mutex, and tests wait for that list to grow.
 */
#include "peripherals/qr/qr_collector.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "manual_clock.h"
#include "test_files.h"

namespace manless {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// The collector on its own thread with a manual clock; codes are recorded.
struct Collecting {
  ManualClock clock;
  LogCapture logs{"QR"};
  QrCollector collector{clock, logs.log()};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> codes;
  // Last member, so it is destroyed first: the jthread asks for a stop and joins while the mutex,
  // the list and the collector it uses still exist.
  std::jthread runner{[this](std::stop_token stop) {
    collector.Run(stop, [this](const std::string& code) {
      std::lock_guard<std::mutex> l(mu);
      codes.push_back(code);
      cv.notify_all();
    });
  }};

  // Lets the silence pass once the collector waits for it.
  void Silence(std::chrono::milliseconds d = kQrCodeSilence) {
    ASSERT_TRUE(clock.AwaitWait("qr.silence"));
    clock.Advance(d);
  }
  std::vector<std::string> WaitCodes(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, 5s, [&] { return codes.size() >= n; });
    return codes;
  }
};

TEST(QrCollector, CharactersOfOneScanBecomeOneCodeAfterTheSilence) {
  Collecting c;
  for (const char* t : {"a", "B", "1"}) c.collector.Add(t);
  c.Silence();
  EXPECT_EQ(c.WaitCodes(1), std::vector<std::string>{"aB1"});
  EXPECT_TRUE(c.logs.Has("detected QR code: aB1"));
  // Delivered once: more silence delivers nothing more.
  c.clock.Advance(1s);
  c.collector.Add("x");
  c.collector.Add("yz");
  c.Silence();
  EXPECT_EQ(c.WaitCodes(2), (std::vector<std::string>{"aB1", "xyz"}));
}

TEST(QrCollector, EachCharacterStartsTheSilenceAgain) {
  Collecting c;
  c.collector.Add("abc");
  // One millisecond short of the silence ends nothing. Two such waits add up to 2 * kQrCodeSilence
  // - 2ms, yet only the time since the last character counts.
  c.Silence(kQrCodeSilence - 1ms);
  c.collector.Add("d");
  c.Silence(kQrCodeSilence - 1ms);
  c.collector.Add("e");
  c.Silence();
  EXPECT_EQ(c.WaitCodes(1), std::vector<std::string>{"abcde"});
}

// Two stray characters are noise: dropped at the silence, so they cannot
// become the start of the next ticket's code.
TEST(QrCollector, FragmentTooShortForACodeIsDropped) {
  Collecting c;
  c.collector.Add("a");
  c.collector.Add("b");
  c.Silence();
  ASSERT_TRUE(c.logs.WaitFor("QR input too short for a code, dropped: ab"));
  c.collector.Add("TKT");
  c.collector.Add("1");
  c.Silence();
  EXPECT_EQ(c.WaitCodes(1), std::vector<std::string>{"TKT1"});
}

TEST(QrCollector, ARunawayScanIsCapped) {
  Collecting c;
  c.collector.Add(std::string(kQrMaxCodeLength - 1, 'x'));
  // The first "yy" would make 8191 + 2 = 8193 characters, one over the limit. It is dropped whole
  // instead of being split, and the five drops give a single warning.
  for (int i = 0; i < 5; ++i) c.collector.Add("yy");
  c.Silence();
  auto codes = c.WaitCodes(1);
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0], std::string(kQrMaxCodeLength - 1, 'x'));
  EXPECT_EQ(c.logs.Count("QR scan longer than 8192 characters, the rest is dropped"), 1);
  for (const auto& line : c.logs.Lines()) EXPECT_LT(line.size(), 4300u) << "a code is logged capped";
}

TEST(QrCollector, StopEndsTheWait) {
  Collecting c;
  c.collector.Add("abc");
  ASSERT_TRUE(c.clock.AwaitWait("qr.silence"));
  c.runner.request_stop();
  c.runner.join();
  // Stopped before the silence has passed, the collector gives up "abc" instead of delivering it.
  EXPECT_TRUE(c.codes.empty());
}

}  // namespace
}  // namespace manless
