// The board's parts: GPIO block, USB bus, audio output and clock, and where
// the process finds its devices, files and outside services. The choice
// between the real devices and the bench stand-ins (see the README's bench
// section) is made here, once, from the environment; everything above only
// sees the interfaces and the values handed to it.
#pragma once

#include <functional>
#include <memory>

#include "foundation/bench_env.h"
#include "foundation/clock.h"
#include "foundation/error.h"
#include "gpio/gpio_block.h"
#include "peripherals/audio/audio_sink.h"
#include "peripherals/usb/usb_bus.h"

namespace manless {

struct Board {
  Clock* clock = &SystemClock();
  // Paths, device names and addresses (the real board's unless the bench
  // environment names others).
  BenchEnv env;
  // Opens <root>/dev/gpiomem: the device, or the bench file when it is a
  // regular file. Opened when start-up reaches the GPIO stage.
  std::function<Result<std::shared_ptr<GpioBlock>>()> openGpio;
  // libusb, or the bench folder.
  std::shared_ptr<UsbBus> usb;
  // ALSA on the audio device ("default" unless the bench names another).
  std::function<std::unique_ptr<AudioSink>()> newAudioSink;
};

// The board of this process, from the environment (read here and nowhere
// else): a variable that is set counts, also when empty; an unset one keeps
// the board's default.
Board MakeBoard();

}  // namespace manless
