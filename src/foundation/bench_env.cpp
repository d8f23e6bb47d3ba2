#include "foundation/bench_env.h"

#include <cstdlib>

#include "foundation/build_defaults.h"

namespace manless {

std::string EnvOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(fallback);
}

std::string RootedPath(std::string_view absolutePath) {
  std::string root = EnvOr("MANLESS_ROOT", "");
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root + std::string(absolutePath);
}

std::string UsbBenchDir() { return EnvOr("MANLESS_USB_BENCH", ""); }
std::string AudioDevice() { return EnvOr("MANLESS_AUDIO_DEVICE", "default"); }
std::string ConnectivityUrl() { return EnvOr("MANLESS_CONNECTIVITY_URL", kDefaultConnectivityUrl); }
std::string OtaBaseUrl() { return EnvOr("MANLESS_OTA_BASE_URL", kDefaultOtaBaseUrl); }
std::string MainEngineUrl() { return EnvOr("MANLESS_MAIN_ENGINE_URL", kDefaultMainEngineUrl); }
std::string FeStartScriptUrl() { return EnvOr("MANLESS_FE_START_SCRIPT_URL", kDefaultFeStartScriptUrl); }
std::string StunUrl() { return EnvOr("MANLESS_STUN_URL", kDefaultStunUrl); }

}  // namespace manless
