/*
 * Turns POSIX write and sync failures into Error values that carry the errno text. ErrnoError
 * reads errno when called, so the other functions keep it intact, or set it, up to that call.
 */
#include "foundation/durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace manless {

Error ErrnoError(const std::string& what, const std::string& path) {
  return Err(what + " " + path + ": " + std::strerror(errno));
}

Error WriteAll(int fd, std::string_view text, const std::string& path) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so the message would otherwise show a stale one.
      if (n == 0) errno = EIO;
      return ErrnoError("write", path);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

std::string FolderOf(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

Error SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open folder", folder);
  const int rc = ::fsync(fd);
  // close may overwrite errno, so the result of fsync is kept across it.
  const int saved = errno;
  ::close(fd);
  if (rc != 0) {
    errno = saved;
    return ErrnoError("sync folder", folder);
  }
  return {};
}

}  // namespace manless
