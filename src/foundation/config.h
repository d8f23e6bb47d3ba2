// The local configuration file config.yaml: cloud login, location and gate id.
// Everything else comes from the cloud at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/error.h"

namespace manless {

struct Config {
  std::string BaseUrl;
  std::string UserName;
  std::string Password;  // never logged
  int64_t Timeout = 0;    // seconds
  int64_t RenewRate = 0;  // seconds
  int64_t Location = 0;
  std::string Gate;

  bool operator==(const Config&) const = default;
};

// Reads the file by its ending ("yaml" or "json"). Errors are logged under
// "CONFIG"; a file that cannot be read or parsed at all yields no record.
std::optional<Config> NewConfig(const std::string& fileName);

// Writes the seven keys in their fixed order. The file is replaced atomically
// (temporary file in the same folder, flushed, renamed over the old one), so a
// crash mid-write never leaves a truncated configuration.
Error UpdateConfig(const Config& config, const std::string& filePath);

// Process-wide values set once at entry, read-only afterwards.
struct Globals {
  std::string GlobalGateID;
  std::string GlobalLogPath = "./log_files";
  std::string GlobalSTILogPath = "./log_STI";
};
Globals& GlobalValues();

}  // namespace manless
