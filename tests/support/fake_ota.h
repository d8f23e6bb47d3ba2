// A fake OTA file server on loopback (plain HTTP, in this process): it serves
// the controller's, the frontend's and the companion's version files, the
// executables they name and the frontend start script, records every request,
// and can stall a transfer (send a few bytes, then nothing) to test download
// time limits. Usable by unit tests and by tests of the real executable
// (point the gate's version URLs at BaseUrl(), e.g. PropertyTargets::otaBaseUrl).
//
//   FakeOta ota;
//   ota.PublishManless("1.34.0", "new executable bytes");     // version file + file, MD5
//   ota.PublishFrontend("2.1.0", "frontend bytes");           // SHA-256
//   ota.Stall(FakeOta::FilePath("manless", "1.34.0"));        // that download now stalls
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace manless::testing {

class FakeOta {
 public:
  static constexpr const char* kManlessVersionPath = "/ota-update/qvx-manless/version.txt";
  static constexpr const char* kCompanionVersionPath = "/ota-update/qvx-manless/version_service2.txt";
  static constexpr const char* kFrontendVersionPath = "/ota-update/qvx-frontend/version.txt";
  static constexpr const char* kStartScriptPath = "/qvx-frontend/2.0.0/start.sh";

  FakeOta();
  ~FakeOta();
  FakeOta(const FakeOta&) = delete;
  FakeOta& operator=(const FakeOta&) = delete;

  std::string BaseUrl() const;  // "http://127.0.0.1:<port>"
  std::string Url(const std::string& path) const { return BaseUrl() + path; }
  // `url` (a production default such as the start script's) with its scheme,
  // host and port replaced by this server's: the path stays the one the
  // build bakes in, so a wrong default path fails the test.
  std::string OnThisHost(const std::string& url) const;
  // Where Publish* puts an executable: "/files/<name>_<version>".
  static std::string FilePath(const std::string& name, const std::string& version);

  // Serves `body` at `path` with `status`; replaces an earlier file or stall.
  void SetFile(const std::string& path, std::string body, int status = 200);
  void RemoveFile(const std::string& path);

  // The executable at FilePath(...) and its version file (version, URL,
  // checksum lines). An empty `checksum` means the right one.
  void PublishManless(const std::string& version, const std::string& body, const std::string& checksum = "");
  void PublishFrontend(const std::string& version, const std::string& body, const std::string& checksum = "");
  void PublishCompanion(const std::string& version, const std::string& body, const std::string& checksum = "");
  // The frontend start script at kStartScriptPath.
  void SetStartScript(const std::string& body, int status = 200);

  // `path` answers 200 with a large length, sends `bytesBeforeStall` bytes and
  // then nothing until the client gives up or the server stops.
  void Stall(const std::string& path, size_t bytesBeforeStall = 16);

  // Paths requested, in order (without the query).
  std::vector<std::string> Requests() const;
  size_t RequestCount(const std::string& path) const;
  bool WaitForRequests(const std::string& path, size_t count, std::chrono::milliseconds timeout);
  void ClearRequests();

  static std::string Md5Hex(const std::string& data);
  static std::string Sha256Hex(const std::string& data);

 private:
  struct Entry {
    std::string body;
    int status = 200;
    bool stall = false;
    size_t stallAfter = 0;
  };
  void serve(const httplib::Request& req, httplib::Response& res);
  void publish(const std::string& versionPath, const std::string& name, const std::string& version,
               const std::string& body, const std::string& checksum);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> files_;
  std::vector<std::string> requests_;
  bool stopping_ = false;
};

}  // namespace manless::testing
