/*
 * Chooses the USB backend by whether a bench folder is given, and formats device ids.
 */
#include "peripherals/usb/usb_bus.h"

#include <cstdio>

namespace manless {

std::string UsbIdText(uint16_t vid, uint16_t pid) {
  // Holds nine characters plus the terminator: 0x1a, 0x2b3 give "001a:02b3".
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04x:%04x", vid, pid);
  return buf;
}

std::shared_ptr<UsbBus> NewUsbBus(const std::string& benchDir) {
  if (!benchDir.empty()) return NewBenchUsbBus(benchDir);
  return NewLibusbBus();
}

std::shared_ptr<UsbBus> DefaultUsbBus() {
  // Initialisation is thread-safe: concurrent first callers share one bus.
  static const std::shared_ptr<UsbBus> bus = NewLibusbBus();
  return bus;
}

}  // namespace manless
