/*
 * Builds the process's Board by laying environment overrides over the BenchEnv defaults, then
 * deriving the GPIO opener, USB bus and audio sink factory from the result.
 */
#include "controller/board.h"

#include <cstdlib>

namespace manless {

namespace {

void readInto(std::string& value, const char* name) {
  // getenv gives null for an unset name, and assigning null to a std::string is undefined
  // behaviour.
  if (const char* v = std::getenv(name)) value = v;
}

BenchEnv readBenchEnv() {
  BenchEnv env;
  readInto(env.root, "MANLESS_ROOT");
  readInto(env.usbBenchDir, "MANLESS_USB_BENCH");
  readInto(env.audioDevice, "MANLESS_AUDIO_DEVICE");
  readInto(env.connectivityUrl, "MANLESS_CONNECTIVITY_URL");
  readInto(env.otaBaseUrl, "MANLESS_OTA_BASE_URL");
  readInto(env.mainEngineUrl, "MANLESS_MAIN_ENGINE_URL");
  readInto(env.feStartScriptUrl, "MANLESS_FE_START_SCRIPT_URL");
  readInto(env.stunUrl, "MANLESS_STUN_URL");
  return env;
}

}  // namespace

Board MakeBoard() {
  Board b;
  b.clock = &SystemClock();
  b.env = readBenchEnv();
  // Captures the path by value, so the opener does not depend on the local b.
  b.openGpio = [path = b.env.Rooted(kGpioMemPath)]() -> Result<std::shared_ptr<GpioBlock>> {
    auto [block, err] = OpenGpioBlock(path);
    if (err) return {nullptr, err};
    return {std::shared_ptr<GpioBlock>(std::move(block)), std::nullopt};
  };
  // MANLESS_USB_BENCH set to an empty string also selects the default bus.
  b.usb = b.env.usbBenchDir.empty() ? DefaultUsbBus() : NewUsbBus(b.env.usbBenchDir);
  b.newAudioSink = [device = b.env.audioDevice] { return NewAlsaSink(device); };
  return b;
}

}  // namespace manless
