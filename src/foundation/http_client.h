// HTTP client over libcurl for the cloud backend and the other peers. One
// client keeps one pool of keep-alive connections shared by every thread;
// TLS is verified against the system's trusted roots. A request ends at its
// time-out or, at once, when its stop token is triggered.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "foundation/error.h"

namespace manless {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool hasBody = false;  // send `body` even when empty (a GET with a form)
  std::stop_token cancel;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  // timeout <= 0 means no time-out beyond the connection's own.
  explicit HttpClient(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The error text is libcurl's message; "context canceled" when stopped.
  std::pair<HttpResponse, Error> Do(const HttpRequest& request);

  static constexpr const char* kCanceled = "context canceled";

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
  std::chrono::milliseconds timeout_;
};

// Call once before any thread starts (curl_global_init is not thread-safe).
void HttpGlobalInit();

}  // namespace manless
