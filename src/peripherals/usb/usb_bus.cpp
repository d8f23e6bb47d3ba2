#include "peripherals/usb/usb_bus.h"

#include <cstdio>

#include "foundation/bench_env.h"

namespace manless {

std::string UsbIdText(uint16_t vid, uint16_t pid) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04x:%04x", vid, pid);
  return buf;
}

std::shared_ptr<UsbBus> NewUsbBus() {
  std::string dir = UsbBenchDir();
  if (!dir.empty()) return NewBenchUsbBus(std::move(dir));
  return NewLibusbBus();
}

std::shared_ptr<UsbBus> DefaultUsbBus() {
  static const std::shared_ptr<UsbBus> bus = NewUsbBus();
  return bus;
}

}  // namespace manless
