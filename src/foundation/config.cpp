#include "foundation/config.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "foundation/logger.h"
#include "foundation/strings.h"

namespace manless {
namespace {

Logger configLogger() {
  static Logger log = LoggerSync::NewSync("CONFIG", false);
  return log;
}

constexpr const char* kKnownKeys[] = {"base_url", "user_name", "password", "timeout",
                                      "renew_rate", "location", "gate", "log_retention_days",
                                      "api_key", "api_listen"};

bool knownKey(const std::string& key) {
  for (const char* k : kKnownKeys)
    if (key == k) return true;
  return false;
}

// Replaces numbers past their limits, each with one error line.
void checkRanges(Config& c, const std::string& fileName, std::vector<std::string>& problems) {
  auto log = configLogger();
  auto refuse = [&](const std::string& text) {
    log->Errorf("Parsing file %s error: %v", fileName, text);
    problems.push_back(text);
  };
  if (c.Timeout > kMaxConfigTimeout) {
    refuse(Sprintf("timeout %d s out of range (at most %d s), using %d s", c.Timeout, kMaxConfigTimeout,
                   kFallbackConfigTimeout));
    c.Timeout = kFallbackConfigTimeout;
  }
  if (c.RenewRate > kMaxConfigRenewRate) {
    refuse(Sprintf("renew_rate %d s out of range (at most %d s), the token is not renewed", c.RenewRate,
                   kMaxConfigRenewRate));
    c.RenewRate = 0;
  }
  if (c.LogRetentionDays && *c.LogRetentionDays > kMaxConfigLogRetentionDays) {
    refuse(Sprintf("log_retention_days %d out of range (at most %d), using %d", *c.LogRetentionDays,
                   kMaxConfigLogRetentionDays, kDefaultLogRetentionDays));
    c.LogRetentionDays = kDefaultLogRetentionDays;
  }
}

// Decodes one key at a time so that a value of the wrong type leaves only its
// own field empty, as the rest of the document is still usable.
template <typename Getter>
void decodeFields(Config& c, Getter get, std::vector<std::string>& errors) {
  auto text = [&](const char* key, std::string& out) {
    get(key, out, errors, nullptr);
    // The file is written back as YAML, which cannot carry broken UTF-8: a
    // rewrite would silently change the value.
    if (!IsValidUtf8(out)) {
      errors.push_back(std::string("cannot decode ") + key + ": not valid UTF-8");
      out.clear();
    }
  };
  auto number = [&](const char* key, int64_t& out) { get(key, out, errors, nullptr); };
  text("base_url", c.BaseUrl);
  text("user_name", c.UserName);
  text("password", c.Password);
  number("timeout", c.Timeout);
  number("renew_rate", c.RenewRate);
  number("location", c.Location);
  text("gate", c.Gate);
  int64_t days = 0;
  bool present = false;
  get("log_retention_days", days, errors, &present);
  if (present) c.LogRetentionDays = days;
  auto optionalText = [&](const char* key, std::optional<std::string>& out) {
    std::string value;
    bool given = false;
    get(key, value, errors, &given);
    if (!given) return;
    if (!IsValidUtf8(value)) {
      errors.push_back(std::string("cannot decode ") + key + ": not valid UTF-8");
      return;
    }
    out = value;
  };
  optionalText("api_key", c.ApiKey);
  optionalText("api_listen", c.ApiListen);
}

constexpr const char* kNoSettings = "the file is empty or holds only comments";

// The file a path finally names once its symbolic links are followed (the
// path itself when it is no link or does not exist yet).
std::string resolveLinks(const std::string& path) {
  std::string p = path;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = ::readlink(p.c_str(), buf.data(), PATH_MAX);
    if (n < 0) return p;
    std::string target(buf.data(), static_cast<size_t>(n));
    if (!target.empty() && target.front() != '/') {
      std::string copy = p;
      std::string dir = ::dirname(copy.data());
      target = dir + "/" + target;
    }
    p = target;
  }
  return p;
}

// The process umask, read without changing it (umask() would race with
// other threads creating files).
mode_t currentUmask() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
      } catch (const std::exception&) {
        break;
      }
    }
  }
  return 022;
}

}  // namespace

