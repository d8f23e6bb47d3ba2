// Helpers for the printer tests: a throw-away USB bench folder and a byte
// sequence builder for expected print jobs.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

namespace manless::testing {

// Owns one folder that stands in for the USB bus, with a subfolder per device named by its id. The
// destructor deletes everything, so whatever uses the path must be gone first.
class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "usbbench-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, which is why it gets the string's own
    // writable buffer.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~BenchDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string Device(const std::string& id) const { return path_ + "/" + id; }
  std::string AddDevice(const std::string& id) const {
    std::filesystem::create_directories(Device(id));
    return Device(id);
  }
  void SetLatency(const std::string& id, const std::string& ms) const {
    std::ofstream(Device(id) + "/latency_ms") << ms;
  }
  // Names of the visible files of a device folder, sorted.
  std::vector<std::string> Files(const std::string& id) const {
    std::vector<std::string> names;
    std::error_code ec;
    // A missing device folder sets ec and gives an empty list. The latency_ms file from SetLatency
    // is listed too.
    for (const auto& e : std::filesystem::directory_iterator(Device(id), ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool WaitForFile(const std::string& path, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A last look catches a file that appeared during the final sleep.
  return std::filesystem::exists(path);
}

// Expected bytes, written out command by command.
class Bytes {
 public:
  // Takes ints so that computed values fit in the braces without a cast; only the low 8 bits of
  // each are kept.
  Bytes& Hex(std::initializer_list<int> bytes) {
    for (int b : bytes) v_.push_back(static_cast<uint8_t>(b));
    return *this;
  }
  Bytes& Str(const std::string& s) {
    v_.insert(v_.end(), s.begin(), s.end());
    return *this;
  }
  // Refers to the builder's own storage, so on a temporary it is valid only until the end of the
  // full expression.
  const std::vector<uint8_t>& Get() const { return v_; }
  operator const std::vector<uint8_t>&() const { return v_; }

 private:
  std::vector<uint8_t> v_;
};

}  // namespace manless::testing
