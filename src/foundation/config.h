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
  // How long daily log files are kept; absent from the file means the
  // default (kDefaultLogRetentionDays). Written back only when it was set.
  std::optional<int64_t> LogRetentionDays{};
  // The local API: a key every caller must send (a secret, never logged or
  // answered) and the address it listens on (all addresses when absent).
  // Written back only when set.
  std::optional<std::string> ApiKey{};
  std::optional<std::string> ApiListen{};

  bool operator==(const Config&) const = default;
};

inline constexpr int64_t kDefaultLogRetentionDays = 60;

// Reads the file by its ending ("yaml" or "json"). Errors are logged under
// "CONFIG"; a file that cannot be read or parsed at all, or holds no
// settings (empty or only comments), yields no record.
std::optional<Config> NewConfig(const std::string& fileName);

// Writes the seven keys in their fixed order (and log_retention_days when
// set). The file is replaced atomically (a uniquely named temporary file in
// the same folder, flushed, renamed over the old one), so a crash mid-write
// never leaves a truncated configuration and two writers never share a
// temporary file. The replaced file keeps its permission bits and owner (it
// holds the cloud password); a symbolic link is written through to its
// target and stays a link. A new file gets 0644 less the process umask.
Error UpdateConfig(const Config& config, const std::string& filePath);

// Process-wide values set once at entry, read-only afterwards.
struct Globals {
  std::string GlobalGateID;
  std::string GlobalLogPath = "./log_files";
  std::string GlobalSTILogPath = "./log_STI";
};
Globals& GlobalValues();

}  // namespace manless
