// Small POSIX steps of files that must survive a power loss (the payment
// files, installed executables, the version file): whole writes, and syncing
// a folder after a file in it was created or renamed, so the entry survives.
#pragma once

#include <string>
#include <string_view>

#include "foundation/error.h"

namespace manless {

// "<what> <path>: <strerror(errno)>".
Error ErrnoError(const std::string& what, const std::string& path);
// Writes all of `text` (retrying short writes and EINTR).
Error WriteAll(int fd, std::string_view text, const std::string& path);
// The folder holding `path` ("." for a bare name).
std::string FolderOf(const std::string& path);
Error SyncFolder(const std::string& folder);

}  // namespace manless
