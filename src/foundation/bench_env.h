// Where the process finds its devices, files and outside services: the real
// board's unless the bench says otherwise. Filled once from the environment
// at start-up (MakeBoard); each component receives the values it needs
// through its constructor or options, so nothing else reads the environment.
#pragma once

#include <string>
#include <string_view>

#include "foundation/build_defaults.h"

namespace manless {

struct BenchEnv {
  std::string root;                 // MANLESS_ROOT, before fixed absolute paths
  std::string usbBenchDir;          // MANLESS_USB_BENCH, empty for libusb
  std::string audioDevice = "default";                         // MANLESS_AUDIO_DEVICE
  std::string connectivityUrl = kDefaultConnectivityUrl;       // MANLESS_CONNECTIVITY_URL
  std::string otaBaseUrl = kDefaultOtaBaseUrl;                 // MANLESS_OTA_BASE_URL
  std::string mainEngineUrl = kDefaultMainEngineUrl;           // MANLESS_MAIN_ENGINE_URL
  std::string feStartScriptUrl = kDefaultFeStartScriptUrl;     // MANLESS_FE_START_SCRIPT_URL
  std::string stunUrl = kDefaultStunUrl;                       // MANLESS_STUN_URL

  // `absolutePath` ("/dev/gpiomem" ...) under `root`.
  std::string Rooted(std::string_view absolutePath) const { return RootedPath(root, absolutePath); }

  // `absolutePath` under `root` (trailing slashes of the root ignored).
  static std::string RootedPath(std::string_view root, std::string_view absolutePath);
};

}  // namespace manless
