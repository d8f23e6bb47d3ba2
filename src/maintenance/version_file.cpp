/*
 * Parses, formats and rewrites the four version values, with one mutex for the whole process.
 * ReadVersionManless and UpdateVersionManless take the mutex and go through readLocked, which
 * expects it to be held. WriteVersionManless takes no lock, because both readLocked and
 * UpdateVersionManless call it with the mutex held; a change based on the current values belongs
 * in UpdateVersionManless.
 */
#include "maintenance/version_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "foundation/format.h"
#include "foundation/strings.h"
#include "maintenance/files.h"

namespace manless {

namespace {

// One mutex serves all folders; as a local static it is built on first use, even when several
// threads arrive together.
std::mutex& fileMutex() {
  static std::mutex mu;
  return mu;
}

// Strips repeated quotes at both ends and keeps inner ones; a lone quote gives an empty string.
std::string trimQuotes(std::string s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == '"') ++b;
  while (e > b && s[e - 1] == '"') --e;
  return s.substr(b, e - b);
}

Result<ManlessVersions> readLocked(const std::string& dir) {
  std::string path = JoinPath(dir, kVersionFileName);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      ManlessVersions empty;
      (void)WriteVersionManless(empty, dir);
      // The result of the write is dropped, so a folder that cannot be written still reads as four
      // empty versions.
      return {empty, std::nullopt};
    }
    return {{}, Err(Sprintf("open %s: %s", path, std::strerror(errno)))};
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      close(fd);
      return {{}, Err(Sprintf("read %s: %s", path, std::strerror(e)))};
    }
  }
  close(fd);
  return {ParseVersionManless(text), std::nullopt};
}

}  // namespace

ManlessVersions ParseVersionManless(std::string_view text) {
  ManlessVersions v;
  size_t start = 0;
  // A last line without a line feed sets start to size + 1, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = TrimSpace(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first "=", so a value may contain more of them. If a key is repeated, its last
    // line wins.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = TrimSpace(line.substr(0, eq));
    std::string value = trimQuotes(TrimSpace(line.substr(eq + 1)));
    if (key == "manless_current_version") {
      v.ManlessCurrent = value;
    } else if (key == "manless_ota_version") {
      v.ManlessOta = value;
    } else if (key == "fe_current_version") {
      v.FeCurrent = value;
    } else if (key == "fe_ota_version") {
      v.FeOta = value;
    }
  }
  return v;
}

std::string FormatVersionManless(const ManlessVersions& v) {
  return "manless_current_version=\"" + v.ManlessCurrent + "\"\n\tmanless_ota_version=\"" + v.ManlessOta +
         "\"\n\tfe_current_version=\"" + v.FeCurrent + "\"\n\tfe_ota_version=\"" + v.FeOta + "\"\n\t";
}

Result<ManlessVersions> ReadVersionManless(const std::string& dir) {
  std::lock_guard<std::mutex> l(fileMutex());
  return readLocked(dir);
}

Error WriteVersionManless(const ManlessVersions& v, const std::string& dir) {
  return WriteFileAtomic(JoinPath(dir, kVersionFileName), FormatVersionManless(v), 0644);
}

Error UpdateVersionManless(const std::function<void(ManlessVersions&)>& change, const std::string& dir) {
  std::lock_guard<std::mutex> l(fileMutex());
  auto [v, err] = readLocked(dir);
  if (err) return err;
  // Runs with the mutex held: `change` must not call ReadVersionManless or UpdateVersionManless,
  // which would lock it a second time.
  change(v);
  return WriteVersionManless(v, dir);
}

}  // namespace manless
