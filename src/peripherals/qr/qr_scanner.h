// The USB QR scanner: a HID boot keyboard whose reports are read straight from
// its interrupt IN endpoint (the kernel's keyboard driver detached), decoded to
// characters and gathered into codes (QrCollector). Two loops run while the
// scanner is started: the reader, which waits on the device without a time
// limit, and the collector, which waits for the end of each scan.
//
// When the scanner cannot be opened or a read fails, the lost handler is
// called (on the reader's thread) and, once it returns, the scanner is opened
// again after the reopen delay; the handler is called again for every failed
// attempt, so an operator alert that could not be delivered is retried.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/clock.h"
#include "foundation/gate_params.h"
#include "foundation/logger.h"
#include "peripherals/usb/usb_bus.h"

namespace manless {

// Messages of the lost handler (also logged as error lines).
inline constexpr const char* kQrOpenFailed = "could not open QR device";
inline constexpr const char* kQrClaimFailed = "could not claim interface QR device";
inline constexpr const char* kQrEndpointFailed = "could not get input endpoint QR device ";
inline constexpr const char* kQrDisconnected = "QR disconnected!";

inline constexpr std::chrono::milliseconds kQrReopenDelay{5000};

struct QrScannerConfig {
  int64_t VID = 0;       // Pinout QRVID
  int64_t PID = 0;       // Pinout QRPID
  int64_t Endpoint = 0;  // Pinout QREndpoint: IN endpoint number, 1 to 15
  std::chrono::milliseconds ReopenDelay = kQrReopenDelay;
};

QrScannerConfig QrScannerConfigFrom(const Pinout& pinout);

class QrScanner {
 public:
  // Each complete code; runs on a task of its own, so a slow handler never
  // holds the reading.
  using CodeHandler = std::function<void(const std::string& code)>;
  // The scanner failed: `reason` is one of the kQr* messages above. Runs on
  // the reader's thread; reading resumes (by reopening) only after it returns.
  using LostHandler = std::function<void(const std::string& reason)>;

  // `log` defaults to the "QR" logger writing to the gate's log files.
  explicit QrScanner(QrScannerConfig cfg, std::shared_ptr<UsbBus> bus = DefaultUsbBus(),
                     Clock& clock = SystemClock(), Logger log = nullptr);
  ~QrScanner();  // stops
  QrScanner(const QrScanner&) = delete;
  QrScanner& operator=(const QrScanner&) = delete;

  // Set both before Start.
  void OnQrCode(CodeHandler h) { onQrCodeHandler = std::move(h); }
  void OnScannerLost(LostHandler h) { onScannerLostHandler = std::move(h); }

  // Starts the reader and the collector and returns at once. Once per
  // scanner: later calls (also after Stop) do nothing.
  void Start();
  // Ends both loops and closes the device; returns once they have ended
  // (handler tasks already started run on). From a handler it only asks the
  // loops to end.
  void Stop();

 private:
  struct State;
  CodeHandler onQrCodeHandler;
  LostHandler onScannerLostHandler;
  std::shared_ptr<State> state_;
};

}  // namespace manless
