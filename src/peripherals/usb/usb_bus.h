// The USB bus as the printer and the QR scanner see it: find and open a device
// by vendor and product id, claim an interface, move data over an endpoint.
// Two backends: libusb (the board) and a folder that stands in for the bus
// (MANLESS_USB_BENCH). Callers never know which one they got.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace manless {

// Error text of a transfer that did not complete within its time-out.
inline constexpr const char* kUsbTimeoutError = "usb: transfer timed out";
// Error text of an IN read ended by its stop token.
inline constexpr const char* kUsbStoppedError = "usb: transfer stopped";
// How long one OUT transfer may take: a device that stops taking data (a
// jammed printer) must not hold its caller, and whatever lock the caller
// holds, for ever.
inline constexpr std::chrono::milliseconds kUsbWriteTimeLimit{5000};

// One opened device. Dropping it (or Close) releases the claimed interface,
// the device and whatever the backend holds for it, in that order.
class UsbDevice {
 public:
  virtual ~UsbDevice() = default;

  // A kernel driver bound to an interface is detached while it is claimed.
  virtual Error SetAutoDetachKernelDriver(bool enable) = 0;
  // Makes configuration `cfgNum` active; nothing is sent when it already is.
  virtual Error SetConfiguration(int cfgNum) = 0;
  // Claims interface `intfNum` of the active configuration and selects its
  // alternate setting `intfAlt`.
  virtual Error ClaimInterface(int intfNum, int intfAlt) = 0;
  // Whether the claimed interface has an endpoint at `address` (0x80 | n for
  // IN endpoint n, n for OUT endpoint n).
  virtual Error CheckEndpoint(uint8_t address) = 0;
  // One OUT transfer of all of `data`, of the type the endpoint's descriptor
  // states, waiting at most `timeout` for completion (zero: no limit); an
  // expired one returns kUsbTimeoutError, and part of the data may have gone.
  virtual Error Write(uint8_t address, std::span<const uint8_t> data,
                      std::chrono::milliseconds timeout = kUsbWriteTimeLimit) = 0;
  // One IN transfer of at most `maxLength` bytes into `data`. A time-out of
  // zero waits without a limit; an expired one returns kUsbTimeoutError. A
  // stop requested on `stop` (from any thread) ends the wait at once with
  // kUsbStoppedError.
  virtual Error Read(uint8_t address, std::vector<uint8_t>& data, size_t maxLength,
                     std::chrono::milliseconds timeout, std::stop_token stop = {}) = 0;
  virtual void Close() = 0;
};

struct UsbOpenResult {
  std::unique_ptr<UsbDevice> device;  // null when no attached device matches
  Error err;                          // enumeration or opening failed
};

class UsbBus {
 public:
  virtual ~UsbBus() = default;

  // Opens the first attached device with these ids. `inEndpoint` names the IN
  // endpoint address the caller is going to read: the bench checks its pipe
  // here, so a missing pipe is a device that cannot be opened; libusb checks
  // endpoints only in CheckEndpoint.
  virtual UsbOpenResult Open(uint16_t vid, uint16_t pid,
                             std::optional<uint8_t> inEndpoint = std::nullopt) = 0;
  // "libusb" or "bench", for the start-up log.
  virtual std::string Name() const = 0;
};

// The bench folder `benchDir` when it is not empty, libusb otherwise.
std::shared_ptr<UsbBus> NewUsbBus(const std::string& benchDir);
// One process-wide libusb bus, made on first use.
std::shared_ptr<UsbBus> DefaultUsbBus();

std::shared_ptr<UsbBus> NewLibusbBus();
std::shared_ptr<UsbBus> NewBenchUsbBus(std::string dir);

// "vvvv:pppp", four lower-case hexadecimal digits each.
std::string UsbIdText(uint16_t vid, uint16_t pid);

}  // namespace manless
