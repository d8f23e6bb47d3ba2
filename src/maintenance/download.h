// Downloads of version files, executables and scripts. Every transfer is
// over HTTP or HTTPS only (TLS verified against the system's roots, redirects
// followed within those schemes) and ends when it stalls: a transfer slower
// than `lowSpeedBytes` per second for `lowSpeedWindow` is aborted and counts
// as failed, while a large file on a slow but moving link still completes.
// A stop request ends a transfer at once.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "foundation/error.h"

namespace manless {

struct TransferLimits {
  long lowSpeedBytes = 300;
  std::chrono::seconds lowSpeedWindow{60};
  std::chrono::seconds connectTimeout{30};
};

// The body of a small text file (a version file), any HTTP status. Bodies
// larger than `maxBytes` fail.
Result<std::string> FetchText(const std::string& url, const TransferLimits& limits, std::stop_token stop = {},
                              size_t maxBytes = 64 * 1024);

struct DownloadedFile {
  std::string path;
  long httpStatus = 0;
};

// The body saved into a fresh private file (exclusive create, mode 0600) in
// `dir`, named prefix + random characters. Any HTTP status is accepted (the
// caller decides; a wrong body fails its checksum). On failure the partial
// file is removed.
Result<DownloadedFile> DownloadToPrivateFile(const std::string& url, const std::string& dir, const std::string& prefix,
                                          const TransferLimits& limits, std::stop_token stop = {});

}  // namespace manless
