// File helpers of the maintenance units: existence tests, deletion, digests,
// and writes that never leave a half-written file behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>
#include <string_view>

#include "foundation/error.h"

namespace manless {

// dir joined with name ("./" + "x" gives "x"; "/a/" + "x" gives "/a/x").
std::string JoinPath(const std::string& dir, const std::string& name);

// True when the joined path can be examined, false without error when it does
// not exist, false with the error otherwise.
Result<bool> isFileExist(const std::string& dir, const std::string& desiredFileName);
Error deleteFile(const std::string& dir, const std::string& fileName);

enum class Digest { MD5, SHA256 };
// The digest of the whole file as lower-case hexadecimal.
Result<std::string> FileDigestHex(const std::string& path, Digest kind);
std::string DigestHex(std::string_view data, Digest kind);

// Writes `content` to a fresh private file beside `path` and renames it onto
// `path` with `mode`: readers see the old file or the whole new one. Missing
// parent folders are created.
Error WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode);

// A fresh file created exclusively with mode 0600 in `dir`, named
// prefix + six random characters. Returns its path and an open descriptor.
struct PrivateFile {
  std::string path;
  int fd = -1;
};
Result<PrivateFile> CreatePrivateFile(const std::string& dir, const std::string& prefix);
// A fresh folder with mode 0700 in `dir`.
Result<std::string> CreatePrivateDir(const std::string& dir, const std::string& prefix);

// Removes what a run that ended early (a crash, a power loss) left of its
// private files and folders in `dir`: entries named `prefix` + six
// characters, as CreatePrivateFile and CreatePrivateDir make them, and owned
// by this process's user. Symbolic links are removed, never followed; an
// entry on which an open file holds a flock (a download still running) is
// kept. Returns the paths removed.
std::vector<std::string> RemovePrivateLeftovers(const std::string& dir, const std::string& prefix);

// The owner-execute bit of the file; an error when it cannot be examined.
Result<bool> IsOwnerExecutable(const std::string& path);

// The lines of a downloaded text (a checksum or version file), split at
// '\n'; the text after the last one is the last line.
std::vector<std::string> SplitLines(const std::string& body);

}  // namespace manless
