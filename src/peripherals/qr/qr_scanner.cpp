#include "peripherals/qr/qr_scanner.h"

#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/config.h"
#include "foundation/executor.h"
#include "foundation/strings.h"
#include "foundation/task.h"
#include "peripherals/qr/keymap.h"
#include "peripherals/qr/qr_collector.h"

namespace manless {

namespace {

// The scanner's keyboard: interface 0, alternate setting 0 of the
// configuration the device has active.
constexpr int kIntfNum = 0;
constexpr int kIntfAlt = 0;

std::string hexBytes(const std::vector<uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

Logger qrLogger() {
  Logger log = LoggerSync::NewSync("QR", false);
  log->SetDefaultStyle();
  log->SetWriteFilesEnable(GlobalValues().GlobalLogPath, GlobalValues().GlobalGateID);
  return log;
}

}  // namespace

QrScannerConfig QrScannerConfigFrom(const Pinout& pinout) {
  QrScannerConfig cfg;
  cfg.VID = pinout.QRVID;
  cfg.PID = pinout.QRPID;
  cfg.Endpoint = pinout.QREndpoint;
  return cfg;
}

struct QrScanner::State {
  State(QrScannerConfig c, std::shared_ptr<UsbBus> b, Clock& clk, Logger l)
      : cfg(c), bus(std::move(b)), clock(clk), log(std::move(l)), collector(clk, log) {}

  const QrScannerConfig cfg;
  const std::shared_ptr<UsbBus> bus;
  Clock& clock;
  const Logger log;
  QrCollector collector;
  CodeHandler onCode;
  LostHandler onLost;

  std::mutex runMu;  // Start and Stop, and the loops' thread ids
  bool started = false;  // Start runs the loops once for the scanner's life
  std::shared_ptr<Executor::Thread> reader;
  std::shared_ptr<Executor::Thread> collecting;
  std::thread::id readerId;
  std::thread::id collectingId;

  std::string id() const { return UsbIdText(static_cast<uint16_t>(cfg.VID), static_cast<uint16_t>(cfg.PID)); }
  bool endpointValid() const { return cfg.Endpoint >= 1 && cfg.Endpoint <= 15; }
  uint8_t inAddress() const { return static_cast<uint8_t>(0x80 | cfg.Endpoint); }

  // Logs the failure and tells the controller; reading resumes after it.
  void reportLost(const std::string& message) {
    log->Info("trying to restart!");
    if (!onLost) return;
    try {
      onLost(message);
    } catch (const std::exception& e) {
      log->Error("QR lost handler failed: ", e.what());
    }
  }

  // Logs why the scanner cannot be used and returns the lost message.
  std::string openFailed(const std::string& message, const std::string& cause) {
    // The endpoint message ends in a blank and takes the cause as it is.
    const bool joined = !message.empty() && message.back() == ' ';
    log->Error(message + (joined ? "" : ": ") + cause);
    return message;
  }

  // The scanner opened, claimed and checked; on failure no device and the
  // lost message.
  std::pair<std::unique_ptr<UsbDevice>, std::string> open() {
    if (cfg.VID < 0 || cfg.VID > 0xFFFF || cfg.PID < 0 || cfg.PID > 0xFFFF)
      return {nullptr, openFailed(kQrOpenFailed, Sprintf("ids %d:%d out of range", cfg.VID, cfg.PID))};
    std::optional<uint8_t> in;
    if (endpointValid()) in = inAddress();
    UsbOpenResult r = bus->Open(static_cast<uint16_t>(cfg.VID), static_cast<uint16_t>(cfg.PID), in);
    if (r.err || !r.device)
      return {nullptr, openFailed(kQrOpenFailed, r.err ? LogSafe(*r.err) : "no attached device " + id())};
    // Where the platform cannot detach drivers, the claim below tells.
    if (Error e = r.device->SetAutoDetachKernelDriver(true)) log->Warn("QR kernel driver detach: " + LogSafe(*e));
    // A device that fails here is closed before anyone is told.
    if (Error e = r.device->ClaimInterface(kIntfNum, kIntfAlt)) return {nullptr, openFailed(kQrClaimFailed, LogSafe(*e))};
    if (!endpointValid())
      return {nullptr, openFailed(kQrEndpointFailed, Sprintf("endpoint number %d out of range", cfg.Endpoint))};
    if (Error e = r.device->CheckEndpoint(inAddress())) return {nullptr, openFailed(kQrEndpointFailed, LogSafe(*e))};
    return {std::move(r.device), ""};
  }

