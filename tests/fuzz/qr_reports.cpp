// The QR scanner's HID reports: each taken apart by the key maps, the keys
// gathered into one code.
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>

#include "foundation/clock.h"
#include "foundation/logger.h"
#include "fuzz_support.h"
#include "peripherals/qr/keymap.h"
#include "peripherals/qr/qr_collector.h"

using namespace manless;

namespace {

// Time stands still until the harness moves it; no wait ever blocks.
class StillClock : public Clock {
 public:
  SteadyTime now{};
  SteadyTime Now() const override { return now; }
  WallTime WallNow() const override { return {}; }
  bool WaitUntil(WaitName, std::unique_lock<std::mutex>&, std::condition_variable_any&, std::stop_token,
                 SteadyTime, const Predicate& pred) override {
    return pred();
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StillClock clock;
  QrCollector collector(clock, LoggerSync::NewSync("QR", false));
  std::string expected;  // what the collector must hand on
  fuzz::Pieces in(data, size);
  while (in.More()) {
    const auto piece = in.Next();
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
    const KeyReport r = DecodeKeyReport(bytes);
    if (r.kind != KeyReport::Kind::Key) continue;
    FUZZ_CHECK(!r.text.empty());
    FUZZ_CHECK(keyFromScanCode(r.scanCode, bytes[0]).first == r.text);
    if (expected.size() + r.text.size() <= kQrMaxCodeLength) expected += r.text;
    collector.Add(r.text);
  }
  if (expected.size() < kQrMinCodeLength) return 0;  // no code: a collector would wait for more
  clock.now += kQrCodeSilence;
  std::stop_source stop;
  std::string delivered;
  collector.Run(stop.get_token(), [&](const std::string& code) {
    delivered = code;
    stop.request_stop();
  });
  FUZZ_CHECK(delivered == expected);
  return 0;
}
