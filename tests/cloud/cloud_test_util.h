// Helpers of the cloud client tests: the "CLIENT" log file in a temporary log
// folder, read back line by line, and a client against a FakeCloud.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/client.h"
#include "fake_cloud.h"
#include "foundation/config.h"

namespace manless::testing {

using namespace std::chrono_literals;

struct LogLine {
  std::string level;  // "INFO", "WARN", "ERROR"
  std::string text;
};

inline void EnsureClientLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    char dir[] = "/tmp/manless_cloud_test_XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    static std::string path = dir;
    GlobalValues().GlobalLogPath = path;
    GlobalValues().GlobalGateID = "CLOUDTEST";
    InitClientLog();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    });
  });
}

// The lines the "CLIENT" logger writes from the moment of construction on.
class LogTail {
 public:
  LogTail() {
    EnsureClientLog();
    offset_ = size();
  }

  std::vector<LogLine> Lines() const {
    std::ifstream in(file(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::vector<LogLine> out;
    std::string line;
    while (std::getline(in, line)) {
      // "[time] [LEVEL] [CLIENT ]: text"
      auto lb = line.find("] [");
      auto le = line.find(']', lb + 3);
      auto colon = line.find("]: ", le + 1);
      if (lb == std::string::npos || le == std::string::npos || colon == std::string::npos) continue;
      std::string level = line.substr(lb + 3, le - lb - 3);
      while (!level.empty() && level.back() == ' ') level.pop_back();
      out.push_back({level, line.substr(colon + 3)});
    }
    return out;
  }

  std::string All() const {
    std::ostringstream s;
    for (const auto& l : Lines()) s << l.level << " " << l.text << "\n";
    return s.str();
  }

  bool Contains(const std::string& fragment) const { return All().find(fragment) != std::string::npos; }

 private:
  static std::string file() { return ClientLog()->Path() + "/" + ClientLog()->FileName(); }
  static size_t size() {
    std::error_code ec;
    auto n = std::filesystem::file_size(file(), ec);
    return ec ? 0 : static_cast<size_t>(n);
  }
  size_t offset_ = 0;
};

// One expected line: level and text; a text ending in "*" matches as prefix.
struct Want {
  std::string level;
  std::string text;
};

inline bool matches(const LogLine& line, const Want& want) {
  if (line.level != want.level) return false;
  if (!want.text.empty() && want.text.back() == '*')
    return line.text.compare(0, want.text.size() - 1, want.text, 0, want.text.size() - 1) == 0;
  return line.text == want.text;
}

// The wanted lines appear in this order, each directly after the previous
// one when `adjacent`, otherwise with anything in between.
inline ::testing::AssertionResult LinesInOrder(const LogTail& log, const std::vector<Want>& wants,
                                               bool adjacent = false) {
  auto lines = log.Lines();
  size_t i = 0;
  bool started = false;
  for (const Want& w : wants) {
    bool found = false;
    while (i < lines.size()) {
      bool ok = matches(lines[i], w);
      ++i;
      if (ok) {
        found = true;
        break;
      }
      if (adjacent && started) break;
    }
    if (!found)
      return ::testing::AssertionFailure() << "missing or out of order: " << w.level << " " << w.text
                                           << "\n--- log ---\n"
                                           << log.All();
    started = true;
  }
  return ::testing::AssertionSuccess();
}

inline ApiClientConfig ConfigFor(const FakeCloud& cloud, int64_t timeout = 2, int64_t renewRate = 0) {
  ApiClientConfig c;
  c.BaseUrl = cloud.BaseUrl();
  c.Timeout = timeout;
  c.Username = "gate-user";
  c.Password = "s3cret pass&word";
  c.RenewRate = renewRate;
  return c;
}

inline std::shared_ptr<ApiClient> ClientFor(const FakeCloud& cloud, int64_t timeout = 2, int64_t renewRate = 0) {
  EnsureClientLog();
  return NewApiClient(ConfigFor(cloud, timeout, renewRate));
}

// A URL on loopback where nothing listens (connection refused at once).
inline std::string ClosedUrl() { return "http://127.0.0.1:9"; }

// A client of its own FakeCloud, made fresh for every test.
class CloudClientTest : public ::testing::Test {
 protected:
  void SetUp() override { client = ClientFor(cloud); }
  FakeCloud cloud;
  std::shared_ptr<ApiClient> client;
};

}  // namespace manless::testing