  // Reads reports until the stop (true) or a read error (false, logged).
  bool readReports(UsbDevice& dev, std::stop_token stop) {
    std::vector<uint8_t> report;
    for (;;) {
      Error err = dev.Read(inAddress(), report, kHidReadSize, std::chrono::milliseconds(0), stop);
      if (stop.stop_requested()) return true;
      if (err) {
        log->Error(kQrDisconnected);
        log->Error("error reading from USB: " + LogSafe(*err));
        return false;
      }
      const KeyReport key = DecodeKeyReport(report);
      switch (key.kind) {
        case KeyReport::Kind::Key:
          collector.Add(key.text);
          break;
        case KeyReport::Kind::Unknown:
          log->Warnf("key with scan code %d not found in the map", key.scanCode);
          break;
        case KeyReport::Kind::TooShort:
          log->Warnf("QR report of %d bytes has no key code, ignored: %s", report.size(), hexBytes(report));
          break;
        case KeyReport::Kind::TooLong:
          log->Warnf("QR report of %d bytes is not a boot keyboard report, ignored: %s", report.size(),
                     hexBytes(report));
          break;
        case KeyReport::Kind::Empty:
        case KeyReport::Kind::NoKey:
          break;
      }
    }
  }

  void readLoop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::string lost;
      {
        auto [dev, failure] = open();
        if (dev) {
          log->Info("QR scanner initialized");
          if (!readReports(*dev, stop)) lost = kQrDisconnected;
          dev->Close();
        } else {
          lost = failure;
        }
      }
      if (stop.stop_requested()) return;
      if (!lost.empty()) reportLost(lost);
      // Give the controller's restart (or the device) time before the next try.
      (void)clock.SleepFor("qr.reopen", stop, cfg.ReopenDelay);
    }
  }

  void collectLoop(std::stop_token stop) {
    collector.Run(stop, [this](const std::string& code) {
      if (!onCode) return;
      StartTask([h = onCode, code] { h(code); });
    });
  }

  // A loop that an exception ended would leave the gate without a scanner
  // and nobody told: log it and report the scanner lost.
  template <typename F>
  void guarded(const char* what, F&& loop) {
    try {
      loop();
    } catch (const std::exception& e) {
      log->Error(Sprintf("QR %s ended: %s", what, e.what()));
      reportLost(kQrDisconnected);
    }
  }
};

QrScanner::QrScanner(QrScannerConfig cfg, std::shared_ptr<UsbBus> bus, Clock& clock, Logger log)
    : state_(std::make_shared<State>(cfg, std::move(bus), clock, log ? std::move(log) : qrLogger())) {}

QrScanner::~QrScanner() { Stop(); }

void QrScanner::Start() {
  std::lock_guard<std::mutex> l(state_->runMu);
  if (state_->started) return;
  state_->started = true;
  state_->onCode = onQrCodeHandler;
  state_->onLost = onScannerLostHandler;
  // Each loop notes its thread, so that Stop called from a handler on it
  // does not wait for itself.
  auto loop = [s = state_](const char* what, std::thread::id State::*id, void (State::*body)(std::stop_token)) {
    return [s, what, id, body](std::stop_token stop) {
      {
        std::lock_guard<std::mutex> noted(s->runMu);
        (*s).*id = std::this_thread::get_id();
      }
      s->guarded(what, [&] { ((*s).*body)(stop); });
    };
  };
  Executor& executor = ProcessExecutor();
  state_->collecting = executor.StartThread("qr-collect", loop("collector", &State::collectingId, &State::collectLoop));
  state_->reader = executor.StartThread("qr-read", loop("reader", &State::readerId, &State::readLoop));
  if (!state_->collecting || !state_->reader) state_->log->Error("cannot start the QR scanner");
}

void QrScanner::Stop() {
  std::shared_ptr<Executor::Thread> reader, collecting;
  std::thread::id readerId, collectingId;
  {
    // Taken out under the lock, waited for outside it: a handler that calls
    // Stop while another thread stops the scanner must not deadlock.
    std::lock_guard<std::mutex> l(state_->runMu);
    reader = std::move(state_->reader);
    collecting = std::move(state_->collecting);
    readerId = state_->readerId;
    collectingId = state_->collectingId;
  }
  for (auto& [t, id] : {std::pair{reader, readerId}, std::pair{collecting, collectingId}}) {
    if (!t) continue;
    // Called from a handler on one of the loops: that loop ends by itself.
    if (id == std::this_thread::get_id()) t->RequestStop();
    else t->StopAndWait();
  }
}

}  // namespace manless
