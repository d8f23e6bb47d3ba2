#include "test_files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace manless::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "manless-test-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

LogCapture::LogCapture(const std::string& tag) : log_(LoggerSync::NewSync(tag, false)) {
  log_->SetWriteFilesEnable(dir_.path(), "test");
}

std::vector<std::string> LogCapture::Lines() const {
  std::ifstream in(log_->Path() + "/" + log_->FileName());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  const std::string marker = log_->Tag() + ": ";
  for (const auto& line : Lines()) {
    auto pos = line.find(marker);
    out.push_back(pos == std::string::npos ? line : line.substr(pos + marker.size()));
  }
  return out;
}

int LogCapture::Count(const std::string& message) const {
  int n = 0;
  for (const auto& m : Messages()) n += m == message;
  return n;
}

bool LogCapture::HasPrefix(const std::string& prefix) const {
  for (const auto& m : Messages())
    if (m.rfind(prefix, 0) == 0) return true;
  return false;
}

bool LogCapture::WaitFor(const std::string& message, int n, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Count(message) >= n; }, timeout);
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace manless::testing
