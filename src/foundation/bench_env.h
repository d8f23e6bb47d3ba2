// The bench environment: every setting is optional and unset means the real
// board. Read once per use; the values never change while the process runs.
#pragma once

#include <string>
#include <string_view>

namespace manless {

// MANLESS_ROOT put before a fixed absolute path ("/dev/gpiomem" ...).
std::string RootedPath(std::string_view absolutePath);

// The environment value, or `fallback` when unset. An empty value counts as set.
std::string EnvOr(const char* name, std::string_view fallback);

std::string UsbBenchDir();          // MANLESS_USB_BENCH, empty for libusb
std::string AudioDevice();          // MANLESS_AUDIO_DEVICE, "default"
std::string ConnectivityUrl();      // MANLESS_CONNECTIVITY_URL
std::string OtaBaseUrl();           // MANLESS_OTA_BASE_URL
std::string MainEngineUrl();        // MANLESS_MAIN_ENGINE_URL
std::string FeStartScriptUrl();     // MANLESS_FE_START_SCRIPT_URL
std::string StunUrl();              // MANLESS_STUN_URL

}  // namespace manless
