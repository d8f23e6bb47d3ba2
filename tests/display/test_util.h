// Helpers for the display tests: a logger whose lines can be read back.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/logger.h"

namespace manless::testing {

// A "UI" logger writing into a fresh folder; Lines() reads what it wrote.
class CapturedLog {
 public:
  CapturedLog() {
    static int seq = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("display_test_" + std::to_string(::getpid()) + "_" + std::to_string(++seq));
    std::filesystem::create_directories(dir_);
    log_ = LoggerSync::NewSync("UI", false);
    log_->SetWriteFilesEnable(dir_.string(), "TEST");
  }
  ~CapturedLog() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Logger log() const { return log_; }

  // Messages only (the part after "]: "), in order.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / log_->FileName());
    std::string line;
    while (std::getline(in, line)) {
      auto at = line.find("]: ");
      out.push_back(at == std::string::npos ? line : line.substr(at + 3));
    }
    return out;
  }

  bool Has(const std::string& message) const {
    for (const auto& l : Lines())
      if (l == message) return true;
    return false;
  }

  bool HasPrefix(const std::string& prefix) const {
    for (const auto& l : Lines())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }

  // Full lines, for checking levels.
  std::vector<std::string> RawLines() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / log_->FileName());
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }

 private:
  std::filesystem::path dir_;
  Logger log_;
};

// Keeps the test output readable: console lines of the loggers go nowhere.
inline void QuietConsole() {
  static int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  SetConsoleFd(fd);
}

}  // namespace manless::testing
