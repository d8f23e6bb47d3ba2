/*
 * Answers GET requests on a free loopback port from an in-memory table of files and logs each path
 * asked for. The test fills the table from its own thread while serve() runs on the server's
 * threads, so mu_ guards files_, requests_ and stopping_. cv_ is notified on each request and on
 * shutdown, which wakes WaitForRequests() and stalled transfers. The destructor has to free those
 * transfers before it joins the server thread.
 */
#include "fake_ota.h"

#include <algorithm>

#include <openssl/evp.h>

namespace manless::testing {

using namespace std::chrono_literals;

FakeOta::FakeOta() {
  server_.set_keep_alive_max_count(1000);
  server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
  // The port is bound before the thread starts, so port_ is fixed by the time the server runs and
  // BaseUrl() can read it without the lock.
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(1ms);
}

FakeOta::~FakeOta() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set before stop(): a stalled transfer sleeps on cv_ for up to 30 s, and the join below would
    // wait for it.
    stopping_ = true;
    cv_.notify_all();
  }
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeOta::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FakeOta::FilePath(const std::string& name, const std::string& version) {
  return "/files/" + name + "_" + version;
}

void FakeOta::SetFile(const std::string& path, std::string body, int status) {
  std::lock_guard<std::mutex> l(mu_);
  files_[path] = Entry{std::move(body), status, false, 0};
}

void FakeOta::RemoveFile(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  files_.erase(path);
}

void FakeOta::publish(const std::string& versionPath, const std::string& name, const std::string& version,
                      const std::string& body, const std::string& checksum) {
  std::string path = FilePath(name, version);
  // The executable goes in before the version file that names it, so a client polling meanwhile
  // doesn't learn of a file that is still absent. SetFile() locks mu_ itself, so mu_ must not be
  // held here.
  SetFile(path, body);
  SetFile(versionPath, version + "\n" + Url(path) + "\n" + checksum + "\n");
}

void FakeOta::PublishManless(const std::string& version, const std::string& body, const std::string& checksum) {
  // A given checksum is published unchecked, so a test can offer a mismatch.
  publish(kManlessVersionPath, "manless", version, body, checksum.empty() ? Md5Hex(body) : checksum);
}

void FakeOta::PublishFrontend(const std::string& version, const std::string& body, const std::string& checksum) {
  publish(kFrontendVersionPath, "qvx-frontend", version, body, checksum.empty() ? Sha256Hex(body) : checksum);
}

void FakeOta::PublishCompanion(const std::string& version, const std::string& body, const std::string& checksum) {
  publish(kCompanionVersionPath, "manless2", version, body, checksum.empty() ? Md5Hex(body) : checksum);
}

std::string FakeOta::OnThisHost(const std::string& url) const {
  const size_t scheme = url.find("://");
  const size_t path = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
  return BaseUrl() + (path == std::string::npos ? std::string("/") : url.substr(path));
}

void FakeOta::SetStartScript(const std::string& body, int status) { SetFile(kStartScriptPath, body, status); }

void FakeOta::Stall(const std::string& path, size_t bytesBeforeStall) {
  std::lock_guard<std::mutex> l(mu_);
  // The filler replaces the file that was at this path; a later SetFile() ends the stall for new
  // requests.
  files_[path] = Entry{std::string(bytesBeforeStall, 'x'), 200, true, bytesBeforeStall};
}

std::vector<std::string> FakeOta::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

size_t FakeOta::RequestCount(const std::string& path) const {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<size_t>(std::count(requests_.begin(), requests_.end(), path));
}

bool FakeOta::WaitForRequests(const std::string& path, size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] {
    return static_cast<size_t>(std::count(requests_.begin(), requests_.end(), path)) >= count;
  });
}

void FakeOta::ClearRequests() {
  std::lock_guard<std::mutex> l(mu_);
  requests_.clear();
}

void FakeOta::serve(const httplib::Request& req, httplib::Response& res) {
  Entry entry;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Logged before the lookup, so requests answered with 404 count too.
    requests_.push_back(req.path);
    cv_.notify_all();
    auto it = files_.find(req.path);
    if (it == files_.end()) {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain");
      return;
    }
    // A copy, so the answer is built without the lock and a SetFile() meanwhile can't change it.
    entry = it->second;
  }
  if (!entry.stall) {
    res.status = entry.status;
    res.set_content(entry.body, "application/octet-stream");
    return;
  }
  // A large body of which only the first bytes ever come.
  res.status = 200;
  res.set_content_provider(
      size_t{100} * 1024 * 1024, "application/octet-stream",
      [this, first = entry.body, sent = false](size_t, size_t, httplib::DataSink& sink) mutable {
        // The first call sends the filler and the next one waits; returning false then aborts the
        // transfer, so the client gets far less than the announced length.
        if (!sent) {
          sent = true;
          return sink.write(first.data(), first.size());
        }
        // Held until the server stops (bounded, so a forgotten stall frees its thread).
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait_for(l, 30s, [this] { return stopping_; });
        return false;
      });
}

namespace {
std::string digestHex(const std::string& data, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    // High four bits first: byte 0xA7 gives "a7". MD5's 16 bytes make 32 digits, SHA-256's 32
    // bytes make 64.
    hex += digits[out[i] >> 4];
    hex += digits[out[i] & 0xF];
  }
  return hex;
}
}  // namespace

std::string FakeOta::Md5Hex(const std::string& data) { return digestHex(data, EVP_md5()); }
std::string FakeOta::Sha256Hex(const std::string& data) { return digestHex(data, EVP_sha256()); }

}  // namespace manless::testing
