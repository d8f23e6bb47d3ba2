#include "controller/board.h"

#include "foundation/bench_env.h"

namespace manless {

Board MakeBoard() {
  Board b;
  b.clock = &SystemClock();
  b.openGpio = []() -> Result<std::shared_ptr<GpioBlock>> {
    auto [block, err] = OpenGpioBlock(RootedPath("/dev/gpiomem"));
    if (err) return {nullptr, err};
    return {std::shared_ptr<GpioBlock>(std::move(block)), std::nullopt};
  };
  b.usb = DefaultUsbBus();
  b.newAudioSink = [] { return NewAlsaSink(AudioDevice()); };
  return b;
}

}  // namespace manless
