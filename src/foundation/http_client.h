// HTTP client (cpp-httplib's, which the local API already links) for the
// cloud backend and the other peers. One client keeps a pool of keep-alive
// connections shared by every thread; TLS is verified against the system's
// trusted roots. A request ends at its time-out (the whole request, not each
// read) or, once it is under way, at once when its stop token is triggered.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "foundation/error.h"

namespace httplib {
enum class Error;
}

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
  // A peer that never stops answering must not hold a thread for ever: a
  // time-out of zero or less uses this floor instead of no limit.
  static constexpr std::chrono::milliseconds kMinTimeout{5000};
  // Answers larger than this are refused (the transfer is aborted): no peer
  // answer of this system comes near it, and a runaway one must not fill the
  // memory or the logs.
  static constexpr size_t kMaxResponseBytes = 4 * 1024 * 1024;

  // timeout <= 0 takes kMinTimeout.
  explicit HttpClient(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The error text says what failed and with which peer; "context canceled"
  // when stopped; kTooLarge (with the limit) for an answer over
  // kMaxResponseBytes. Only http and https URLs are taken.
  Result<HttpResponse> Do(const HttpRequest& request);

  // The whole-request time-out in force.
  std::chrono::milliseconds Timeout() const { return timeout_; }
  // What a configured time-out becomes (the floor for zero or less).
  static std::chrono::milliseconds EffectiveTimeout(std::chrono::milliseconds configured) {
    return configured.count() > 0 ? configured : kMinTimeout;
  }

  static constexpr const char* kCanceled = "context canceled";
  static constexpr const char* kTooLarge = "answer body larger than";

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
  std::chrono::milliseconds timeout_;
};

// A URL split into what the client connects to ("https://host:port") and
// what it asks there ("/path?query", the fragment left out).
struct HttpTarget {
  std::string origin;
  std::string path;
};
Result<HttpTarget> SplitHttpUrl(const std::string& url);
// What a failed transfer of the library means, for logs and answers.
std::string DescribeHttpError(httplib::Error e, const std::string& origin);

}  // namespace manless
