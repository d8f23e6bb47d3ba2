// The local version file "version_manless.txt": the running and offered
// versions of the controller and of the frontend, for the version route and
// the frontend updater.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "foundation/error.h"

namespace manless {

inline constexpr const char* kVersionFileName = "version_manless.txt";

struct ManlessVersions {
  std::string ManlessCurrent;  // manless_current_version
  std::string ManlessOta;      // manless_ota_version
  std::string FeCurrent;       // fe_current_version
  std::string FeOta;           // fe_ota_version
};

// key="value" lines; blanks, "#" comments, lines without "=" and unknown keys
// are skipped; missing keys stay empty.
ManlessVersions ParseVersionManless(std::string_view text);
// The file text, always in the same shape (values as given).
std::string FormatVersionManless(const ManlessVersions& v);

// Reads dir/version_manless.txt. A missing file is created with four empty
// values and read as such without error.
Result<ManlessVersions> ReadVersionManless(const std::string& dir = ".");
// Replaces the file as a whole (mode 0644): never half-written.
Error WriteVersionManless(const ManlessVersions& v, const std::string& dir = ".");
// Read, change, write as one step: several tasks rewrite the file and none
// may lose another's values. A read error is returned and nothing is written.
Error UpdateVersionManless(const std::function<void(ManlessVersions&)>& change, const std::string& dir = ".");

}  // namespace manless
