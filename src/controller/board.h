// The board's parts: GPIO block, USB bus, audio output and clock. The choice
// between the real devices and the bench stand-ins (see the README's bench
// section) is made here, once, from the environment; everything above only
// sees the interfaces.
#pragma once

#include <functional>
#include <memory>

#include "foundation/clock.h"
#include "foundation/error.h"
#include "gpio/gpio_block.h"
#include "peripherals/audio/audio_sink.h"
#include "peripherals/usb/usb_bus.h"

namespace manless {

struct Board {
  Clock* clock = &SystemClock();
  // Opens ${MANLESS_ROOT}/dev/gpiomem: the device, or the bench file when it
  // is a regular file. Opened when start-up reaches the GPIO stage.
  std::function<Result<std::shared_ptr<GpioBlock>>()> openGpio;
  // libusb, or the bench folder of MANLESS_USB_BENCH.
  std::shared_ptr<UsbBus> usb;
  // ALSA on MANLESS_AUDIO_DEVICE ("default" unless set).
  std::function<std::unique_ptr<AudioSink>()> newAudioSink;
};

// The board of this process, from the environment.
Board MakeBoard();

}  // namespace manless
