#include "foundation/config.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "foundation/logger.h"

namespace manless {
namespace {

Logger configLogger() {
  static Logger log = LoggerSync::NewSync("CONFIG", false);
  return log;
}

// Decodes one key at a time so that a value of the wrong type leaves only its
// own field empty, as the rest of the document is still usable.
template <typename Getter>
void decodeFields(Config& c, Getter get, std::string& firstError) {
  auto text = [&](const char* key, std::string& out) { get(key, out, firstError); };
  auto number = [&](const char* key, int64_t& out) { get(key, out, firstError); };
  text("base_url", c.BaseUrl);
  text("user_name", c.UserName);
  text("password", c.Password);
  number("timeout", c.Timeout);
  number("renew_rate", c.RenewRate);
  number("location", c.Location);
  text("gate", c.Gate);
}

}  // namespace

Globals& GlobalValues() {
  static Globals g;
  return g;
}

std::optional<Config> NewConfig(const std::string& fileName) {
  auto log = configLogger();
  log->SetDefaultStyle();
  std::string format = fileName.size() >= 4 ? fileName.substr(fileName.size() - 4) : fileName;

  std::string content;
  {
    std::ifstream in(fileName, std::ios::binary);
    if (!in) {
      log->Errorf("Reading file %s error: %v", fileName, std::string("open ") + fileName + ": " + std::strerror(errno));
    } else {
      std::ostringstream ss;
      ss << in.rdbuf();
      content = ss.str();
    }
  }

  Config config;
  std::string error;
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
      }
      return std::nullopt;
    }
    decodeFields(config, [&](const char* key, auto& out, std::string& err) {
      YAML::Node n = root[key];
      if (!n || n.IsNull()) return;
      try {
        out = n.as<std::remove_reference_t<decltype(out)>>();
      } catch (const std::exception& e) {
        if (err.empty()) err = std::string("yaml: cannot decode ") + key + ": " + e.what();
      }
    }, error);
  } else if (format == "json") {
    nlohmann::json root = nlohmann::json::parse(content, nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
      log->Errorf("Parsing file %s error: %v", fileName, "invalid JSON object");
      return std::nullopt;
    }
    decodeFields(config, [&](const char* key, auto& out, std::string& err) {
      auto it = root.find(key);
      if (it == root.end() || it->is_null()) return;
      try {
        out = it->template get<std::remove_reference_t<decltype(out)>>();
      } catch (const std::exception& e) {
        if (err.empty()) err = std::string("json: cannot decode ") + key + ": " + e.what();
      }
    }, error);
  } else {
    return std::nullopt;
  }
  if (!error.empty()) log->Errorf("Parsing file %s error: %v", fileName, error);
  return config;
}

Error UpdateConfig(const Config& c, const std::string& filePath) {
  auto log = configLogger();
  std::string doc;
  try {
    YAML::Emitter out;
    out << YAML::BeginMap;
    out << YAML::Key << "base_url" << YAML::Value << c.BaseUrl;
    out << YAML::Key << "user_name" << YAML::Value << c.UserName;
    out << YAML::Key << "password" << YAML::Value << c.Password;
    out << YAML::Key << "timeout" << YAML::Value << c.Timeout;
    out << YAML::Key << "renew_rate" << YAML::Value << c.RenewRate;
    out << YAML::Key << "location" << YAML::Value << c.Location;
    out << YAML::Key << "gate" << YAML::Value << c.Gate;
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
  std::string tmp = filePath + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("open " + tmp + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < doc.size()) {
    ssize_t n = ::write(fd, doc.data() + done, doc.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail("write " + tmp + ": " + why);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return fail("sync " + tmp + ": " + why);
  }
  if (::rename(tmp.c_str(), filePath.c_str()) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return fail("rename " + tmp + ": " + why);
  }
  log->Info("Configuration updated successfully");
  return std::nullopt;
}

}  // namespace manless
