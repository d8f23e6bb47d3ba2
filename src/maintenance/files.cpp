/*
 * Provides the file operations the installers build on: path joining, existence tests, digests,
 * private temporary files and folders, and atomic writes. WriteFileAtomic fills a file from
 * CreatePrivateFile and renames it into place, while RemovePrivateLeftovers recognises abandoned
 * entries by the name pattern that the two Create functions produce. Failures come back as errors
 * naming the operation and the path, with the system's reason. The functions share no state; what
 * they hand out, such as an open descriptor, belongs to the caller.
 */
#include "maintenance/files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "foundation/durable_file.h"
#include "foundation/format.h"

namespace manless {

namespace fs = std::filesystem;

namespace {

// The error number is a parameter because a close or unlink done before the message is built may
// change errno.
std::string sysError(const std::string& op, const std::string& path, int err) {
  return Sprintf("%s %s: %s", op, path, std::strerror(err));
}

const EVP_MD* digestOf(Digest kind) { return kind == Digest::MD5 ? EVP_md5() : EVP_sha256(); }

std::string hex(const unsigned char* data, unsigned len) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0xAF gives "af".
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0xF];
  }
  return out;
}

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

}  // namespace

std::string JoinPath(const std::string& dir, const std::string& name) {
  // An empty dir leaves the name as it is, so callers can pass "" with a full path as the name.
  if (dir.empty() || dir == "." || dir == "./") return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Result<bool> isFileExist(const std::string& dir, const std::string& desiredFileName) {
  std::string path = JoinPath(dir, desiredFileName);
  struct stat st {};
  // stat follows symbolic links, so a link whose target is gone counts as not existing.
  if (stat(path.c_str(), &st) == 0) return {true, std::nullopt};
  if (errno == ENOENT) return {false, std::nullopt};
  return {false, Err(sysError("stat", path, errno))};
}

Error deleteFile(const std::string& dir, const std::string& fileName) {
  std::string path = JoinPath(dir, fileName);
  // A missing file is an error here, unlike in isFileExist.
  if (unlink(path.c_str()) != 0) return Err(sysError("remove", path, errno));
  return std::nullopt;
}

std::string DigestHex(std::string_view data, Digest kind) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, digestOf(kind), nullptr);
  return hex(md, len);
}

Result<std::string> FileDigestHex(const std::string& path, Digest kind) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", Err(sysError("open", path, errno))};
  // The context is freed on each return by its owner; the descriptor has none and is closed by
  // hand on each path.
  MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), digestOf(kind), nullptr) != 1) {
    close(fd);
    return {"", Err("cannot start digest")};
  }
  // Read in pieces of 64 KiB, so memory use does not grow with the file.
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return {"", Err(sysError("read", path, e))};
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return {hex(md, len), std::nullopt};
}

Result<PrivateFile> CreatePrivateFile(const std::string& dir, const std::string& prefix) {
  std::string tmpl = JoinPath(dir.empty() ? "." : dir, prefix + "XXXXXX");
  // mkostemp writes the chosen characters over the X's, so it needs a writable, null-terminated
  // copy. The caller must close the descriptor and remove or rename the file.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkstemp creates the file exclusively with mode 0600.
  int fd = mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return {{}, Err(sysError("create temporary file in", dir, errno))};
  return {{buf.data(), fd}, std::nullopt};
}

Result<std::string> CreatePrivateDir(const std::string& dir, const std::string& prefix) {
  std::string tmpl = JoinPath(dir, prefix + "XXXXXX");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return {"", Err(sysError("create temporary folder in", dir, errno))};
  return {buf.data(), std::nullopt};
}

Error WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  fs::path target(path);
  fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
  }
  // Named, not a structured binding: the lambda below captures it.
  auto created = CreatePrivateFile(parent.empty() ? "." : parent.string(), "." + target.filename().string() + ".");
  if (created.err) return created.err;
  auto& tmp = created.value;
  // For failures while the descriptor is open. It reads errno first, before close and unlink can
  // overwrite it.
  auto fail = [&](const std::string& op) {
    int e = errno;
    close(tmp.fd);
    unlink(tmp.path.c_str());
    return Err(sysError(op, path, e));
  };
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = write(tmp.fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  // Sets the exact mode, which fchmod does without applying the umask; until here the file is
  // readable by its owner alone.
  if (fchmod(tmp.fd, mode) != 0) return fail("chmod");
  // The data must be on disk before the rename, or a power loss could leave the new name with
  // incomplete content.
  if (fsync(tmp.fd) != 0) return fail("sync");
  // Does not use fail, which would close the descriptor a second time.
  if (close(tmp.fd) != 0) {
    int e = errno;
    unlink(tmp.path.c_str());
    return Err(sysError("close", path, e));
  }
  if (rename(tmp.path.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.path.c_str());
    return Err(sysError("rename", path, e));
  }
  // The new name survives a power loss only once the folder is on disk too.
  return SyncFolder(FolderOf(path));
}

std::vector<std::string> RemovePrivateLeftovers(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> removed;
  std::error_code ec;
  fs::directory_iterator it(dir.empty() ? "." : dir, ec);
  if (ec) return removed;
  const uid_t me = geteuid();
  for (const fs::directory_entry& e : it) {
    const std::string name = e.path().filename().string();
    // Six is the number of X's in the templates above: for the 11-character prefix "manless-fe."
    // just names of 17 characters qualify.
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; }))
      continue;
    struct stat st {};
    // lstat examines the entry itself, so a link is judged by its own owner and not by its
    // target's.
    if (lstat(e.path().c_str(), &st) != 0 || st.st_uid != me) continue;
    // A download still running (in another process sharing the folder) holds
    // a lock on its entry; one whose process ended holds none.
    if (!S_ISLNK(st.st_mode)) {
      // O_NONBLOCK keeps the open from hanging on a named pipe, and O_NOFOLLOW refuses an entry
      // that has become a link since the lstat. What cannot be opened is kept.
      const int fd = open(e.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) continue;
      // LOCK_NB makes a held lock show up as a failure instead of a wait.
      const bool inUse = flock(fd, LOCK_EX | LOCK_NB) != 0;
      close(fd);
      if (inUse) continue;
    }
    std::error_code rmErr;
    if (S_ISDIR(st.st_mode)) {
      fs::remove_all(e.path(), rmErr);
    } else {
      fs::remove(e.path(), rmErr);
    }
    if (!rmErr) removed.push_back(e.path().string());
  }
  return removed;
}

Result<bool> IsOwnerExecutable(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {false, Err(sysError("stat", path, errno))};
  // Tests the owner's bit alone, whichever user this process runs as.
  return {(st.st_mode & S_IXUSR) != 0, std::nullopt};
}

std::vector<std::string> SplitLines(const std::string& body) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t end = body.find('\n', start);
    if (end == std::string::npos) {
      // "a\nb\n" gives "a", "b" and an empty last line; an empty text gives one empty line. A '\r'
      // before the '\n' stays in the line.
      lines.push_back(body.substr(start));
      return lines;
    }
    lines.push_back(body.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace manless
