// The version files: the gate's own record of installed versions, and the
// version files the OTA server publishes for the controller, the frontend
// and the companion.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "maintenance/ota.h"
#include "maintenance/service_installer.h"
#include "maintenance/version_file.h"

using namespace manless;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const ManlessVersions v = ParseVersionManless(text);
  // What the gate writes it reads back unchanged (values without quotes or
  // line breaks are what it ever writes).
  auto plain = [](const std::string& s) { return s.find_first_of("\"\r\n\\") == std::string::npos; };
  if (plain(v.ManlessCurrent) && plain(v.ManlessOta) && plain(v.FeCurrent) && plain(v.FeOta)) {
    const ManlessVersions back = ParseVersionManless(FormatVersionManless(v));
    FUZZ_CHECK(back.ManlessCurrent == v.ManlessCurrent && back.ManlessOta == v.ManlessOta &&
               back.FeCurrent == v.FeCurrent && back.FeOta == v.FeOta);
  }

  auto [ota, otaErr] = ParseOtaVersionFile(text);
  if (!otaErr && !ValidateOfferedVersion(ota.version)) {
    // An offered version becomes a file name beside the executable.
    FUZZ_CHECK(!ota.version.empty() && ota.version.find('/') == std::string::npos &&
               ota.version.find("..") == std::string::npos);
  }
  (void)ParseServiceVersionFile(text, true);
  (void)ParseServiceVersionFile(text, false);
  return 0;
}