Globals& GlobalValues() {
  static Globals g;
  return g;
}

std::optional<Config> NewConfig(const std::string& fileName) {
  std::optional<ConfigRead> read = ReadConfig(fileName);
  if (!read) return std::nullopt;
  return std::move(read->config);
}

std::optional<ConfigRead> ReadConfig(const std::string& fileName) {
  auto log = configLogger();
  log->SetDefaultStyle();
  std::string format = fileName.size() >= 4 ? fileName.substr(fileName.size() - 4) : fileName;

  std::string content;
  bool readFailed = false;
  {
    std::ifstream in(fileName, std::ios::binary);
    if (!in) {
      readFailed = true;
      log->Errorf("Reading file %s error: %v", fileName, std::string("open ") + fileName + ": " + std::strerror(errno));
    } else {
      std::ostringstream ss;
      ss << in.rdbuf();
      content = ss.str();
    }
  }

  ConfigRead result;
  Config& config = result.config;
  std::vector<std::string>& errors = result.problems;
  if (format == "yaml") {
    YAML::Node root;
    try {
      root = YAML::Load(content);
    } catch (const std::exception& e) {
      log->Errorf("Parsing file %s error: %v", fileName, e.what());
      return std::nullopt;
    }
    if (!root.IsMap()) {
      if (!root.IsNull()) {
        log->Errorf("Parsing file %s error: %v", fileName, "yaml: document is not a mapping");
      } else if (!readFailed) {
        // Nothing to start from: say so rather than stopping without a word.
        log->Errorf("Parsing file %s error: %v", fileName, kNoSettings);
      }
      return std::nullopt;
    }
    decodeFields(config, [&](const char* key, auto& out, std::vector<std::string>& errs, bool* present = nullptr) {
      YAML::Node n = root[key];
      if (!n || n.IsNull()) return;
      try {
        out = n.as<std::remove_reference_t<decltype(out)>>();
        if (present) *present = true;
      } catch (const std::exception& e) {
        errs.push_back(std::string("yaml: cannot decode ") + key + ": " + e.what());
      }
    }, errors);
    // A '#' may stand inside a quoted value too; taking it for a comment
    // only ever keeps a file from being rewritten.
    result.hasExtras = content.find('#') != std::string::npos;
    for (const auto& item : root) {
      std::string key;
      try {
        key = item.first.as<std::string>();
      } catch (const std::exception&) {
      }
      if (!knownKey(key)) result.hasExtras = true;
    }
  } else if (format == "json") {
    nlohmann::json root = nlohmann::json::parse(content, nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
      log->Errorf("Parsing file %s error: %v", fileName, "invalid JSON object");
      return std::nullopt;
    }
    decodeFields(config, [&](const char* key, auto& out, std::vector<std::string>& errs, bool* present = nullptr) {
      auto it = root.find(key);
      if (it == root.end() || it->is_null()) return;
      using T = std::remove_reference_t<decltype(out)>;
      if constexpr (std::is_same_v<T, int64_t>) {
        // A fraction or a number past 64 bits would be cast, not decoded.
        const bool fits = it->is_number_integer() &&
                          (!it->is_number_unsigned() ||
                           it->template get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
        if (it->is_number() && !fits) {
          errs.push_back(std::string("json: cannot decode ") + key + ": not a 64-bit integer");
          return;
        }
      }
      try {
        out = it->template get<T>();
        if (present) *present = true;
      } catch (const std::exception& e) {
        errs.push_back(std::string("json: cannot decode ") + key + ": " + e.what());
      }
    }, errors);
    for (const auto& item : root.items())
      if (!knownKey(item.key())) result.hasExtras = true;
  } else {
    return std::nullopt;
  }
  if (!errors.empty()) log->Errorf("Parsing file %s error: %v", fileName, errors.front());
  checkRanges(config, fileName, errors);
  return result;
}

namespace {

// A text value. The emitter leaves a carriage return unquoted, and at the end
// of a value the line break after it turns it into a CRLF line end, which a
// reader drops: a value with any control character is written quoted, where
// it is escaped. Others stay plain, as a technician would write them.
void textValue(YAML::Emitter& out, const char* key, const std::string& value) {
  out << YAML::Key << key << YAML::Value;
  const bool control = std::any_of(value.begin(), value.end(), [](char ch) {
    const auto u = static_cast<unsigned char>(ch);
    return u < 0x20 || u == 0x7f;
  });
  if (control) out << YAML::DoubleQuoted;
  out << value;
}

}  // namespace

Error UpdateConfig(const Config& c, const std::string& filePath) {
  auto log = configLogger();
  std::string doc;
  try {
    YAML::Emitter out;
    out << YAML::BeginMap;
    textValue(out, "base_url", c.BaseUrl);
    textValue(out, "user_name", c.UserName);
    textValue(out, "password", c.Password);
    out << YAML::Key << "timeout" << YAML::Value << c.Timeout;
    out << YAML::Key << "renew_rate" << YAML::Value << c.RenewRate;
    out << YAML::Key << "location" << YAML::Value << c.Location;
    textValue(out, "gate", c.Gate);
    if (c.LogRetentionDays) out << YAML::Key << "log_retention_days" << YAML::Value << *c.LogRetentionDays;
    if (c.ApiKey) textValue(out, "api_key", *c.ApiKey);
    if (c.ApiListen) textValue(out, "api_listen", *c.ApiListen);
    out << YAML::EndMap;
    if (!out.good()) throw std::runtime_error(out.GetLastError());
    doc = std::string(out.c_str()) + "\n";
  } catch (const std::exception& e) {
    std::string msg = Sprintf("failed to marshal YAML: %v", e.what());
    log->Error(msg);
    return Err(msg);
  }

  auto fail = [&](const std::string& why) -> Error {
    std::string msg = Sprintf("failed to write file: %v", why);
    log->Error(msg);
    return Err(msg);
  };
  // A link is written through: the file it names is replaced, the link stays.
  const std::string target = resolveLinks(filePath);
  struct stat old;
  const bool existed = ::stat(target.c_str(), &old) == 0;
  if (!existed && errno != ENOENT) return fail("stat " + target + ": " + std::strerror(errno));

  std::string tmp = target + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fail("open " + tmp + ": " + std::strerror(errno));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  auto abandon = [&](const std::string& what) -> Error {
    std::string why = what + " " + tmp + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(why);
  };
  // The new file takes the old one's owner and permission bits before any
  // secret is written into it; a new file gets 0644 less the umask.
  const mode_t mode = existed ? (old.st_mode & 07777) : (0644 & ~currentUmask());
  if (existed && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
      ::fchown(fd, old.st_uid, old.st_gid) != 0)
    return abandon("chown");
  if (::fchmod(fd, mode) != 0) return abandon("chmod");
  size_t done = 0;
  while (done < doc.size()) {
    ssize_t n = ::write(fd, doc.data() + done, doc.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return abandon("write");
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon("sync");
  if (::close(fd) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return fail("sync " + tmp + ": " + why);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return fail("rename " + tmp + ": " + why);
  }
  // The rename itself survives a power cut only once the folder is synced.
  {
    std::string copy = target;
    int dirFd = ::open(::dirname(copy.data()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
      (void)::fsync(dirFd);
      ::close(dirFd);
    }
  }
  log->Info("Configuration updated successfully");
  return std::nullopt;
}

}  // namespace manless
